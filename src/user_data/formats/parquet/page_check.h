// user_data::formats::parquet: the page walk that checks one column chunk
// before the reader decodes it: every page header is scanned within one
// 64 KiB read, its sizes and value counts checked against the operation's
// budgets, and its body decompressed once to prove the declared size. The
// decompressed bytes are dropped. Runs on the operation's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "user_data/formats/budgeted_reader.h"

namespace corvane_zozi_lib::user_data::formats::parquet {

inline constexpr std::uint64_t kMaxPagesPerChunk = 16384;
inline constexpr std::int64_t kMaxPageBytes = 16777216;
inline constexpr std::uint64_t kMaxDecompressedBytes = 67108864;
inline constexpr std::uint64_t kMaxPageValues = 2000000;
inline constexpr std::size_t kPageHeaderWindow = 65536;

// What the walk needs of a column chunk's metadata.
struct ChunkLocation {
  bool external = false;  // the chunk names a file path: it lives in another file
  std::int64_t start = 0;
  std::int64_t length = 0;
  std::int64_t codec = 0;
};

// Counters of one Parquet operation, shared by every chunk it pre-reads.
struct PageBudget {
  std::uint64_t decompressed_bytes = 0;
  std::uint64_t values = 0;
};

Result<Unit, Code> read_column_chunk(BudgetedReader& reader, const ChunkLocation& chunk, PageBudget& budget);

}  // namespace corvane_zozi_lib::user_data::formats::parquet
