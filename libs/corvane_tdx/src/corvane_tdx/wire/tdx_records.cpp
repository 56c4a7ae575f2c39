/*
 * Checks and converts the small values used in TDX requests and replies. Security codes typed by a
 * caller go through parse, while codes from a reply are taken as they are, and periods map between
 * their byte and the protocol's category.
 */
#include "corvane_tdx/wire/tdx_records.h"

namespace corvane_tdx {

namespace {

// Plain range checks keep the answer independent of the C locale, unlike isalnum.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

TdxResult<SecurityCode> SecurityCode::parse(std::string_view text) {
  if (text.size() != 6) {
    return tdx_err(TdxError::invalid_argument("security code must be 6 bytes: " + std::string(text)));
  }
  std::array<char, 6> bytes{};
  for (std::size_t i = 0; i < 6; ++i) {
    if (!ascii_alnum(text[i])) {
      return tdx_err(TdxError::invalid_argument("security code must be ASCII alphanumeric: " + std::string(text)));
    }
    bytes[i] = text[i];
  }
  return SecurityCode(bytes);
}

// The caller must supply at least six readable bytes; no terminator is looked for.
SecurityCode SecurityCode::from_wire(const std::uint8_t* six_bytes) {
  std::array<char, 6> bytes{};
  for (std::size_t i = 0; i < 6; ++i) bytes[i] = static_cast<char>(six_bytes[i]);
  return SecurityCode(bytes);
}

std::string TdxDate::debug_fmt() const {
  return "TdxDate { year: " + std::to_string(year) + ", month: " + std::to_string(month) +
         ", day: " + std::to_string(day) + " }";
}

std::string TdxDateTime::debug_fmt() const {
  return "TdxDateTime { date: " + date.debug_fmt() + ", hour: " + std::to_string(hour) +
         ", minute: " + std::to_string(minute) + " }";
}

std::optional<TdxPeriod> period_from_byte(std::uint8_t value) {
  if (value > 7) return std::nullopt;
  return static_cast<TdxPeriod>(value);
}

std::uint16_t period_category(TdxPeriod period) {
  // Indexed by the period's byte: Minute1 (0) gives 7, Day (5) gives 9. The mask keeps any cast
  // value inside the table.
  static constexpr std::uint16_t kCategories[8] = {7, 0, 1, 2, 3, 9, 5, 6};
  return kCategories[static_cast<std::uint8_t>(period) & 7];
}

bool period_is_intraday(TdxPeriod period) { return static_cast<std::uint8_t>(period) <= 4; }

}  // namespace corvane_tdx
