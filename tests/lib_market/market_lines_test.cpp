// The market commands' diagnostic lines and their plain decimal numbers.
#include "lib/market_commands/market_lines.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvane_zozi_lib::lib {
namespace {

// Each double must print the fewest digits that still read back as the same value, with any
// exponent written out: 1e-7 becomes 0.0000001 and 1e21 a 1 with 21 zeros. The sum 0.1 + 0.2 is
// not the double 0.3, so it needs all 17 digits.
TEST(PlainDecimal, ShortestWithoutExponentOrWholeFraction) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {12.0, "12"},
      {3, "3"},
      {12.5, "12.5"},
      {16.7, "16.7"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {0.0, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_decimal(c.value), c.text) << c.text;
  // The largest finite value has every digit written out.
  EXPECT_EQ(plain_decimal(std::numeric_limits<double>::max()).size(), 309u);
}

// Three bars 86400 seconds apart, with the series kind left at its default, which the ok line
// prints as Ohlcv.
contracts::HistoryResponse bars_reply() {
  contracts::HistoryResponse r;
  r.symbol = "SH:600000";
  r.bars = {contracts::Bar{1700000000, 1, 2, 0.5, 1.5, 10, std::nullopt},
            contracts::Bar{1700086400, 1, 2, 0.5, 1.5, 10, std::nullopt},
            contracts::Bar{1700172800, 1, 2, 0.5, 1.5, 10, std::nullopt}};
  r.diagnostics = {"corvane-tdx", "", 12.0};
  return r;
}

// The venue "SH:" is cut from the symbol, and the empty host still prints its key, so the fields
// keep their places.
TEST(HistoryLines, OkLineNamesTheCodeAloneAndEveryPieceInOrder) {
  EXPECT_EQ(history_ok_line(bars_reply(), 300).str(),
            "market.history.ok symbol=600000 requested=300 series=Ohlcv rows=3 first_time=1700000000 "
            "last_time=1700172800 source=corvane-tdx host= latency_ms=12");
}

TEST(HistoryLines, ProbabilityLineTakesItsTimesFromThePoints) {
  contracts::HistoryResponse r;
  r.symbol = "POLYMARKET:will-it:yes";  // the code keeps later colons
  r.series_kind = contracts::MarketSeriesKind::probability;
  // Rows and times must come from here, as bars stay empty; the first time is negative to show
  // that the sign is kept.
  r.points = {{-60, 10}, {0, 20}};
  // The line feed and the equals sign in the host come out as the texts \n and \x3d, so a host
  // name can neither start a second line nor pass for another field.
  r.diagnostics = {"corvane-polymarket", "clob\nforged=1", 0.25};
  EXPECT_EQ(history_ok_line(r, 18446744073709551615u).str(),
            "market.history.ok symbol=will-it:yes requested=18446744073709551615 series=Probability rows=2 "
            "first_time=-60 last_time=0 source=corvane-polymarket host=clob\\nforged\\x3d1 latency_ms=0.25");
}

// Spaces are escaped as \x20 too, which keeps the whole message one space-free value.
TEST(HistoryLines, ErrorLineKeepsCodeAndMessageOnOneLine) {
  EXPECT_EQ(history_error_line(contracts::AppError::make("market_data_unavailable", "all hosts failed\r\nfake")).str(),
            "market.history.error code=market_data_unavailable message=all\\x20hosts\\x20failed\\r\\nfake");
}

TEST(CatalogPageLine, NamesTheNextCursorOrComplete) {
  contracts::CatalogPage page;
  page.symbols.resize(200);
  page.next_cursor = "200";
  // The venue is printed as passed, with no change of case, and page_symbols counts this page
  // alone: 200, then 7.
  EXPECT_EQ(catalog_page_line("okx_spot", "OKX", page).str(),
            "market.catalog.page_loaded provider=okx_spot venue=OKX page_symbols=200 next_cursor=200");
  page.symbols.resize(7);
  page.next_cursor.reset();
  EXPECT_EQ(catalog_page_line("okx_spot", "okx", page).str(),
            "market.catalog.page_loaded provider=okx_spot venue=okx page_symbols=7 next_cursor=complete");
}

TEST(BenchmarkLine, CountsHealthyProbes) {
  std::vector<contracts::HostProbe> probes(19);
  // The healthy ones are scattered and include the last index, so a count that stops at the first
  // failure would not reach 3.
  probes[2].ok = probes[7].ok = probes[18].ok = true;
  EXPECT_EQ(benchmark_line(probes).str(), "market.hosts.benchmark healthy=3 total=19");
  EXPECT_EQ(benchmark_line({}).str(), "market.hosts.benchmark healthy=0 total=0");
}

}  // namespace
}  // namespace corvane_zozi_lib::lib
