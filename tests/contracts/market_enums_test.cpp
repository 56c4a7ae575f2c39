/*
 * Pins down how the market enums turn into wire texts and one-byte codes, and how they are decoded
 * from JSON. Most cases pass a JSON literal through parse and hand the value to a decoder, which
 * takes either a plain string or an object with one member named after the variant. Refusals are
 * compared by their wording, so changing a message, a variant's text or the declaration order
 * makes these tests fail. The tests share no state and can run in any order.
 */
#include "contracts/market_enums.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/reader.h"

namespace corvane_zozi_lib::contracts {
namespace {

// Uses EXPECT because ASSERT needs a function that returns void. Bad JSON marks the test as failed
// and yields a default value, so the caller still has something to decode.
json::Value parse(std::string_view text) {
  auto value = json::read(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : json::Value();
}

// One-byte codes follow declaration order, and each text maps back to its code.
TEST(MarketEnums, CodesAndTexts) {
  // The position in this list is the expected code: "1" is 0, "1D" is 7 and "1M" is 9. Reordering
  // the enumerators or inserting one in the middle breaks the match.
  const std::vector<std::string> resolutions = {"1", "5", "15", "30", "60", "120", "240", "1D", "1W", "1M"};
  for (std::size_t code = 0; code < resolutions.size(); ++code) {
    const auto r = resolution_from_text(resolutions[code]);
    // ASSERT stops the test here, since the next lines dereference the optional.
    ASSERT_TRUE(r.has_value()) << resolutions[code];
    EXPECT_EQ(static_cast<std::uint8_t>(*r), code);
    EXPECT_EQ(wire_text(*r), resolutions[code]);
  }
  const std::vector<std::string> kinds = {"stock", "etf", "index", "crypto", "prediction"};
  for (std::size_t code = 0; code < kinds.size(); ++code) {
    const auto k = symbol_kind_from_text(kinds[code]);
    ASSERT_TRUE(k.has_value()) << kinds[code];
    EXPECT_EQ(static_cast<std::uint8_t>(*k), code);
    EXPECT_EQ(wire_text(*k), kinds[code]);
  }
  EXPECT_EQ(adjustment_from_text("none"), Adjustment::none);
  EXPECT_EQ(adjustment_from_text("qfq"), Adjustment::qfq);
  EXPECT_EQ(wire_text(Adjustment::qfq), "qfq");
  EXPECT_EQ(wire_text(MarketSeriesKind::ohlcv), "ohlcv");
  EXPECT_EQ(wire_text(MarketSeriesKind::probability), "probability");
  EXPECT_EQ(sizeof(Resolution), 1u);
}

// A resolution is accepted as its exact text or as an object whose single member has that name and
// the value null.
TEST(MarketEnums, ResolutionDecoding) {
  // An unknown text is named, then the accepted ones in declaration order.
  auto unknown = [](std::string_view text) {
    return "unknown variant `" + std::string(text) +
           "` of enum Resolution, expected one of `1`, `5`, `15`, `30`, `60`, `120`, `240`, `1D`, `1W`, `1M`";
  };
  // An engaged decoded means the input must be accepted. reason_part is searched for inside the
  // error, so an entry may give just the start of a message.
  struct Case {
    std::string json;
    std::optional<Resolution> decoded;
    std::string reason_part;  // for refusals
  };
  // Matching is exact in case and spacing: "1D" is accepted while "1d" and " 1D" are refused. The
  // JSON type counts too, so the number 60 is refused although the text "60" is a variant. In the
  // object form, zero or two members fail on the member count, and a known name with a value other
  // than null fails on that value's type.
  const std::vector<Case> cases = {
      {R"("1D")", Resolution::d1, ""},
      {R"("1M")", Resolution::mo1, ""},
      {R"("1")", Resolution::m1, ""},
      {R"({"1D":null})", Resolution::d1, ""},
      {R"("1d")", std::nullopt, unknown("1d")},
      {R"("D")", std::nullopt, unknown("D")},
      {R"("1440")", std::nullopt, unknown("1440")},
      {R"(" 1D")", std::nullopt, unknown(" 1D")},
      {R"("")", std::nullopt, unknown("")},
      {R"({"1d":null})", std::nullopt, unknown("1d")},
      {"60", std::nullopt, "invalid type: integer"},
      {"null", std::nullopt, "invalid type: null"},
      {"true", std::nullopt, "invalid type: boolean"},
      {"1.5", std::nullopt, "invalid type: floating point"},
      {R"(["1D"])", std::nullopt, "invalid type: sequence"},
      {R"({"1D":1})", std::nullopt, "invalid type: integer, expected unit variant"},
      {R"({"1D":"x"})", std::nullopt, "invalid type: string, expected unit variant"},
      {R"({"1D":{}})", std::nullopt, "invalid type: map, expected unit variant"},
      {R"({"1D":null,"1W":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto result = decode_resolution(parse(c.json));
    if (c.decoded) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value(), *c.decoded);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error().find(c.reason_part), std::string::npos) << result.error();
      // Short entries such as "invalid type: null" do not mention the enum, so its name is checked
      // separately for each refusal.
      EXPECT_NE(result.error().find("Resolution"), std::string::npos) << result.error();
    }
  }
}

TEST(MarketEnums, KindAndAdjustmentDecoding) {
  EXPECT_EQ(decode_symbol_kind(parse(R"("crypto")")).value(), SymbolKind::crypto);
  EXPECT_EQ(decode_symbol_kind(parse(R"({"prediction":null})")).value(), SymbolKind::prediction);
  EXPECT_EQ(decode_adjustment(parse(R"("qfq")")).value(), Adjustment::qfq);

  const auto stock = decode_symbol_kind(parse(R"("Stock")"));
  ASSERT_FALSE(stock.ok());
  EXPECT_EQ(stock.error(),
            "unknown variant `Stock` of enum SymbolKind, expected one of `stock`, `etf`, `index`, `crypto`, `prediction`");
  // The leading space is not trimmed, and it shows up inside the backticks of the message.
  const auto qfq = decode_adjustment(parse(R"(" qfq")"));
  ASSERT_FALSE(qfq.ok());
  EXPECT_EQ(qfq.error(), "unknown variant ` qfq` of enum Adjustment, expected one of `none`, `qfq`");
}

TEST(MarketEnums, EmptyObjectMemberOnlyUnderTheLenientRule) {
  const json::Value value = parse(R"({"etf":{}})");
  // The plain decoder has to agree with the null_only rule; only the other rule lets {} stand in
  // for null.
  EXPECT_FALSE(decode_symbol_kind(value).ok());
  EXPECT_FALSE(decode_symbol_kind_with(value, UnitValueRule::null_only).ok());
  EXPECT_EQ(decode_symbol_kind_with(value, UnitValueRule::null_or_empty_object).value(), SymbolKind::etf);
  EXPECT_EQ(decode_resolution_with(parse(R"({"5":{}})"), UnitValueRule::null_or_empty_object).value(), Resolution::m5);
  // The lenient rule adds a form and takes none away: null is still accepted under it.
  EXPECT_EQ(decode_adjustment_with(parse(R"({"none":null})"), UnitValueRule::null_or_empty_object).value(),
            Adjustment::none);
  // A non-empty object is still the wrong type.
  EXPECT_FALSE(decode_adjustment_with(parse(R"({"none":{"a":1}})"), UnitValueRule::null_or_empty_object).ok());
}

TEST(MarketEnums, AnUnknownTextIsNamedOnlyWhenShortAndPrintable) {
  // The end of the message is the same whether or not the text is named, so only the start differs
  // between cases.
  const std::string accepted = " of enum Adjustment, expected one of `none`, `qfq`";
  // The limit lies between 10 and 11 bytes: "prediction" is named, "predictions" is only measured.
  // A line feed, a backtick or non-ASCII text is also just measured, however short. Length is
  // counted in UTF-8 bytes after unescaping, so three Chinese characters give 9 and q, line feed,
  // f, q give 4.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("QFQ")", "unknown variant `QFQ`" + accepted},
      {R"("prediction")", "unknown variant `prediction`" + accepted},
      {R"("predictions")", "unknown variant (a text of 11 bytes)" + accepted},
      {R"("q\nfq")", "unknown variant (a text of 4 bytes)" + accepted},
      {R"("q`fq")", "unknown variant (a text of 4 bytes)" + accepted},
      {R"("前复权")", "unknown variant (a text of 9 bytes)" + accepted},
  };
  for (const auto& [json, reason] : cases) EXPECT_EQ(decode_adjustment(parse(json)).error(), reason) << json;
}

TEST(MarketEnums, RefusalsNeverRepeatTheGivenText) {
  const std::string secret = "sk-live-4f9a8b7c6d5e";
  // The text is tried as the whole value, as a member name and as the value under a member name.
  // At 20 bytes it is over the length up to which an unknown variant is named.
  for (const std::string& json : {"\"" + secret + "\"", "{\"" + secret + "\":null}", "{\"1D\":\"" + secret + "\"}"}) {
    const json::Value value = parse(json);
    for (const auto& reason :
         {decode_resolution(value).error(), decode_symbol_kind(value).error(), decode_adjustment(value).error()}) {
      EXPECT_EQ(reason.find(secret), std::string::npos) << reason;
    }
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::contracts
