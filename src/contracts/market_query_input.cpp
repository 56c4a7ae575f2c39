#include "contracts/market_query_input.h"

#include <array>
#include <map>

namespace corvane_zozi_lib::contracts {

namespace {

constexpr std::array<std::string_view, 6> kHistoryKeys = {"providerId", "symbol",     "kind",
                                                          "resolution", "adjustment", "count"};
constexpr std::array<std::string_view, 3> kQuoteKeys = {"providerId", "symbol", "kind"};

// Members by key in ascending byte order, one per key (a repeated key keeps
// its last value, as the command layer reads arguments).
using Members = std::map<std::string_view, const json::Value*>;

template <std::size_t N>
std::optional<std::size_t> key_index(std::string_view key, const std::array<std::string_view, N>& keys) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

template <std::size_t N>
std::string unknown_field(std::string_view key, const std::array<std::string_view, N>& keys) {
  std::string reason = "unknown field `" + std::string(key) + "`, expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) reason += ", ";
    reason += "`" + std::string(keys[i]) + "`";
  }
  return reason;
}

// The reason first, then where: "… at `count`".
std::string in_field(std::string_view key, const std::string& reason) {
  return reason + " at `" + std::string(key) + "`";
}

Result<std::string, std::string> decode_text(std::string_view key, const json::Value& value) {
  if (!value.is_string()) {
    return make_err(in_field(key, "invalid type: " + std::string(value.type_name()) + ", expected a string"));
  }
  return value.as_string();
}

Result<std::uint64_t, std::string> decode_count(std::string_view key, const json::Value& value) {
  switch (value.type()) {
    case json::Type::unsigned_integer: return value.as_u64();
    case json::Type::signed_integer:
      return make_err(in_field(key, "invalid value: integer `" + std::to_string(value.as_i64()) + "`, expected u64"));
    default:
      return make_err(in_field(key, "invalid type: " + std::string(value.type_name()) + ", expected u64"));
  }
}

template <typename Enum>
Result<Enum, std::string> with_field(std::string_view key, Result<Enum, std::string> decoded) {
  if (!decoded.ok()) return make_err(in_field(key, decoded.error()));
  return decoded;
}

// Decodes every member of `members` into `record` through `set`, in key order,
// then reports the first missing field in declaration order.
template <std::size_t N, typename Record, typename Set>
Result<Record, std::string> decode_fields(const Members& members, const std::array<std::string_view, N>& keys,
                                          Record record, Set set) {
  std::array<bool, N> seen{};
  for (const auto& [key, value] : members) {
    if (key == "operation") continue;
    const auto index = key_index(key, keys);
    if (!index) return make_err(unknown_field(key, keys));
    if (auto fault = set(record, *index, *value)) return make_err(std::move(*fault));
    seen[*index] = true;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i]) return make_err("missing field `" + std::string(keys[i]) + "`");
  }
  return record;
}

template <typename T>
std::optional<std::string> assign(T& field, Result<T, std::string> decoded) {
  if (!decoded.ok()) return std::move(decoded).error();
  field = std::move(decoded).value();
  return std::nullopt;
}

constexpr UnitValueRule kRule = UnitValueRule::null_or_empty_object;

}  // namespace

std::optional<QueryInput::History::Field> QueryInput::History::field_id(std::string_view key) {
  if (auto index = key_index(key, kHistoryKeys)) return static_cast<Field>(*index);
  return std::nullopt;
}

std::optional<QueryInput::Quote::Field> QueryInput::Quote::field_id(std::string_view key) {
  if (auto index = key_index(key, kQuoteKeys)) return static_cast<Field>(*index);
  return std::nullopt;
}

Result<QueryInput, std::string> QueryInput::deserialize(const json::Value& value) {
  if (!value.is_object()) {
    return make_err("invalid type: " + std::string(value.type_name()) + ", expected internally tagged enum QueryInput");
  }
  Members members;
  for (const auto& [key, member] : value.as_object()) members[key] = &member;

  const auto tag = members.find("operation");
  if (tag == members.end()) return make_err(std::string("missing field `operation`"));
  if (!tag->second->is_string()) {
    return make_err(in_field("operation", "invalid type: " + std::string(tag->second->type_name()) +
                                              ", expected variant identifier"));
  }
  const std::string& operation = tag->second->as_string();

  if (operation == "history") {
    auto decoded = decode_fields(
        members, kHistoryKeys, History{},
        [](History& h, std::size_t index, const json::Value& v) -> std::optional<std::string> {
          const std::string_view key = kHistoryKeys[index];
          switch (static_cast<History::Field>(index)) {
            case History::Field::provider_id: return assign(h.provider_id, decode_text(key, v));
            case History::Field::symbol: return assign(h.symbol, decode_text(key, v));
            case History::Field::kind: return assign(h.kind, with_field(key, decode_symbol_kind_with(v, kRule)));
            case History::Field::resolution:
              return assign(h.resolution, with_field(key, decode_resolution_with(v, kRule)));
            case History::Field::adjustment:
              return assign(h.adjustment, with_field(key, decode_adjustment_with(v, kRule)));
            case History::Field::count: return assign(h.count, decode_count(key, v));
          }
          return std::nullopt;
        });
    if (!decoded.ok()) return make_err(std::move(decoded).error());
    return QueryInput{std::move(decoded).value()};
  }
  if (operation == "quote") {
    auto decoded = decode_fields(
        members, kQuoteKeys, Quote{},
        [](Quote& q, std::size_t index, const json::Value& v) -> std::optional<std::string> {
          const std::string_view key = kQuoteKeys[index];
          switch (static_cast<Quote::Field>(index)) {
            case Quote::Field::provider_id: return assign(q.provider_id, decode_text(key, v));
            case Quote::Field::symbol: return assign(q.symbol, decode_text(key, v));
            case Quote::Field::kind: return assign(q.kind, with_field(key, decode_symbol_kind_with(v, kRule)));
          }
          return std::nullopt;
        });
    if (!decoded.ok()) return make_err(std::move(decoded).error());
    return QueryInput{std::move(decoded).value()};
  }
  // The tag's text is not repeated: it may be anything the caller put there.
  return make_err(in_field("operation", "unknown variant, expected `history` or `quote`"));
}

}  // namespace corvane_zozi_lib::contracts
