#include "contracts/market_query_input.h"

#include <array>
#include <limits>

#include "contracts/record_fields.h"

namespace corvane_zozi_lib::contracts {

namespace {

namespace f = fields;
using History = QueryInput::History;
using Quote = QueryInput::Quote;

// This input's reasons name a wrong value by its JSON type alone.
Result<std::string, std::string> read_text(const json::Value& value) {
  if (!value.is_string()) return make_err(f::invalid_type(value, "a string", {}, f::Found::type_only));
  return value.as_string();
}

Result<std::uint64_t, std::string> read_count(const json::Value& value) {
  return f::read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64", f::Found::type_only);
}

constexpr UnitValueRule kRule = UnitValueRule::null_or_empty_object;

Result<SymbolKind, std::string> read_kind(const json::Value& value) { return decode_symbol_kind_with(value, kRule); }
Result<Resolution, std::string> read_resolution(const json::Value& value) {
  return decode_resolution_with(value, kRule);
}
Result<Adjustment, std::string> read_adjustment(const json::Value& value) {
  return decode_adjustment_with(value, kRule);
}

// Members of each variant in declaration order, which is also the order of
// the Field enumerations.
constexpr f::Rules<History, 6> kHistoryRules{{
    {"providerId", true, &f::take<History, std::string, &History::provider_id, &read_text>},
    {"symbol", true, &f::take<History, std::string, &History::symbol, &read_text>},
    {"kind", true, &f::take<History, SymbolKind, &History::kind, &read_kind>},
    {"resolution", true, &f::take<History, Resolution, &History::resolution, &read_resolution>},
    {"adjustment", true, &f::take<History, Adjustment, &History::adjustment, &read_adjustment>},
    {"count", true, &f::take<History, std::uint64_t, &History::count, &read_count>},
}};

constexpr f::Rules<Quote, 3> kQuoteRules{{
    {"providerId", true, &f::take<Quote, std::string, &Quote::provider_id, &read_text>},
    {"symbol", true, &f::take<Quote, std::string, &Quote::symbol, &read_text>},
    {"kind", true, &f::take<Quote, SymbolKind, &Quote::kind, &read_kind>},
}};

constexpr std::array<std::string_view, 2> kOperations = {"history", "quote"};

}  // namespace

std::optional<QueryInput::History::Field> QueryInput::History::field_id(std::string_view key) {
  if (auto index = f::index_of(f::rule_names(kHistoryRules), key)) return static_cast<Field>(*index);
  return std::nullopt;
}

std::optional<QueryInput::Quote::Field> QueryInput::Quote::field_id(std::string_view key) {
  if (auto index = f::index_of(f::rule_names(kQuoteRules), key)) return static_cast<Field>(*index);
  return std::nullopt;
}

Result<QueryInput, std::string> QueryInput::deserialize(const json::Value& value) {
  if (!value.is_object()) {
    return make_err(f::invalid_type(value, "internally tagged enum QueryInput", {}, f::Found::type_only));
  }
  // Members in ascending key order, a repeated key keeping its last value, as
  // the command layer reads arguments; the tag is looked at first.
  const f::Tagged tagged = f::split_tag(value.as_object(), "operation");
  if (tagged.tag == nullptr) return make_err(f::missing_field("operation"));
  if (!tagged.tag->is_string()) {
    return make_err(f::invalid_type(*tagged.tag, "variant identifier", "operation", f::Found::type_only));
  }
  const std::string& operation = tagged.tag->as_string();
  if (operation == "history") return f::decode_variant<QueryInput>(tagged.rest, "", kHistoryRules, f::kQueryForm);
  if (operation == "quote") return f::decode_variant<QueryInput>(tagged.rest, "", kQuoteRules, f::kQueryForm);
  // The tag's text is not repeated: it may be anything the caller put there.
  return make_err(f::unknown_variant(kOperations, f::NameList::natural, "operation"));
}

}  // namespace corvane_zozi_lib::contracts
