// contracts: the input of a market query (the argument `input` of
// market_query_begin) and its decoder. Input only; pure functions, safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "contracts/market_enums.h"
#include "json/value.h"

namespace corvane_zozi_lib::contracts {

// On the wire: one object whose "operation" names the variant ("history" or
// "quote"), the variant's fields beside it; every field required, no other key.
struct QueryInput {
  struct History {
    std::string provider_id;  // "providerId"
    std::string symbol;
    SymbolKind kind = SymbolKind::stock;
    Resolution resolution = Resolution::d1;
    Adjustment adjustment = Adjustment::none;
    std::uint64_t count = 0;

    enum class Field : std::uint8_t { provider_id, symbol, kind, resolution, adjustment, count };
    static std::optional<Field> field_id(std::string_view key);
    static std::optional<Field> field_id_from_str(std::string_view key) { return field_id(key); }

    bool operator==(const History&) const = default;
  };

  struct Quote {
    std::string provider_id;  // "providerId"
    std::string symbol;
    SymbolKind kind = SymbolKind::stock;

    enum class Field : std::uint8_t { provider_id, symbol, kind };
    static std::optional<Field> field_id(std::string_view key);

    bool operator==(const Quote&) const = default;
  };

  std::variant<History, Quote> operation;

  // The reason of a failure reads like a JSON reader's and never repeats a
  // string that was given.
  static Result<QueryInput, std::string> deserialize(const json::Value& value);

  bool operator==(const QueryInput&) const = default;
};

inline Result<QueryInput, std::string> decode_query_input(const json::Value& value) {
  return QueryInput::deserialize(value);
}

}  // namespace corvane_zozi_lib::contracts
