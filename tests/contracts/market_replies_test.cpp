/*
 * Checks how market replies become JSON, by comparing their text with golden files and the
 * streamed and value forms with each other. Small builder functions make fixed records, which the
 * tests serialize on their own, through an outer json::Writer, or as a json::Value. The streamed
 * form keeps a declared key order while the value form is sorted by key, so the two have separate
 * golden files and are compared only after sorting. Two table tests at the end cover edition codes
 * and the matching of a source name to a provider id. The tests share no mutable state and can run
 * in any order.
 */
#include "contracts/market_replies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "golden_files.h"
#include "json/reader.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {
namespace {

// A value JSON has no number for, used where a record holds a double without a usable reading.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The final newline of the file is dropped because the replies are compared as exact text and end
// at their last bracket.
std::string golden(const std::string& name) {
  return testing::read_golden("market_replies", name, testing::FinalNewline::dropped);
}

// The record written through an outer writer, as a nested member would be.
template <typename Record>
std::string through_writer(const Record& record) {
  // The writer appends to this string, so the string is declared first and returned once serialize
  // has finished.
  std::string out;
  json::Writer writer(out);
  record.serialize(writer);
  return out;
}

// A value form must already hold its keys in byte order: writing it as
// stored and writing it sorted give the same text.
void expect_value_form(const json::Value& value, const std::string& expected) {
  // The golden text is itself in sorted order, so the first check fails if to_value() inserts its
  // keys out of order, and the second fails if sorting changes anything.
  EXPECT_EQ(json::write(value), expected);
  EXPECT_EQ(json::write(value, json::KeyOrder::sorted), expected);
}

// Keys come back in the order the object stores them, without sorting, because the callers compare
// that order as well as the set of keys.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.as_object()) keys.push_back(member.first);
  return keys;
}

// The values are positional: most are plain doubles, so reordering the fields of QuoteSnapshot
// would still compile and only show up as a golden mismatch. The two lists at the end have
// different lengths, two entries and one, so swapping them changes the text.
QuoteSnapshot sz000001_quote() {
  return {
      12.34,           12.0, 12.1, 12.5, 11.9, 1234500.0, 15234567.89, 1700000000, {{12.33, 100.0}, {12.32, 2500.5}},
      {{12.35, 300.0}}};
}

// The base history for several tests. The second bar ends in std::nullopt and has 0.0 just before
// it, which keeps an absent value and a real zero apart in the output.
HistoryResponse ohlcv_history() {
  HistoryResponse history;
  history.symbol = "SH:600000";
  history.series_kind = MarketSeriesKind::ohlcv;
  history.bars = {{1700000000, 10.5, 11.0, 10.0, 10.75, 12345.0, 130000.5},
                  {1700086400, 10.75, 10.8, 10.6, 10.7, 0.0, std::nullopt}};
  history.diagnostics = {"corvane-tdx", "119.147.212.81:7709", 35.0};
  return history;
}

// The counterpart of the OHLCV history: points instead of bars, a quote with one empty list, an
// empty text in the diagnostics and NaN as their number. Its golden files therefore cover the
// awkward values that the other history does not hold.
HistoryResponse probability_history() {
  HistoryResponse history;
  history.symbol = "POLYMARKET:WILL-IT-RAIN-YES";
  history.series_kind = MarketSeriesKind::probability;
  history.points = {{1700000000, 42.5}, {1700003600, 100.0}};
  history.diagnostics = {"polymarket", "", kNaN};
  history.quote = QuoteSnapshot{0.425, 0.41, 0.4, 0.43, 0.39, 1500.0, 0.0, 1700003601, {{0.42, 100.0}}, {}};
  return history;
}

// Three instruments that differ in their optional members: the pair sets two texts, the stock sets
// none, and the market sets only the nested info. The info text holds quotes, a newline and a tab
// to exercise escaping, and its numbers (1e16, NaN, 42.0, -0.00001) exercise large, missing, whole
// and small negative values.
std::vector<Instrument> instruments() {
  Instrument pair{"binance_spot", "BINANCE:BTCUSDT", "BTC/USDT", SymbolKind::crypto, "BTC", "USDT", std::nullopt};
  Instrument stock{"tdx", "SH:600000", "浦发银行", SymbolKind::stock, std::nullopt, std::nullopt, std::nullopt};
  PredictionMarketInfo info{"0xabc",
                            "YES",
                            "POLYMARKET:0XABC-NO",
                            "Resolves \"YES\" if it rains.\nOtherwise\tNO.",
                            "https://weather.example/",
                            "2025-12-31T00:00:00Z",
                            1e16,
                            kNaN,
                            42.0,
                            -0.00001};
  Instrument market{
      "polymarket", "POLYMARKET:0XABC-YES", "Will it rain?", SymbolKind::prediction, std::nullopt, std::nullopt, info};
  return {pair, stock, market};
}

// The order here is the order in which the resolutions appear in the provider golden files, so
// inserting or moving an entry changes those files too.
const std::vector<Resolution> kAllResolutions = {Resolution::m1,  Resolution::m5,   Resolution::m15,  Resolution::m30,
                                                 Resolution::m60, Resolution::m120, Resolution::m240, Resolution::d1,
                                                 Resolution::w1,  Resolution::mo1};

// The order of the result matters: one golden case takes the first descriptor on its own, and the
// list case writes both. The capability flags are adjacent positional booleans, and the two
// providers set them differently so that most swaps would change the text.
std::vector<ProviderDescriptor> providers() {
  ProviderDescriptor tdx{"tdx",
                         "通达信",
                         "1",
                         "3",
                         true,
                         {true,
                          true,
                          true,
                          false,
                          {"SH", "SZ", "BJ"},
                          {SymbolKind::stock, SymbolKind::etf, SymbolKind::index},
                          kAllResolutions,
                          {Adjustment::none, Adjustment::qfq}}};
  ProviderDescriptor polymarket{
      "polymarket",
      "Polymarket",
      "1",
      "3",
      false,
      {false, true, false, true, {"POLYMARKET"}, {SymbolKind::prediction}, kAllResolutions, {Adjustment::none}}};
  return {tdx, polymarket};
}

// Covers the edges of the integer and number fields. 9007199254740993 is 2^53 + 1, which a double
// cannot hold, so an id passed through a double would come out as 9007199254740992. The other
// trades add the largest unsigned and signed 64-bit values, negative integers, NaN, negative zero
// and a trade without a side.
RecentTradesResponse recent_trades() {
  RecentTradesResponse reply;
  reply.provider_id = "tdx";
  reply.symbol = "SH:600000";
  reply.source = "corvane-tdx";
  reply.received_at = 1700000000;
  reply.trades = {
      {9007199254740993ULL, 1699999999000, 10.5, 300.0, 12, TradeSide::buy},
      {0, -1, kNaN, 1e-6, -3, std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), 0, -0.0, 0.0, std::numeric_limits<std::int64_t>::max(),
       TradeSide::sell},
  };
  reply.diagnostics = {"corvane-tdx", "10.0.0.1:7709", 12.25};
  return reply;
}

// The three hosts cover success without a message, failure with an infinite number and a non-ASCII
// message, and success that still carries a message. The last shows that the message does not
// depend on the success flag.
HostBenchmarkReply host_benchmark() {
  return {{
      {"119.147.212.81:7709", true, 35.5, std::nullopt},
      {"10.0.0.2:7709", false, std::numeric_limits<double>::infinity(), "连接超时"},
      {"[::1]:7709", true, 0.0, "slow \"handshake\""},
  }};
}

// Holding functions instead of finished texts lets replies of different types share one table, and
// delays the serializing until the loop has set its trace.
struct StreamedCase {
  std::string golden;
  std::function<std::string()> reply;   // the finished reply text
  std::function<std::string()> nested;  // the same record through an outer writer; empty for lists
};

// Takes the record by value and copies it into both lambdas, so a case may be built from a
// temporary or from an element of one, such as providers().front(). The lambdas see their copy as
// const, so serialize must be callable on a const record.
template <typename Record>
StreamedCase reply_case(std::string name, Record record) {
  return {std::move(name), [record] { return record.serialize(); }, [record] { return through_writer(record); }};
}

TEST(MarketReplyWriters, StreamedFormsMatchTheGoldenFiles) {
  MarketEdition cn{0, {"tdx", "binance_spot", "binance_usdm", "okx_spot", "okx_swap", "polymarket"}};
  // Full and empty variants sit side by side: a filled and a default catalog page, hosts and no
  // hosts, an edition with providers and one without. The two list cases come from free functions
  // that return a string and have no record to nest, so their last member is an empty function.
  const std::vector<StreamedCase> cases = {
      reply_case("history_ohlcv_streamed.json", ohlcv_history()),
      reply_case("history_probability_streamed.json", probability_history()),
      reply_case("quote_streamed.json", QuoteResponse{"tdx", "SZ:000001", "corvane-tdx", sz000001_quote()}),
      reply_case("catalog_page.json", CatalogPage{instruments(), "MTAw"}),
      reply_case("catalog_page_empty.json", CatalogPage{}),
      reply_case("provider_tdx.json", providers().front()),
      reply_case("edition_cn.json", cn),
      reply_case("edition_custom.json", MarketEdition{5, {}}),
      reply_case("recent_trades.json", recent_trades()),
      reply_case("host_benchmark.json", host_benchmark()),
      reply_case("host_benchmark_empty.json", HostBenchmarkReply{}),
      {"instrument_list.json", [] { return serialize_instrument_list(instruments()); }, {}},
      {"provider_list.json", [] { return serialize_provider_list(providers()); }, {}},
  };
  for (const StreamedCase& c : cases) {
    SCOPED_TRACE(c.golden);
    const std::string expected = golden(c.golden);
    EXPECT_EQ(c.reply(), expected);
    // Calling an empty std::function throws std::bad_function_call, so the list cases must skip
    // this step.
    if (c.nested) {
      EXPECT_EQ(c.nested(), expected);
    }
  }
}

// These files are separate from the streamed ones because the key order differs. Both ways of
// writing the value are compared with the same text.
TEST(MarketReplyWriters, ValueFormsMatchTheGoldenFiles) {
  expect_value_form(ohlcv_history().to_value(), golden("history_ohlcv_value.json"));
  expect_value_form(probability_history().to_value(), golden("history_probability_value.json"));
  expect_value_form(QuoteResponse{"tdx", "SZ:000001", "corvane-tdx", sz000001_quote()}.to_value(),
                    golden("quote_value.json"));
  expect_value_form(HistoryDiagnostics{"corvane-binance-usdm", "10.0.0.1:7709", 1e16}.to_value(),
                    golden("diagnostics_value.json"));
}

// Which optional keys a history reply holds, and in what order, in both forms.
TEST(MarketReplyWriters, HistoryKeysFollowTheOmissionRules) {
  // The two key lists hold the same names: the streamed list in written order, the value list in
  // byte order. A new optional key has to be added to both at its proper place.
  struct Case {
    std::string name;
    bool with_points;
    bool with_quote;
    std::vector<std::string> streamed_keys;
    std::vector<std::string> value_keys;
  };
  const std::vector<Case> cases = {
      {"ohlcv without quote",
       false,
       false,
       {"symbol", "seriesKind", "bars", "diagnostics"},
       {"bars", "diagnostics", "seriesKind", "symbol"}},
      {"ohlcv with quote",
       false,
       true,
       {"symbol", "seriesKind", "bars", "diagnostics", "quote"},
       {"bars", "diagnostics", "quote", "seriesKind", "symbol"}},
      {"points without quote",
       true,
       false,
       {"symbol", "seriesKind", "bars", "points", "diagnostics"},
       {"bars", "diagnostics", "points", "seriesKind", "symbol"}},
      {"points with quote",
       true,
       true,
       {"symbol", "seriesKind", "bars", "points", "diagnostics", "quote"},
       {"bars", "diagnostics", "points", "quote", "seriesKind", "symbol"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryResponse history = ohlcv_history();
    // Only the points list changes; series_kind stays ohlcv and the bars stay filled. The points
    // key must therefore depend on the list having entries, not on the kind of series.
    if (c.with_points) history.points = {{1, 50.0}};
    if (c.with_quote) history.quote = sz000001_quote();
    // With duplicates refused, a key written twice fails the read here instead of being merged
    // into one.
    auto read = json::read(history.serialize(), json::ReadOptions::refuse_duplicates());
    ASSERT_TRUE(read.ok());
    // This comparison relies on the reader keeping members in the order of the text.
    EXPECT_EQ(keys_of(read.value()), c.streamed_keys);
    EXPECT_EQ(keys_of(history.to_value()), c.value_keys);
  }
}

// A full-size history: the streamed text is valid JSON and holds exactly what
// the value form holds.
TEST(MarketReplyWriters, LargeHistoryFormsAgree) {
  HistoryResponse history;
  history.symbol = "BINANCE:BTCUSDT";
  history.diagnostics = {"corvane-binance-spot", "api.binance.com", 812.125};
  history.quote = sz000001_quote();
  for (std::int64_t i = 0; i < 12000; ++i) {
    // The base price cycles through 977 values, from 30000.0 up to 30000.0 + 976 * 0.37 =
    // 30361.12, so the numbers vary without growing.
    const double base = 30000.0 + static_cast<double>(i % 977) * 0.37;
    std::optional<double> amount;
    // Every third bar, starting with the first, has no amount. For i = 1 the base is 30000.37 and
    // the amount is 45000555 + 1/7, a fraction that needs many digits and so tests that numbers
    // survive being written and read.
    if (i % 3 != 0) amount = base * 1.5e3 + static_cast<double>(i) / 7.0;
    history.bars.push_back(
        {1600000000 + i * 60, base, base + 12.5, base - 3.25, base + 1.0 / 3.0, static_cast<double>(i) * 1e-7, amount});
  }
  const std::string streamed = history.serialize();
  auto read = json::read(streamed, json::ReadOptions::refuse_duplicates());
  ASSERT_TRUE(read.ok()) << read.error().message;
  // The streamed side needs sorting because it was written in declared order; the value side
  // already holds its keys in byte order. Equality also requires that each number read back from
  // the text is written the same way again.
  EXPECT_EQ(json::write(read.value(), json::KeyOrder::sorted), json::write(history.to_value()));
  // The comparison above would also hold if both forms dropped the same bars, so the count is
  // checked on its own.
  EXPECT_EQ(read.value().find("bars")->as_array().size(), 12000u);
}

// Codes 0 and 1 have names of their own, and the sampled codes from 2 up to the limit of 255 read
// as custom.
TEST(MarketEdition, CodesAndTheirTexts) {
  const std::vector<std::pair<std::uint8_t, std::string_view>> cases = {
      {0, "cn"}, {1, "global"}, {2, "custom"}, {5, "custom"}, {255, "custom"}};
  for (const auto& [code, text] : cases) {
    // The code is widened to int for the message because a std::uint8_t would be printed as a
    // character.
    EXPECT_EQ(edition_text(code), text) << int{code};
    const std::string reply = MarketEdition{code, {}}.serialize();
    // The text is converted to std::string first, since a std::string_view cannot be joined to a
    // string with +.
    EXPECT_EQ(reply, "{\"edition\":\"" + std::string(text) + "\",\"defaultEnabledProviderIds\":[]}");
  }
}

// The table fits one rule: a source matches when it equals the id exactly, or when it starts with
// the lower-case prefix and the rest, with dashes turned into underscores, equals the id.
TEST(SourceMatchesProvider, PlainIdOrPrefixedDashedForm) {
  struct Case {
    std::string_view provider_id;
    std::string_view source;
    bool matches;
  };
  // The conversion runs from source to id, not back. With the prefix removed,
  // "corvane-binance-spot" gives binance_spot, which matches that id but not the id binance-spot.
  // The prefix is removed once, so a doubled prefix leaves corvane_tdx, which is not tdx.
  const std::vector<Case> cases = {
      {"tdx", "tdx", true},
      {"tdx", "corvane-tdx", true},
      {"binance_spot", "binance_spot", true},
      {"binance_spot", "corvane-binance-spot", true},
      {"binance_spot", "corvane-binance_spot", true},  // underscores after the prefix stay as they are
      {"okx_swap", "corvane-okx-swap", true},
      {"corvane-tdx", "corvane-tdx", true},
      {"", "", true},
      {"", "corvane-", true},
      {"tdx", "corvane-", false},
      {"tdx", "", false},
      {"tdx", "Corvane-tdx", false},
      {"tdx", "CORVANE-tdx", false},
      {"tdx", "corvane-TDX", false},
      {"tdx", "TDX", false},
      {"tdx", " tdx", false},
      {"tdx", "tdx ", false},
      {"tdx", "corvane-tdx-", false},
      {"tdx", "corvane-corvane-tdx", false},
      {"tdx", "corvane_tdx", false},
      {"binance_spot", "binance-spot", false},  // the dashed form needs the prefix
      {"binance-spot", "corvane-binance-spot", false},
      {"okx_swap", "corvane-okx-spot", false},
      {"okx", "corvane-okx-swap", false},
  };
  for (const Case& c : cases) {
    // The backticks in the message make empty texts and leading or trailing spaces visible when a
    // case fails.
    EXPECT_EQ(source_matches_provider(c.provider_id, c.source), c.matches)
        << "id `" << c.provider_id << "` source `" << c.source << "`";
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::contracts
