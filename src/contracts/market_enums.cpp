/*
 * Turns plain texts and JSON values into the market enumerations by looking the text up in the
 * wire-text tables. The exported functions just supply an enum, its name and its table to two
 * templates. The decode calls without a rule pass null_only to their _with form, which enters
 * decode_variant, and that ends in the same from_text lookup the plain text functions use.
 * Failures come back as a reason string, and no state is shared.
 */
#include "contracts/market_enums.h"

#include <algorithm>
#include <string>

#include "contracts/record_fields.h"

namespace corvane_zozi_lib::contracts {

namespace {

namespace f = fields;

template <typename Enum, std::size_t N>
std::optional<Enum> from_text(std::string_view text, const std::array<std::string_view, N>& texts) {
  // The table position becomes the enumerator's value, so table and enum must keep the same order:
  // "1D" sits at index 7 and d1 has value 7. Inserting into just one of them would shift the later
  // meanings without a compile error.
  if (auto index = f::index_of(texts, text)) return static_cast<Enum>(*index);
  return std::nullopt;
}

// Longest unknown text a reason names: the longest text of these enums
// ("prediction"), enough for any slip of one ("1d", "Stock"), while a longer
// string put in the wrong argument (an API key, say) never travels into a
// message or a log.
constexpr std::size_t kMaxNamedTextBytes = 10;

// The unknown text as the reason shows it: quoted when it is short printable
// ASCII, else only its length.
std::string shown_text(std::string_view text) {
  // A backtick is refused because it is the quoting mark of the reason. An empty text passes,
  // since all_of holds on an empty range, and shows as two backticks.
  const bool printable =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '`'; });
  if (printable && text.size() <= kMaxNamedTextBytes) return "`" + std::string(text) + "`";
  return "(a text of " + std::to_string(text.size()) + " bytes)";
}

// Accepts "1D" or {"1D": null} and reduces both to a pointer to the text inside value, so one
// lookup serves both shapes.
template <typename Enum, std::size_t N>
Result<Enum, std::string> decode_variant(const json::Value& value, UnitValueRule rule, std::string_view type_name,
                                         const std::array<std::string_view, N>& texts) {
  const std::string enum_name = "enum " + std::string(type_name);
  const std::string* text = nullptr;
  if (value.is_string()) {
    text = &value.as_string();
  } else if (value.is_object()) {
    const json::Object& members = value.as_object();
    // Checked before front(), which needs at least one member; {} and two-member objects both stop
    // here.
    if (members.size() != 1) return make_err(f::invalid_value("map", "map with a single key (" + enum_name + ")"));
    const json::Value& unit = members.front().second;
    const bool empty_object = unit.is_object() && unit.as_object().empty();
    // The payload is judged before the key, so {"bogus": 5} is reported as a wrong type, not as an
    // unknown variant.
    if (!unit.is_null() && !(rule == UnitValueRule::null_or_empty_object && empty_object)) {
      return make_err(f::invalid_type(unit, "unit variant of " + enum_name, {}, f::Found::type_only));
    }
    text = &members.front().first;
  } else {
    return make_err(
        f::invalid_type(value, enum_name + " (a string or a map with a single key)", {}, f::Found::type_only));
  }
  if (auto found = from_text<Enum>(*text, texts)) return *found;
  return make_err("unknown variant " + shown_text(*text) + " of " + enum_name + ", expected " +
                  f::expected_names(texts, f::NameList::one_of));
}

}  // namespace

std::optional<Resolution> resolution_from_text(std::string_view text) {
  return from_text<Resolution>(text, kResolutionTexts);
}

std::optional<SymbolKind> symbol_kind_from_text(std::string_view text) {
  return from_text<SymbolKind>(text, kSymbolKindTexts);
}

std::optional<Adjustment> adjustment_from_text(std::string_view text) {
  return from_text<Adjustment>(text, kAdjustmentTexts);
}

Result<Resolution, std::string> decode_resolution_with(const json::Value& value, UnitValueRule rule) {
  return decode_variant<Resolution>(value, rule, "Resolution", kResolutionTexts);
}

Result<SymbolKind, std::string> decode_symbol_kind_with(const json::Value& value, UnitValueRule rule) {
  return decode_variant<SymbolKind>(value, rule, "SymbolKind", kSymbolKindTexts);
}

Result<Adjustment, std::string> decode_adjustment_with(const json::Value& value, UnitValueRule rule) {
  return decode_variant<Adjustment>(value, rule, "Adjustment", kAdjustmentTexts);
}

// Under null_only {"1D": null} decodes to d1, while {"1D": {}} is an error.
Result<Resolution, std::string> decode_resolution(const json::Value& value) {
  return decode_resolution_with(value, UnitValueRule::null_only);
}

Result<SymbolKind, std::string> decode_symbol_kind(const json::Value& value) {
  return decode_symbol_kind_with(value, UnitValueRule::null_only);
}

Result<Adjustment, std::string> decode_adjustment(const json::Value& value) {
  return decode_adjustment_with(value, UnitValueRule::null_only);
}

}  // namespace corvane_zozi_lib::contracts
