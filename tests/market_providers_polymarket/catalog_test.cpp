// One market into one instrument, without a network.
#include "market_providers/polymarket/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "json/reader.h"

namespace corvane_zozi_lib::market_providers::polymarket {
namespace {

// Takes the value without checking the parse, so the text passed in must be valid JSON, even for
// cases about bad market data.
json::Value json_of(const char* text) { return json::read(text).value(); }

// A market that build_catalog accepts; the tests below change one or two fields of it. The three
// arrays are parallel: index 0 is Yes, token 111, price 0.625, and index 1 is No, token 222, price
// 0.375.
GammaMarket binary_market() {
  GammaMarket m;
  m.question = "Will it rain?";
  m.condition_id = "0xc1";
  m.outcomes = json_of(R"(["Yes","No"])");
  m.clob_token_ids = json_of(R"(["111","222"])");
  m.outcome_prices = json_of(R"(["0.625","0.375"])");
  return m;
}

TEST(PolymarketCatalogMarket, BinaryMarketBecomesTheYesInstrument) {
  GammaMarket m = binary_market();
  m.description = "desc";
  m.end_date = "2027-01-01T00:00:00Z";
  // A negative volume does not cost the market its place: it is listed with volume 0, as checked
  // below. Compare the infinite volume in SkippedMarkets, which does.
  m.volume_num = -5;
  m.liquidity_num = 12.5;
  m.one_day_price_change = -0.05;
  auto instrument = build_catalog(m);
  ASSERT_TRUE(instrument);
  EXPECT_EQ(instrument->provider_id, "polymarket");
  EXPECT_EQ(instrument->symbol, "POLYMARKET:111");
  EXPECT_EQ(instrument->name, "Will it rain?");
  EXPECT_EQ(instrument->kind, contracts::SymbolKind::prediction);
  EXPECT_EQ(instrument->base_asset, "YES");
  EXPECT_FALSE(instrument->quote_asset);
  const auto& p = *instrument->prediction;
  EXPECT_EQ(p.condition_id, "0xc1");
  EXPECT_EQ(p.outcome, "YES");
  EXPECT_EQ(p.opposing_symbol, "POLYMARKET:222");
  EXPECT_EQ(p.description, "desc");
  EXPECT_EQ(p.resolution_source, "");
  EXPECT_EQ(p.end_date, "2027-01-01T00:00:00Z");
  EXPECT_EQ(p.volume, 0.0);
  EXPECT_EQ(p.liquidity, 12.5);
  // 0.625 * 100 is exact in binary, so plain equality works. The day change below is scaled by 100
  // too but keeps its sign, and it is compared with a tolerance for rounding.
  EXPECT_EQ(p.probability, 62.5);
  EXPECT_DOUBLE_EQ(p.change24h, -5.0);
}

TEST(PolymarketCatalogMarket, OutcomeOrderCaseAndEncodings) {
  // YES stands at index 1 here, so the instrument takes token 222 and price 0.57 from that index,
  // and the token at the "no" index becomes the opposing symbol. Labels match whatever their case.
  GammaMarket reversed = binary_market();
  reversed.outcomes = json_of(R"("[\"no\", \"YES\"]")");  // encoded string with an array of tokens
  reversed.outcome_prices = json_of(R"(["0.2","0.57"])");
  auto instrument = build_catalog(reversed);
  ASSERT_TRUE(instrument);
  EXPECT_EQ(instrument->symbol, "POLYMARKET:222");
  EXPECT_EQ(instrument->prediction->opposing_symbol, "POLYMARKET:111");
  EXPECT_EQ(instrument->prediction->probability, 0.57 * 100.0);
  // The product is left unrounded: 0.57 * 100 in doubles is just below 57. Rounding it would break
  // this literal.
  EXPECT_EQ(instrument->prediction->probability, 56.99999999999999);

  // More than two outcomes are fine while there is one token for each. The prices still have two
  // entries here, so their count is not held to the same rule.
  GammaMarket three = binary_market();
  three.outcomes = json_of(R"(["Yes","No","Other"])");
  three.clob_token_ids = json_of(R"(["1","2","3"])");
  EXPECT_TRUE(build_catalog(three));
  three.outcomes = json_of(R"(["Yes","No"])");
  EXPECT_FALSE(build_catalog(three));  // two outcomes, three tokens

  // Labels must be exactly yes and no apart from case: a leading space, an abbreviation or a
  // longer word fails, and both labels have to be present.
  for (const char* outcomes : {R"([" Yes","No"])", R"(["Y","No"])", R"(["True","False"])", R"(["Yes","Nope"])"}) {
    GammaMarket m = binary_market();
    m.outcomes = json_of(outcomes);
    EXPECT_FALSE(build_catalog(m)) << outcomes;
  }
}

// A price that is missing, unreadable or outside 0 to 1 gives probability 0 and the market stays
// listed. Prices are display data here, unlike tokens and outcomes.
TEST(PolymarketCatalogMarket, Probability) {
  // The price at the Yes index counts, so ["0","1"] gives 0. "1.5" becomes 0 rather than being
  // clamped to 100, and " 0.5" fails on its leading space. For "-0" the comparison cannot tell the
  // sign of the zero.
  const std::pair<const char*, double> cases[] = {
      {R"(["1","0"])", 100.0}, {R"(["0","1"])", 0.0},   {R"(["1.5","0"])", 0.0}, {R"(["-0.1","0"])", 0.0},
      {R"(["inf","0"])", 0.0}, {R"(["NaN","0"])", 0.0}, {R"([" 0.5"])", 0.0},    {R"([])", 0.0},
      {R"("oops")", 0.0},      {"null", 0.0},           {R"(["-0"])", 0.0}};
  for (const auto& [prices, expected] : cases) {
    GammaMarket m = binary_market();
    m.outcome_prices = json_of(prices);
    auto instrument = build_catalog(m);
    ASSERT_TRUE(instrument) << prices;
    EXPECT_EQ(instrument->prediction->probability, expected) << prices;
  }
}

TEST(PolymarketCatalogMarket, SkippedMarkets) {
  // Starts from a fresh market on each call, so a change made in one line cannot hide the effect
  // of the next.
  auto skipped = [](auto change) {
    GammaMarket m = binary_market();
    change(m);
    return !build_catalog(m).has_value();
  };
  EXPECT_TRUE(skipped([](GammaMarket& m) { m.active = false; }));
  // An explicit true is kept, as is the fixture, which leaves the flag alone; false is what
  // removes a market.
  EXPECT_FALSE(skipped([](GammaMarket& m) { m.active = true; }));
  EXPECT_TRUE(skipped([](GammaMarket& m) { m.question.reset(); }));
  // The ideographic space U+3000 counts as blank, so this question is empty once trimmed.
  EXPECT_TRUE(skipped([](GammaMarket& m) { m.question = "  \u3000 \t"; }));
  EXPECT_TRUE(skipped([](GammaMarket& m) { m.outcomes = json::Value(); }));
  // A token list may arrive as a string, but its content must then be a JSON array; "1,2" is not.
  EXPECT_TRUE(skipped([](GammaMarket& m) { m.clob_token_ids = json_of(R"("1,2")"); }));
  EXPECT_TRUE(skipped(
      [](GammaMarket& m) { m.clob_token_ids = json_of(("[\"" + std::string(97, '1') + "\",\"2\"]").c_str()); }));
  // With the case above this fixes the length limit: a Yes token of 96 characters is kept and one
  // of 97 is skipped.
  EXPECT_FALSE(skipped(
      [](GammaMarket& m) { m.clob_token_ids = json_of(("[\"" + std::string(96, '1') + "\",\"2\"]").c_str()); }));
  // What the router's catalog contract would refuse.
  EXPECT_TRUE(skipped([](GammaMarket& m) { m.clob_token_ids = json_of(R"(["abc","2"])"); }));  // not canonical
  EXPECT_TRUE(skipped([](GammaMarket& m) { m.clob_token_ids = json_of(R"(["1","a:b"])"); }));
  EXPECT_TRUE(skipped([](GammaMarket& m) { m.clob_token_ids = json_of(R"(["","2"])"); }));
  EXPECT_TRUE(skipped([](GammaMarket& m) { m.condition_id = " \u00a0"; }));
  // The product overflows to infinity. A volume that is not finite drops the market, whereas a
  // negative one becomes 0.
  EXPECT_TRUE(skipped([](GammaMarket& m) { m.volume_num = 1e308 * 10; }));
  EXPECT_TRUE(skipped([](GammaMarket& m) { m.one_day_price_change = 1e307; }));  // times 100 is not finite

  GammaMarket spaced = binary_market();
  spaced.question = "  Will it rain?  ";
  EXPECT_EQ(build_catalog(spaced)->name, "Will it rain?");
}

TEST(PolymarketCatalogPage, DuplicatesSkippedAndCursorKept) {
  GammaMarketPage page;
  // Both markets give the symbol POLYMARKET:111, so one instrument is left.
  page.markets = {binary_market(), binary_market()};
  page.next_cursor = "next";
  auto out = catalog_from_page(page);
  ASSERT_EQ(out.symbols.size(), 1u);
  EXPECT_EQ(out.next_cursor, "next");

  // A page that lists nothing must still hand on its cursor, or paging would end before the later
  // pages.
  page.markets[0].active = false;
  page.markets[1].active = false;
  out = catalog_from_page(page);
  EXPECT_TRUE(out.symbols.empty());
  EXPECT_EQ(out.next_cursor, "next");

  // An empty cursor from the service becomes no cursor at all, which tells the caller that this
  // was the last page.
  page.next_cursor = "";
  EXPECT_FALSE(catalog_from_page(page).next_cursor);
}

// One market whose text is not valid UTF-8 (raw bytes or an escaped lone
// surrogate, in any field the catalog reads) is skipped with a diagnostic
// line; the rest of the page is listed.
TEST(PolymarketCatalogPage, MarketsWithInvalidTextAreSkippedAlone) {
  // Tokens are the id followed by 1 and 2, sent as an encoded string: id "5" gives 51 and 52. They
  // differ between markets, so none is dropped as a duplicate.
  auto market = [](const std::string& id, const std::string& question, const std::string& outcomes) {
    return R"({"conditionId":")" + id + R"(","question":")" + question + R"(","outcomes":)" + outcomes +
           R"(,"clobTokenIds":"[\")" + id + R"(1\",\")" + id + R"(2\"]"})";
  };
  const std::string yes_no = R"(["Yes","No"])";
  // Seven markets at indexes 0 to 6. Index 1 holds a raw invalid byte; indexes 2, 3 and 5 hold
  // lone surrogates written as JSON escapes, in the question, an outcome and the condition id.
  const std::string body = R"({"markets":[)" + market("1", "Clean?", yes_no) + "," +
                           market("2", "Bad \xff byte?", yes_no) + "," + market("3", "Lone \\ud800 half?", yes_no) +
                           "," + market("4", "Outcome?", R"(["Yes","N\udc00o"])") + "," +
                           market("5", "Also clean?", yes_no) + "," +
                           R"({"conditionId":"\ud83d","question":"Id?","outcomes":["Yes","No"],"clobTokenIds":["61","62"]},)" +
                           // Invalid text outside the fields the catalog reads costs nothing.
                           R"({"conditionId":"7","question":"Extra?","outcomes":["Yes","No"],"clobTokenIds":["71","72"],)"
                           "\"tags\":[\"\xfe\"]}" + R"(],"next_cursor":"MTAw"})";
  std::vector<std::string> lines;
  // Set before both the read and the conversion, so a skip is recorded whichever of the two steps
  // reports it.
  diagnostics::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto page = read_gamma_market_page(body);
  ASSERT_TRUE(page.ok()) << page.error();
  const auto out = catalog_from_page(*page);
  diagnostics::set_sink(nullptr);
  std::vector<std::string> names;
  for (const auto& instrument : out.symbols) names.push_back(instrument.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Clean?", "Also clean?", "Extra?"}));
  EXPECT_EQ(out.next_cursor, "MTAw");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "market.catalog.market_skipped provider=polymarket reason=invalid_text index=1 condition_id=2\n");
  EXPECT_EQ(lines[1], "market.catalog.market_skipped provider=polymarket reason=invalid_text index=2 condition_id=3\n");
  EXPECT_EQ(lines[2], "market.catalog.market_skipped provider=polymarket reason=invalid_text index=3 condition_id=4\n");
  // The index counts from 0 in the reply, skipped markets included. No condition_id is given
  // because the id itself is the invalid text here.
  EXPECT_EQ(lines[3], "market.catalog.market_skipped provider=polymarket reason=invalid_text index=5\n");
}

TEST(PolymarketCatalogCursor, Alphabet) {
  // 512 characters is the longest cursor accepted; the list below holds the 513 case and the empty
  // one.
  EXPECT_TRUE(is_valid_cursor(std::string(512, 'a')));
  EXPECT_TRUE(is_valid_cursor("AZaz09+-./=_~"));
  // The percent sign is refused, so a cursor must be passed in its raw form; it is encoded when
  // the request is built.
  for (std::string bad : {std::string(), std::string(513, 'a'), std::string("a b"), std::string("a%20"),
                          std::string("\xc3\xa9"), std::string("a&b"), std::string("a\nb")}) {
    EXPECT_FALSE(is_valid_cursor(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::market_providers::polymarket
