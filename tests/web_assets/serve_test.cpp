/*
 * Exercises serving and lookup on small sets built in memory, from the request to the body,
 * content type and policy of the response. The parameterised cases cover how a request resolves to
 * an entry, and the tests after them cover failures, the hashes in the policy and exact lookup.
 * The decompression tests feed damaged streams and wrong sizes, which have to surface as a corrupt
 * error. A TestSet owns the strings behind its PackagedAssets, so tests keep it alive for as long
 * as the assets are used.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "host/assets/assets.h"
#include "host/assets/csp.h"
#include "test_set.h"

namespace corvane_zozi_lib::assets {
namespace {

using testing::TestSet;

constexpr std::string_view kAppHash = "'sha256-app'";
constexpr std::string_view kWorkerHash = "'sha256-worker'";
constexpr std::string_view kInlineScript = "'sha256-inline-script'";
constexpr std::string_view kInlineStyle = "'sha256-inline-style'";

// The paths cover the ways a request can resolve: a file, a page without its extension, a folder's
// index and the entry page. /about.html is listed with no hashes of its own, unlike
// /docs/index.html, which is not listed. The set is returned without a copy, since copied entries
// would still point into the first set's strings.
TestSet site() {
  return TestSet(
      {
          {"/about.html", "text/html; charset=utf-8", "<p>about</p>"},
          {"/assets/app.js", "text/javascript; charset=utf-8", "console.log('app')"},
          {"/assets/worker.js", "text/javascript; charset=utf-8", "onmessage = () => {}"},
          {"/docs/index.html", "text/html; charset=utf-8", "<p>docs</p>"},
          {"/empty.txt", "text/plain; charset=utf-8", ""},
          {"/index.html", "text/html; charset=utf-8", "<main id=\"app\"></main>"},
      },
      {{HashKind::script, kAppHash}, {HashKind::script, kWorkerHash}},
      {{"/index.html", {{HashKind::script, kInlineScript}, {HashKind::style, kInlineStyle}}}, {"/about.html", {}}});
}

struct ServeCase {
  const char* request;
  const char* entry;
};

void PrintTo(const ServeCase& c, std::ostream* os) { *os << '"' << c.request << '"'; }

class Serve : public ::testing::TestWithParam<ServeCase> {};

TEST_P(Serve, FindsTheEntryOrFallsBack) {
  const TestSet files = site();
  const PackagedAssets assets = files.set();
  auto served = serve(assets, GetParam().request);
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(served->path, GetParam().entry);
  // Comparing with a direct get() shows that a resolved or fallback request yields that entry's
  // own bytes and type, not just its path.
  auto direct = assets.get(GetParam().entry);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(served->body, direct.value());
  EXPECT_EQ(served->content_type, assets.find(GetParam().entry)->content_type);
}

// /about/ loses its slash and then gains .html, while /docs/ ends at the index inside the folder.
// Anything unmatched gets the entry page, even a missing script, so client-side routes such as
// /chart/SH%3A600000 work. Matching is case-sensitive, hence /ABOUT falls back too, and an empty
// file is a match like any other.
INSTANTIATE_TEST_SUITE_P(
    Requests, Serve,
    ::testing::Values(ServeCase{"/", "/index.html"}, ServeCase{"/index.html", "/index.html"},
                      ServeCase{"/assets/app.js", "/assets/app.js"}, ServeCase{"/about", "/about.html"},
                      ServeCase{"/about/", "/about.html"}, ServeCase{"/docs", "/docs/index.html"},
                      ServeCase{"/docs/", "/docs/index.html"}, ServeCase{"/chart/SH%3A600000", "/index.html"},
                      ServeCase{"/assets/missing.js", "/index.html"}, ServeCase{"/empty.txt", "/empty.txt"},
                      ServeCase{"/%61bout", "/about.html"}, ServeCase{"/ABOUT", "/index.html"}));

// The fallback needs /index.html in the set; without it an unknown path is an error.
TEST(Serve, FailsWhenNothingAndNoEntryPageMatches) {
  TestSet files({{"/assets/app.js", "text/javascript", "x"}}, {});
  auto served = serve(files.set(), "/elsewhere");
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error(), AssetError::not_found);
  EXPECT_FALSE(files.set().get("/index.html").ok());
}

TEST(Serve, EveryResponseCarriesTheProductionPolicyWithThePathsHashes) {
  const TestSet files = site();
  const PackagedAssets assets = files.set();
  const std::string page = policy_text(production_policy(), assets.csp_hashes("/index.html"));
  const std::string script = policy_text(production_policy(), assets.script_hashes());

  auto html = serve(assets, "/");
  ASSERT_TRUE(html.ok());
  EXPECT_EQ(html->content_security_policy, page);
  // The order is fixed: the directive's own sources, the set's script hashes, then the page's
  // inline hashes. The closing semicolon proves that nothing follows them.
  EXPECT_NE(page.find(std::string("script-src 'self' 'wasm-unsafe-eval' ") + std::string(kAppHash) + " " +
                      std::string(kWorkerHash) + " " + std::string(kInlineScript) + ";"),
            std::string::npos);
  EXPECT_NE(page.find(std::string("style-src 'self' 'unsafe-inline' ") + std::string(kInlineStyle) + ";"),
            std::string::npos);

  auto js = serve(assets, "/assets/worker.js");
  ASSERT_TRUE(js.ok());
  // A path without hashes of its own gets only those shared by the set, so the entry page's inline
  // hashes do not spread to other responses.
  EXPECT_EQ(js->content_security_policy, script);
  EXPECT_EQ(script.find(kInlineScript), std::string::npos);
  EXPECT_EQ(script.find(kInlineStyle), std::string::npos);
}

TEST(Assets, HashesForAPageAreTheScriptsThenThePagesOwn) {
  const TestSet files = site();
  const PackagedAssets assets = files.set();
  const auto page = assets.csp_hashes("/index.html");
  // Two script hashes from the set plus two from the page. /about.html adds an empty list and
  // /assets/app.js has no list, so both stay at 2.
  ASSERT_EQ(page.size(), 4u);
  EXPECT_EQ(page[0].text, kAppHash);
  EXPECT_EQ(page[1].text, kWorkerHash);
  EXPECT_EQ(page[2].text, kInlineScript);
  EXPECT_EQ(page[3].kind, HashKind::style);
  EXPECT_EQ(assets.csp_hashes("/about.html").size(), 2u);
  EXPECT_EQ(assets.csp_hashes("/assets/app.js").size(), 2u);
}

// find() and get() do no normalising or fallback; that belongs to serve(), which does resolve
// /about.
TEST(Assets, LookupIsByExactPath) {
  const TestSet files = site();
  const PackagedAssets assets = files.set();
  EXPECT_NE(assets.find("/about.html"), nullptr);
  for (const char* path : {"/about", "about.html", "/About.html", "/about.html/", ""}) {
    EXPECT_EQ(assets.find(path), nullptr) << path;
    auto got = assets.get(path);
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_EQ(got.error(), AssetError::not_found);
  }
}

TEST(Decompress, RefusesStreamsThatDoNotUnpackToTheRecordedSize) {
  const std::string body(5000, 'z');
  const std::string packed = testing::compress(body);
  // Shows first that the intact stream unpacks, so the failures below come from the damage and not
  // from the stream itself.
  ASSERT_TRUE(decompress(packed, body.size()).ok());
  EXPECT_EQ(decompress(packed, body.size()).value(), body);

  struct Bad {
    const char* what;
    std::string data;
    std::size_t size;
  };
  // The recorded size must match exactly, so one byte either way fails, and so does input left
  // over after a complete stream. Empty data fails even for size 0, because an empty body still
  // packs to a non-empty stream, as /empty.txt shows.
  const Bad cases[] = {
      {"recorded size too small", packed, body.size() - 1},
      {"recorded size too large", packed, body.size() + 1},
      {"truncated stream", packed.substr(0, packed.size() - 1), body.size()},
      {"bytes after the stream", packed + "x", body.size()},
      {"not brotli", std::string("\xFF\xFF\xFF\xFF", 4), body.size()},
      {"empty data", "", 0},
  };
  for (const auto& bad : cases) {
    auto got = decompress(bad.data, bad.size);
    ASSERT_FALSE(got.ok()) << bad.what;
    EXPECT_EQ(got.error(), AssetError::corrupt) << bad.what;
  }
}

TEST(Serve, ReportsACorruptEntry) {
  TestSet files({{"/index.html", "text/html", "<p>page</p>"}}, {});
  // The body has 11 bytes and the entry now claims 14. This has to happen before set() is called.
  // The error must reach the caller instead of being treated as a missing page.
  files.entries()[0].size += 3;
  auto served = serve(files.set(), "/");
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error(), AssetError::corrupt);
  EXPECT_FALSE(describe(AssetError::corrupt).empty());
}

}  // namespace
}  // namespace corvane_zozi_lib::assets
