#include "contracts/market_enums.h"

namespace corvane_zozi_lib::contracts {

namespace {

template <typename Enum, std::size_t N>
Result<Enum, std::string> decode_variant(const json::Value& value, std::string_view type_name,
                                         const std::array<std::string_view, N>& texts) {
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) expected += ", ";
    expected += "`" + std::string(texts[i]) + "`";
  }
  if (!value.is_string()) {
    return make_err("invalid type: " + std::string(value.type_name()) + ", expected enum " + std::string(type_name));
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (value.as_string() == texts[i]) return static_cast<Enum>(i);
  }
  return make_err("unknown variant of enum " + std::string(type_name) + ", expected one of " + expected);
}

}  // namespace

Result<Resolution, std::string> decode_resolution(const json::Value& value) {
  return decode_variant<Resolution>(value, "Resolution", kResolutionTexts);
}

Result<SymbolKind, std::string> decode_symbol_kind(const json::Value& value) {
  return decode_variant<SymbolKind>(value, "SymbolKind", kSymbolKindTexts);
}

Result<Adjustment, std::string> decode_adjustment(const json::Value& value) {
  return decode_variant<Adjustment>(value, "Adjustment", kAdjustmentTexts);
}

}  // namespace corvane_zozi_lib::contracts
