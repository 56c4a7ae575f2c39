// The set compiled into the program against the frontend build it was packed
// from. File names carry content hashes, so nothing here names a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "host/assets/assets.h"
#include "host/assets/csp.h"
#include "web_assets/packed_files.h"

namespace corvane_zozi_lib::assets {
namespace {

using testing::sha256_source;

// Keys are request paths with a leading slash, as files_below builds them, so they compare
// directly with entry.path.
std::map<std::string, std::string> dist_files() { return testing::files_below(CORVANE_FRONTEND_DIST); }

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// WBITS from the first bits of a Brotli stream header (RFC 7932, 9.1).
int window_bits(std::string_view stream) {
  // at() throws on an empty stream, so an entry without data fails the test instead of being read
  // out of bounds.
  const auto b = static_cast<unsigned char>(stream.at(0));
  if ((b & 1) == 0) return 16;
  const int n = (b >> 1) & 7;
  // Three bits give 18 to 24. A first byte of 0x0B has its low bit set and n = 5, so the window is
  // 22 bits.
  if (n != 0) return 17 + n;
  const int m = (b >> 4) & 7;
  // With n zero the next three bits decide: 0 means 17, and 2 to 7 mean 10 to 15. The value 1 is
  // no ordinary window size, so -1 is returned and falls below the lower bound the caller checks.
  return m == 1 ? -1 : (m == 0 ? 17 : 8 + m);
}

TEST(BuiltinAssets, HoldTheExactPackagedSet) {
  const auto& assets = PackagedAssets::builtin();
  std::map<std::string, int> kinds;
  for (const auto& entry : assets.entries()) {
    const std::string_view path = entry.path;
    ASSERT_EQ(path.front(), '/');
    for (std::string_view ext : {".html", ".css", ".js", ".svg", ".wasm"}) {
      if (ends_with(path, ext)) kinds[std::string(ext)] += 1;
    }
  }
  // The counts below add up to the same 11 (1 + 1 + 8 + 1), so a file with another extension
  // cannot slip in without breaking one of them.
  EXPECT_EQ(assets.entries().size(), 11u);
  EXPECT_EQ(kinds[".html"], 1);
  EXPECT_NE(assets.find("/index.html"), nullptr);
  EXPECT_EQ(kinds[".css"], 1);
  EXPECT_EQ(kinds[".js"], 8);  // the main script, the catalog's aliases and six workers
  EXPECT_EQ(kinds[".svg"], 1);
  EXPECT_EQ(kinds[".wasm"], 0);
}

TEST(BuiltinAssets, AreTheFilesOfTheBuildTheyWerePackedFrom) {
  const auto& assets = PackagedAssets::builtin();
  const auto files = dist_files();
  // Equal counts, together with finding every entry's path in the build, mean that no built file
  // was left out, as long as entry paths are distinct.
  ASSERT_EQ(files.size(), assets.entries().size());
  for (const auto& entry : assets.entries()) {
    SCOPED_TRACE(std::string(entry.path));
    auto it = files.find(std::string(entry.path));
    ASSERT_NE(it, files.end());
    auto bytes = assets.get(entry.path);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes.value(), it->second);
    EXPECT_EQ(entry.size, it->second.size());
    // Compression may not cost more than a few bytes. The slack of 16 leaves room for tiny files,
    // whose stream header can outweigh the saving.
    EXPECT_LT(entry.data.size(), it->second.size() + 16);
    EXPECT_GE(window_bits(entry.data), 10);
    EXPECT_LE(window_bits(entry.data), 22);
  }
}

TEST(BuiltinAssets, ScriptHashesAreTheScriptsInPathOrder) {
  const auto& assets = PackagedAssets::builtin();
  std::vector<std::string> expected;
  std::vector<std::string> paths;
  for (const auto& entry : assets.entries()) {
    if (ends_with(entry.path, ".js")) paths.emplace_back(entry.path);
  }
  // Sorting here makes the expected order independent of the order in which entries() lists the
  // files.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) expected.push_back(sha256_source(assets.get(path).value()));
  std::vector<std::string> actual;
  for (const auto& hash : assets.script_hashes()) {
    EXPECT_EQ(hash.kind, HashKind::script);
    // 53 is 8 characters for the opening quote and sha256-, 44 for the Base64 of a 32-byte digest,
    // and 1 for the closing quote.
    EXPECT_EQ(hash.text.size(), 53u);
    actual.emplace_back(hash.text);
  }
  EXPECT_EQ(actual, expected);
  // The entry page has no inline script or style of its own.
  EXPECT_EQ(assets.csp_hashes("/index.html").size(), assets.script_hashes().size());
}

TEST(BuiltinAssets, TheEntryPageLoadsItsScriptAndStyleSheetFromTheSet) {
  const auto& assets = PackagedAssets::builtin();
  auto served = serve(assets, "/");
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(served->path, "/index.html");
  EXPECT_EQ(served->content_type, "text/html; charset=utf-8");
  const std::string& html = served->body;
  EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Corvane Zozi</title>"), std::string::npos);
  EXPECT_NE(html.find("<main id=\"app\"></main>"), std::string::npos);

  std::smatch script;
  // The backslash before the last quote keeps the raw string from ending at the group's closing
  // parenthesis; the regex still matches a plain quote. The match points into html, so served has
  // to stay alive while script is read.
  ASSERT_TRUE(std::regex_search(html, script, std::regex(R"(<script type="module" src="([^"]+)\")")));
  std::smatch sheet;
  ASSERT_TRUE(std::regex_search(html, sheet, std::regex(R"(<link rel="stylesheet" href="([^"]+)\")")));
  auto main_script = serve(assets, script[1].str());
  ASSERT_TRUE(main_script.ok());
  // serve() answers an unknown path with the entry page and still succeeds, so ok() alone would
  // not show that the script exists.
  EXPECT_EQ(main_script->path, script[1].str());
  EXPECT_EQ(main_script->content_type, "text/javascript; charset=utf-8");
  // The hash is computed from the served body, which ties the page's policy to the exact bytes the
  // browser will get.
  EXPECT_NE(served->content_security_policy.find(sha256_source(main_script->body)), std::string::npos);
  auto style = serve(assets, sheet[1].str());
  ASSERT_TRUE(style.ok());
  EXPECT_EQ(style->path, sheet[1].str());
  EXPECT_EQ(style->content_type, "text/css; charset=utf-8");
}

TEST(BuiltinAssets, ContentTypesFollowTheExtension) {
  const std::map<std::string, std::string> types = {{".html", "text/html; charset=utf-8"},
                                                    {".js", "text/javascript; charset=utf-8"},
                                                    {".css", "text/css; charset=utf-8"},
                                                    {".svg", "image/svg+xml"}};
  for (const auto& entry : PackagedAssets::builtin().entries()) {
    const std::string path(entry.path);
    // The last dot counts, so dots earlier in a file name do no harm. An extension missing from
    // the table makes at() throw and fails the test.
    const std::string ext = path.substr(path.rfind('.'));
    EXPECT_EQ(entry.content_type, types.at(ext)) << path;
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::assets
