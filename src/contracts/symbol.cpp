/*
 * Builds and takes apart instrument text. validate_symbol passes each part through
 * normalize_symbol_part and joins the results with a colon; as no allowed character is a colon,
 * the first one in a built symbol is the separator that split_symbol looks for. The Binance entry
 * writer stands apart and emits its three texts as given.
 */
#include "contracts/symbol.h"

namespace corvane_zozi_lib::contracts {

namespace {

AppError invalid_symbol() { return AppError::make(kInvalidSymbolCode, kInvalidSymbolMessage); }

// Characters, not bytes: every byte that does not continue a UTF-8 sequence
// starts one.
std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Continuation bytes look like 10xxxxxx, so the mask keeps the top two bits. The bytes C3 A9
    // form one character: C3 is counted, A9 is not.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool allowed(char c) {
  // Fixed ASCII ranges do not depend on the locale, and bytes from 0x80 up match none of them
  // whether char is signed or not.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

Result<std::string, AppError> normalize_symbol_part(std::string_view part, std::size_t max_chars) {
  if (part.empty() || count_chars(part) > max_chars) return make_err(invalid_symbol());
  std::string normalized;
  normalized.reserve(part.size());
  for (char c : part) {
    if (!allowed(c)) return make_err(invalid_symbol());
    // For 'b' this is 98 - 97 + 65 = 66, which is 'B'.
    normalized.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return normalized;
}

Result<std::string, AppError> validate_symbol(std::string_view venue, std::string_view code) {
  auto normalized_venue = normalize_symbol_part(venue, kMaxVenueChars);
  if (!normalized_venue.ok()) return make_err(std::move(normalized_venue).error());
  auto normalized_code = normalize_symbol_part(code, kMaxCodeChars);
  if (!normalized_code.ok()) return make_err(std::move(normalized_code).error());
  std::string symbol = std::move(normalized_venue).value();
  symbol.push_back(':');
  symbol += normalized_code.value();
  return symbol;
}

std::optional<SymbolParts> split_symbol(std::string_view symbol) {
  const std::size_t colon = symbol.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Both views point into the caller's text, which must outlive them. "A:B:C" gives "A" and "B:C";
  // ":" gives two empty parts, which are not refused here.
  return SymbolParts{symbol.substr(0, colon), symbol.substr(colon + 1)};
}

void serialize_binance_symbol_info(json::Writer& out, std::string_view symbol, std::string_view base_asset,
                                   std::string_view quote_asset) {
  out.begin_object();
  out.key("symbol").string(symbol);
  out.key("baseAsset").string(base_asset);
  out.key("quoteAsset").string(quote_asset);
  out.end_object();
}

}  // namespace corvane_zozi_lib::contracts
