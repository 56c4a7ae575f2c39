// corvane_tdx::wire: the records that TDX replies decode into, security codes
// and bar periods. Plain value types; safe to copy and use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_tdx/wire/tdx_error.h"

namespace corvane_tdx {

// Market numbers as the protocol carries them.
inline constexpr std::uint8_t kMarketShenzhen = 0;  // "SZ"
inline constexpr std::uint8_t kMarketShanghai = 1;  // "SH"
inline constexpr std::uint8_t kMarketBeijing = 2;   // "BJ"

// Six code bytes as sent. parse() only accepts ASCII letters and digits and
// keeps their case; codes read from a reply hold whatever bytes came.
class SecurityCode {
 public:
  SecurityCode() : bytes_{'0', '0', '0', '0', '0', '0'} {}

  // "security code must be 6 bytes: …" or
  // "security code must be ASCII alphanumeric: …" (InvalidArgument).
  static TdxResult<SecurityCode> parse(std::string_view text);
  // Six raw bytes from a reply, unchecked.
  static SecurityCode from_wire(const std::uint8_t* six_bytes);

  const std::array<char, 6>& bytes() const { return bytes_; }
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  // The six characters.
  std::string text() const { return std::string(view()); }

  bool operator==(const SecurityCode&) const = default;

 private:
  explicit SecurityCode(const std::array<char, 6>& bytes) : bytes_(bytes) {}
  std::array<char, 6> bytes_;
};

// Dates and times as decoded; no range check is made, so month 17 or
// hour 40 can arrive here.
struct TdxDate {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;

  // "TdxDate { year: 2024, month: 1, day: 5 }"
  std::string debug_fmt() const;
  bool operator==(const TdxDate&) const = default;
};

struct TdxDateTime {
  TdxDate date;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;

  // "TdxDateTime { date: TdxDate { … }, hour: 15, minute: 0 }"
  std::string debug_fmt() const;
  bool operator==(const TdxDateTime&) const = default;
};

// Bar period; the value is the byte the rest of the program uses.
enum class TdxPeriod : std::uint8_t {
  Minute1 = 0,
  Minute5 = 1,
  Minute15 = 2,
  Minute30 = 3,
  Minute60 = 4,
  Day = 5,
  Week = 6,
  Month = 7,
};

// Period from its byte 0..7; nothing for any other byte.
std::optional<TdxPeriod> period_from_byte(std::uint8_t value);
// The category number a bars request carries: 7, 0, 1, 2, 3, 9, 5, 6.
std::uint16_t period_category(TdxPeriod period);
// Periods 0..4 use the packed minute date, 5..7 the yyyymmdd date.
bool period_is_intraday(TdxPeriod period);

// One bar; prices already divided by 1000, volume and amount the wire
// singles widened exactly.
struct TdxBar {
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  double amount = 0.0;
  TdxDateTime datetime;

  bool operator==(const TdxBar&) const = default;
};

// The wide form sent for index securities: two more u16 values per bar.
struct TdxBarWide {
  TdxBar bar;
  std::uint16_t extra1 = 0;
  std::uint16_t extra2 = 0;

  bool operator==(const TdxBarWide&) const = default;
};

struct TdxQuoteLevel {
  std::int64_t price = 0;  // raw, like the quote's own prices
  std::int64_t volume = 0;

  bool operator==(const TdxQuoteLevel&) const = default;
};

// One quote. Prices are raw wire integers: hundredths for stocks and
// indices, thousandths for ETFs; the consumer scales them.
struct TdxQuote {
  std::uint8_t market = 0;
  SecurityCode code;
  std::int64_t price = 0;
  std::int64_t last_close = 0;
  std::int64_t open = 0;
  std::int64_t high = 0;
  std::int64_t low = 0;
  std::int64_t volume = 0;
  double amount = 0.0;
  std::array<TdxQuoteLevel, 5> bids{};  // level 1 first
  std::array<TdxQuoteLevel, 5> asks{};  // level 1 first

  bool operator==(const TdxQuote&) const = default;
};

// One transaction row of today's tape.
struct TdxTrade {
  std::uint16_t minute = 0;  // minutes since local midnight, at most 1439
  std::int64_t price = 0;    // raw, scaled by the consumer like quote prices
  std::int64_t volume = 0;
  std::int64_t count = 0;
  std::uint8_t side = 0;  // 0 buy, 1 sell, anything else no side
  std::uint8_t flag = 0;  // sent after the side; unused

  bool operator==(const TdxTrade&) const = default;
};

// One entry of a market's security list. `name` holds the host's bytes as
// sent (GBK text, cut at the first NUL, at most 8 bytes, so a name can end
// inside a character); decode_security_name gives its UTF-8 text.
struct TdxSecurity {
  SecurityCode code;
  std::uint16_t volume_unit = 0;  // shares in one unit of the host's volumes
  std::string name;
  std::uint8_t decimal_point = 0;  // decimals of the security's prices

  bool operator==(const TdxSecurity&) const = default;
};

// Which values of an ex-rights record a category fills (see parse_ex_rights).
enum class ExRightsTag : std::uint8_t {
  Dividend = 0,  // category 1: cash per 10, rights price, bonus per 10, rights per 10
  Ratio = 1,     // categories 11, 12: value1 = ratio
  Pair = 2,      // categories 13, 14: value1, value2 (exact singles)
  Other = 3,     // any other category: all four (exact singles)
};

struct ExRightsRecord {
  ExRightsTag tag = ExRightsTag::Other;
  double value1 = 0.0;
  double value2 = 0.0;
  double value3 = 0.0;
  double value4 = 0.0;
  TdxDate date;
  std::uint8_t category = 0;

  bool operator==(const ExRightsRecord&) const = default;
};

}  // namespace corvane_tdx
