// The packer's output, compiled: the fixture folder made at build time,
// read back through the same lookup the program uses.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/assets/assets.h"
#include "web_assets/packed_files.h"

namespace corvane_zozi_lib::assets {
namespace fixture {
const PackagedAssets& packaged_assets();
}
namespace {

using testing::sha256_source;

// Keys are paths with a leading slash, such as "/app.js". The map sorts them bytewise, and that is
// the order the tests below require of the packed entries.
std::map<std::string, std::string> fixture_files() { return testing::files_below(PACKER_FIXTURE_DIR); }

TEST(PackedFixture, EveryFileIsOneEntryWithItsBytesInPathOrder) {
  const auto& assets = fixture::packaged_assets();
  const auto files = fixture_files();
  // Must hold before the loop, which advances the file iterator once per entry and would otherwise
  // run past the end.
  ASSERT_EQ(assets.entries().size(), files.size());
  auto file = files.begin();
  for (const auto& entry : assets.entries()) {
    SCOPED_TRACE(file->first);
    EXPECT_EQ(entry.path, file->first);
    auto bytes = assets.get(entry.path);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes.value(), file->second);
    ++file;
  }
  EXPECT_EQ(assets.find("/docs/guide page.html")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(assets.find("/bytes.bin")->content_type, "application/octet-stream");
  // An empty file is a found entry with zero bytes, not a failed lookup.
  EXPECT_EQ(assets.get("/empty.txt").value(), "");
}

TEST(PackedFixture, ScriptHashesFollowPathOrderAndPagesListTheirInlineCode) {
  const auto& assets = fixture::packaged_assets();
  const auto files = fixture_files();
  std::vector<std::string> scripts;
  // Copies the hash texts into strings so that they can be compared with the list built from the
  // files on disk.
  for (const auto& hash : assets.script_hashes()) scripts.emplace_back(hash.text);
  EXPECT_EQ(scripts,
            (std::vector<std::string>{sha256_source(files.at("/app.js")), sha256_source(files.at("/lib/b.js"))}));

  const auto index = assets.csp_hashes("/index.html");
  // Two places come first, as many as there are script files, then the page's inline code in page
  // order: boot() at 2 and the style at 3. The script with src and the commented-out one add
  // nothing.
  ASSERT_EQ(index.size(), 4u);
  EXPECT_EQ(index[2].kind, HashKind::script);
  EXPECT_EQ(index[2].text, sha256_source("boot()"));
  EXPECT_EQ(index[3].kind, HashKind::style);
  EXPECT_EQ(index[3].text, sha256_source("body{margin:0}"));

  const auto guide = assets.csp_hashes("/docs/guide page.html");
  // Has the same two leading places but one inline block, x(), whose tag holds a '>' inside
  // quotes.
  ASSERT_EQ(guide.size(), 3u);
  EXPECT_EQ(guide[2].text, sha256_source("x()"));

  // Served under the policy with the page's own sources in their directives.
  auto page = serve(assets, "/");
  ASSERT_TRUE(page.ok());
  // A hash directly before "; worker-src" is the last source of the directive ahead of it. This
  // shows that the style hash landed there and the script hash in the directive before style-src.
  EXPECT_NE(page->content_security_policy.find(sha256_source("body{margin:0}") + "; worker-src"), std::string::npos);
  EXPECT_NE(page->content_security_policy.find(sha256_source("boot()") + "; style-src"), std::string::npos);
}

}  // namespace
}  // namespace corvane_zozi_lib::assets
