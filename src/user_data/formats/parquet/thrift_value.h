// user_data::formats::parquet: a Thrift compact-protocol struct decoded into a
// small tree, for bytes that scan_thrift has already accepted (its budgets
// bound the size of the tree). Decoding is still bounds-checked: any broken
// input is data_invalid_parquet. Pure functions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "user_data/formats/byte_source.h"

namespace corvane_zozi_lib::user_data::formats::parquet {

struct ThriftValue;

struct ThriftField {
  std::int16_t id = 0;
  std::unique_ptr<ThriftValue> value;
};

struct ThriftValue {
  enum class Kind { integer, boolean, dbl, binary, list, map, structure } kind = Kind::integer;
  std::int64_t integer = 0;  // integers and booleans (1 true, 0 false)
  double dbl = 0;
  std::string binary;
  std::vector<ThriftValue> elements;  // list and set elements; map keys and values alternate
  std::vector<ThriftField> fields;    // struct fields in stored order

  const ThriftValue* field(std::int16_t id) const;
  // Typed lookups with a default for a missing field or another kind.
  std::int64_t int_or(std::int16_t id, std::int64_t fallback) const;
  bool has(std::int16_t id) const { return field(id) != nullptr; }
};

// Decodes one struct from the start of `bytes`; `length` receives the bytes used.
Result<ThriftValue, Code> decode_thrift(std::span<const std::uint8_t> bytes, std::size_t* length = nullptr);

}  // namespace corvane_zozi_lib::user_data::formats::parquet
