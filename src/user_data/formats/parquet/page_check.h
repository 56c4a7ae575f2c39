// user_data::formats::parquet: the page walk that checks one column chunk
// before the reader decodes it: every page header is scanned within the
// 64 KiB after its start, its sizes and value counts checked against the
// operation's budgets, and its body decompressed once to prove the declared
// size. The decompressed bytes are dropped, except those of dictionary
// pages and of the data pages holding rows the caller wants: the decoder
// takes them instead of decompressing again.
//
// The chunk is read through one window that only moves forward, so each byte
// of the file is requested once however small the pages are (a file of
// thousands of tiny pages stays within the read budget). The bytes read are
// handed back with where each page lies, for the decoder to use without
// reading them again. Runs on the operation's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Where one checked page lies in the chunk's bytes.
struct CheckedPage {
  std::size_t header_at = 0;
  std::size_t body_at = 0;
  std::size_t body_length = 0;
  // What the walk decompressed (a version 2 page's levels not included), when
  // kept for the decoder; else null.
  std::unique_ptr<std::vector<std::uint8_t>> decompressed;
};

// The rows [first, end) of the chunk (counted by the data pages' value
// counts) whose pages' decompressed bytes the walk keeps.
struct WantedRows {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

// A column chunk whose every page passed the walk.
struct CheckedChunk {
  std::vector<std::uint8_t> bytes;  // the whole chunk, as read
  std::vector<CheckedPage> pages;
  // What the walk added to the operation's counters: an operation that reuses
  // the chunk charges the same, so its outcome never depends on what was kept.
  std::uint64_t decompressed_bytes = 0;
  std::uint64_t values = 0;
};

Result<CheckedChunk, Code> read_column_chunk(BudgetedReader& reader, const ChunkLocation& chunk, PageBudget& budget,
                                             WantedRows wanted = {});

}  // namespace corvane_zozi_lib::user_data::formats::parquet
