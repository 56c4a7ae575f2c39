// The packer's output, compiled: the fixture folder made at build time,
// read back through the same lookup the program uses.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "lib/assets/assets.h"

namespace corvane_zozi_lib::assets {
namespace fixture {
const PackagedAssets& packaged_assets();
}
namespace {

namespace fs = std::filesystem;

std::string hash_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char text[64];
  const int size = EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(size)) + "'";
}

std::map<std::string, std::string> fixture_files() {
  std::map<std::string, std::string> files;
  const fs::path root = PACKER_FIXTURE_DIR;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files["/" + fs::relative(entry.path(), root).generic_string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

TEST(PackedFixture, EveryFileIsOneEntryWithItsBytesInPathOrder) {
  const auto& assets = fixture::packaged_assets();
  const auto files = fixture_files();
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
  EXPECT_EQ(assets.get("/empty.txt").value(), "");
}

TEST(PackedFixture, ScriptHashesFollowPathOrderAndPagesListTheirInlineCode) {
  const auto& assets = fixture::packaged_assets();
  const auto files = fixture_files();
  std::vector<std::string> scripts;
  for (const auto& hash : assets.script_hashes()) scripts.emplace_back(hash.text);
  EXPECT_EQ(scripts, (std::vector<std::string>{hash_source(files.at("/app.js")), hash_source(files.at("/lib/b.js"))}));

  const auto index = assets.csp_hashes("/index.html");
  ASSERT_EQ(index.size(), 4u);
  EXPECT_EQ(index[2].kind, HashKind::script);
  EXPECT_EQ(index[2].text, hash_source("boot()"));
  EXPECT_EQ(index[3].kind, HashKind::style);
  EXPECT_EQ(index[3].text, hash_source("body{margin:0}"));

  const auto guide = assets.csp_hashes("/docs/guide page.html");
  ASSERT_EQ(guide.size(), 3u);
  EXPECT_EQ(guide[2].text, hash_source("x()"));

  // Served under the policy with the page's own sources in their directives.
  auto page = serve(assets, "/");
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page->content_security_policy.find(hash_source("body{margin:0}") + "; worker-src"), std::string::npos);
  EXPECT_NE(page->content_security_policy.find(hash_source("boot()") + "; style-src"), std::string::npos);
}

}  // namespace
}  // namespace corvane_zozi_lib::assets
