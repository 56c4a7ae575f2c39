// The history, quote and catalog commands end to end: the built cz-invoke
// with the fake providers, in a fresh process whose counter starts at 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/value.h"

namespace corvane_zozi_lib {
namespace {

// Runs the cz-invoke program once on a batch of JSON request lines and checks its answers on
// stdout and its log on stderr. run_cz_invoke feeds the requests from a temporary file and returns
// the answers keyed by request id with the log lines beside them. The requests share one process
// and so one incarnation counter, which makes their order part of the test: activating 9 is what
// turns the later request with 8 stale.
struct ToolRun {
  std::map<std::uint64_t, json::Value> answers;  // by request id
  std::vector<std::string> stderr_lines;
};

// mkstemp creates the file and writes the chosen name over the X's in place. Just the name is
// kept, and the caller has to unlink it.
std::string temp_path(const char* stem) {
  std::string path = std::string("/tmp/") + stem + "-XXXXXX";
  int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  ::close(fd);
  return path;
}

ToolRun run_cz_invoke(const std::vector<std::string>& lines) {
  const std::string in = temp_path("cz-market-in");
  const std::string err = temp_path("cz-market-err");
  {
    // The inner block closes the stream, so every request is on disk before the program opens the
    // file.
    std::ofstream out(in);
    for (const auto& line : lines) out << line << '\n';
  }
  // Stdin and stderr go through files, leaving stdout as the one pipe to drain, so the two
  // processes cannot block on each other.
  const std::string command = std::string(CZ_INVOKE_PATH) + " --fake-providers < " + in + " 2> " + err;
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  // ASSERT macros need a function returning void, so a failure is recorded here and the code below
  // tests pipe itself.
  EXPECT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  if (pipe) EXPECT_EQ(::pclose(pipe), 0);
  std::istringstream out_lines(text);
  for (std::string line; std::getline(out_lines, line);) {
    auto value = json::read(line);
    EXPECT_TRUE(value.ok()) << line;
    if (!value || !value->find("id")) continue;
    // Keyed by id, so answers may arrive in any order.
    run.answers[value->find("id")->as_u64()] = *value;
  }
  std::ifstream err_in(err);
  for (std::string line; std::getline(err_in, line);) run.stderr_lines.push_back(line);
  ::unlink(in.c_str());
  ::unlink(err.c_str());
  return run;
}

std::size_t count_prefixed(const std::vector<std::string>& lines, std::string_view prefix) {
  std::size_t n = 0;
  // rfind with position 0 tries a match at the start of the line and nowhere else.
  for (const auto& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

json::Value J(std::string_view text) { return json::read(text).value(); }

TEST(MarketCommandsEndToEnd, IncarnationHistoryQuoteAndCatalogThroughCzInvoke) {
  const std::string history = R"("providerId":"tdx","symbol":"sh:600000","kind":"stock","resolution":"1D",)"
                              R"("adjustment":"none","count":12,"includeQuote":false)";
  // Id 4 repeats the activated 9, and an equal incarnation is admitted. Id 7 leaves out args
  // altogether.
  ToolRun run = run_cz_invoke({
      R"({"id":1,"cmd":"activate_history_incarnation","args":{"requestIncarnation":0}})",
      R"({"id":2,"cmd":"activate_history_incarnation","args":{"requestIncarnation":9}})",
      R"({"id":3,"cmd":"get_history_bars","args":{)" + history + R"(,"requestIncarnation":8}})",
      R"({"id":4,"cmd":"get_history_bars","args":{)" + history + R"(,"requestIncarnation":9},"window":"other"})",
      R"({"id":5,"cmd":"get_quote_snapshot","args":{"providerId":"okx_spot","symbol":"OKX:C0","kind":"crypto"}})",
      R"({"id":6,"cmd":"list_market_catalog_page","args":{"providerId":"okx_spot","venue":"OKX","limit":2}})",
      R"({"id":7,"cmd":"list_binance_spot_symbols"})",
  });
  // Has to stop the test on a mismatch, since operator[] below would quietly insert an empty value
  // for a missing id.
  ASSERT_EQ(run.answers.size(), 7u);
  const json::Value cancelled = J(R"({"code":"history_request_cancelled","message":"历史行情请求已被更新的选择替代"})");
  // Zero is refused even though the counter also starts at 0.
  EXPECT_EQ(
      run.answers[1],
      J(R"({"id":1,"ok":false,"error":{"code":"history_request_cancelled","message":"历史行情请求已被更新的选择替代"}})"));
  EXPECT_EQ(run.answers[2], J(R"({"id":2,"ok":true,"value":null})"));
  EXPECT_EQ(*run.answers[3].find("error"), cancelled);

  const json::Value& bars = *run.answers[4].find("value");
  EXPECT_EQ(*bars.find("symbol"), json::Value("SH:600000"));
  EXPECT_EQ(*bars.find("seriesKind"), json::Value("ohlcv"));
  EXPECT_EQ(bars.find("bars")->as_array().size(), 12u);
  // An ohlcv series has no points key, and includeQuote false leaves out the quote key.
  EXPECT_EQ(bars.find("points"), nullptr);
  EXPECT_EQ(bars.find("quote"), nullptr);

  EXPECT_EQ(*run.answers[5].find("value")->find("symbol"), json::Value("OKX:C0"));
  EXPECT_EQ(*run.answers[6].find("value")->find("nextCursor"), json::Value("2"));
  EXPECT_EQ(run.answers[7].find("value")->as_array()[0], J(R"({"symbol":"C0","baseAsset":"C0","quoteAsset":"USDT"})"));

  // Only the admitted request was routed and logged.
  EXPECT_EQ(count_prefixed(run.stderr_lines, "market.router.selected symbol=SH:600000"), 1u);
  // The space after rows=12 keeps a longer number such as 120 from matching.
  EXPECT_EQ(count_prefixed(run.stderr_lines, "market.history.ok symbol=600000 requested=12 series=Ohlcv rows=12 "), 1u);
  EXPECT_EQ(count_prefixed(run.stderr_lines, "market.history.error"), 0u);
  EXPECT_EQ(count_prefixed(run.stderr_lines,
                           "market.catalog.page_loaded provider=okx_spot venue=OKX page_symbols=2 next_cursor=2"),
            1u);
}

}  // namespace
}  // namespace corvane_zozi_lib
