// contracts: the instrument text "VENUE:CODE" - normalising and validating
// its parts, splitting it, and the Binance symbol-list entry writer. Pure
// functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "contracts/app_error.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {

inline constexpr std::size_t kMaxVenueChars = 32;
inline constexpr std::size_t kMaxCodeChars = 96;

inline constexpr std::string_view kInvalidSymbolCode = "invalid_symbol";
inline constexpr std::string_view kInvalidSymbolMessage = "不支持的行情品种代码";

// The part upper-cased (ASCII a-z only), or invalid_symbol when it is empty,
// longer than `max_chars` Unicode characters, or holds anything but ASCII
// letters, digits, '-', '.' and '_'.
Result<std::string, AppError> normalize_symbol_part(std::string_view part, std::size_t max_chars);

// "VENUE:CODE" from the normalised venue (at most 32 characters) and code (at
// most 96); the venue's failure comes first.
Result<std::string, AppError> validate_symbol(std::string_view venue, std::string_view code);

struct SymbolParts {
  std::string_view venue;
  std::string_view code;

  bool operator==(const SymbolParts&) const = default;
};

// Splits at the first colon (the code keeps any later colon). No value when
// the text holds no colon at all: each caller raises its own format error.
// Every text made by validate_symbol splits.
std::optional<SymbolParts> split_symbol(std::string_view symbol);

// One entry of the Binance symbol lists: {"symbol","baseAsset","quoteAsset"}
// (the venue's own symbol, without venue prefix), streamed.
void serialize_binance_symbol_info(json::Writer& out, std::string_view symbol, std::string_view base_asset,
                                   std::string_view quote_asset);

}  // namespace corvane_zozi_lib::contracts
