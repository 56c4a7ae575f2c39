// user_data::formats::parquet: the Thrift compact-protocol scanner that checks
// a footer or a page header before anything decodes it, under fixed budgets:
// at most 250000 values, nesting of 32, list counts of 250000 (and no more
// than the bytes left), map counts of 125000 (and no more than half the bytes
// left), varints of 10 bytes, field ids 1.. and unique per struct. In collect
// mode it hands back the integer fields it met (at most 1025) with their
// paths. Pure function; no structure is built.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "user_data/formats/byte_source.h"

namespace corvane_zozi_lib::user_data::formats::parquet {

inline constexpr std::uint64_t kThriftMaxValues = 250000;
inline constexpr std::size_t kThriftMaxDepth = 32;
inline constexpr std::uint64_t kThriftMaxListCount = 250000;
inline constexpr std::uint64_t kThriftMaxMapCount = 125000;
inline constexpr std::size_t kThriftMaxCollected = 1025;

struct ThriftIntField {
  std::vector<std::int16_t> path;  // field ids from the outermost struct, 0 per container level
  std::int64_t value = 0;
};

struct ThriftScan {
  std::size_t length = 0;  // bytes the struct occupied
  std::vector<ThriftIntField> fields;

  // The first collected field whose path equals `path`.
  const ThriftIntField* find(std::initializer_list<std::int16_t> path) const;
};

// Walks one struct from the start of `bytes`; what follows it is not looked
// at. data_invalid_parquet for broken structure, data_format_budget for input
// past the limits.
Result<ThriftScan, Code> scan_thrift(std::span<const std::uint8_t> bytes, bool collect);

}  // namespace corvane_zozi_lib::user_data::formats::parquet
