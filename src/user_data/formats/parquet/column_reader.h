// user_data::formats::parquet: decoding the pages of one flat column chunk
// (definition levels 0 or 1, no repetition) into typed values: page v1 and
// v2, dictionary pages, and the encodings PLAIN, PLAIN_DICTIONARY, RLE,
// BIT_PACKED, DELTA_BINARY_PACKED, DELTA_LENGTH_BYTE_ARRAY, DELTA_BYTE_ARRAY,
// RLE_DICTIONARY and BYTE_STREAM_SPLIT. Byte-array values are views into the
// decoded page buffers the column keeps, so dictionary values are never copied
// per row. Every failure is data_invalid_parquet (or a read code).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "user_data/formats/budgeted_reader.h"
#include "user_data/formats/parquet/metadata.h"

namespace corvane_zozi_lib::user_data::formats::parquet {

inline constexpr std::uint32_t kNullSlot = std::numeric_limits<std::uint32_t>::max();

struct ColumnValues {
  std::vector<std::uint32_t> slots;                                 // per row: index of its value, or kNullSlot
  std::vector<std::int64_t> integers;                               // BOOLEAN (0 or 1), INT32, INT64
  std::vector<double> reals;                                        // FLOAT (widened), DOUBLE
  std::vector<std::string_view> bytes;                              // BYTE_ARRAY, FIXED_LEN_BYTE_ARRAY
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> buffers;  // what `bytes` points into

  std::size_t rows() const { return slots.size(); }
};

// Decodes the chunk's pages until at least `rows_needed` rows are decoded (or
// the chunk ends). `leaf` is the column's schema node (a primitive field).
// `expanded_bytes` is the operation's count of bytes rebuilt by
// DELTA_BYTE_ARRAY (prefixes repeated from earlier values); more than 64 MiB
// in one operation is data_format_budget.
Result<ColumnValues, Code> read_column(BudgetedReader& reader, const ColumnChunkMeta& chunk, const SchemaNode& leaf,
                                       std::size_t rows_needed, std::uint64_t& expanded_bytes);

}  // namespace corvane_zozi_lib::user_data::formats::parquet
