#include "golden_files.h"
#include "contracts/symbol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "contracts/market_enums.h"

namespace corvane_zozi_lib::contracts {
namespace {

const AppError kInvalid = AppError::make("invalid_symbol", "不支持的行情品种代码");

// What a market command does with the caller's one text: split at the first
// colon, then validate both parts. No colon gives no value.
std::optional<Result<std::string, AppError>> from_caller_text(std::string_view text) {
  const auto parts = split_symbol(text);
  if (!parts) return std::nullopt;
  return validate_symbol(parts->venue, parts->code);
}

TEST(ValidateSymbol, CallerTexts) {
  struct Case {
    std::string text;
    std::string expected;  // empty: invalid_symbol
  };
  const std::string venue32(32, 'V');
  const std::string code96(96, 'c');
  const std::vector<Case> cases = {
      {"binance:btcusdt", "BINANCE:BTCUSDT"},
      {"okx_swap:btc-usdt-swap", "OKX_SWAP:BTC-USDT-SWAP"},
      {"sh:600000", "SH:600000"},
      {"SH:600000", "SH:600000"},
      {"polymarket:0x1a2B.yes_-.", "POLYMARKET:0X1A2B.YES_-."},
      {"-._:_.-", "-._:_.-"},
      {venue32 + ":1", venue32 + ":1"},
      {"X:" + code96, "X:" + std::string(96, 'C')},
      {venue32 + "V:1", ""},
      {"X:" + code96 + "c", ""},
      {":600000", ""},
      {"SH:", ""},
      {":", ""},
      {"SH:600000:X", ""},
      {"SH:600000\n", ""},
      {"SH:600000\r", ""},
      {" SH:600000", ""},
      {"SH:600 000", ""},
      {"SH:600/000", ""},
      {"SH:600+000", ""},
      {"SH:６００００", ""},          // full-width digits
      {"SH:600000\xEF\xBC\x90", ""},  // one trailing full-width zero
      {"上海:600000", ""},
      {std::string("SH:600\0000", 8), ""},
      {"SH:\xff", ""},  // not UTF-8 at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = from_caller_text(c.text);
    ASSERT_TRUE(result.has_value());
    if (c.expected.empty()) {
      ASSERT_FALSE(result->ok()) << result->value();
      EXPECT_EQ(result->error(), kInvalid);
    } else {
      ASSERT_TRUE(result->ok());
      EXPECT_EQ(result->value(), c.expected);
      // A validated text splits back into its two normalised parts.
      const auto parts = split_symbol(result->value());
      ASSERT_TRUE(parts.has_value());
      EXPECT_EQ(std::string(parts->venue) + ":" + std::string(parts->code), c.expected);
    }
  }
}

TEST(SplitSymbol, FirstColonAndNoColon) {
  EXPECT_EQ(split_symbol("SH:600000:X"), (SymbolParts{"SH", "600000:X"}));
  EXPECT_EQ(split_symbol(":"), (SymbolParts{"", ""}));
  EXPECT_EQ(split_symbol("SH 600000"), std::nullopt);
  EXPECT_EQ(split_symbol(""), std::nullopt);
}

TEST(NormalizeSymbolPart, LengthCountsCharactersAndTheVenueFailsFirst) {
  // A part within the limit in characters but not in bytes still fails, for
  // its characters; one over the limit fails for its length. Same error both ways.
  const std::string wide_three = "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93";  // 9 bytes, 3 characters
  for (const auto& [part, max] :
       std::vector<std::pair<std::string, std::size_t>>{{wide_three, 3}, {wide_three, 2}, {"", 5}, {"abc", 2}}) {
    const auto result = normalize_symbol_part(part, max);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kInvalid);
  }
  EXPECT_EQ(normalize_symbol_part("aBc-9._", 7).value(), "ABC-9._");

  // Venue is checked first; both failures are the same value, so only the
  // absence of a partial result is observable.
  const auto both_bad = validate_symbol(std::string(33, 'V'), "a b");
  ASSERT_FALSE(both_bad.ok());
  EXPECT_EQ(both_bad.error(), kInvalid);
}

TEST(Venues, EveryVenueCodeIsAlreadyANormalisedPart) {
  for (const VenueInfo& venue : kVenues) {
    SCOPED_TRACE(std::string(venue.venue));
    const auto normalized = normalize_symbol_part(venue.venue, kMaxVenueChars);
    ASSERT_TRUE(normalized.ok());
    EXPECT_EQ(normalized.value(), venue.venue);
  }
}

TEST(BinanceSymbolInfo, ListMatchesTheGoldenFile) {
  const auto path = testing::contracts_test_dir() / "golden" / "symbol" / "binance_symbol_list.json";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  std::string expected = text.str();
  if (!expected.empty() && expected.back() == '\n') expected.pop_back();

  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  serialize_binance_symbol_info(writer, "BTCUSDT", "BTC", "USDT");
  serialize_binance_symbol_info(writer, "ETH\"X\\1", "以太", "");
  writer.end_array();
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace corvane_zozi_lib::contracts
