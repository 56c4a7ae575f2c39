// user_data::formats::parquet: the row group a Parquet read keeps for the
// next page of the same file. A client pages through a file at consecutive
// offsets, so the next request usually goes on inside the group where the
// last one stopped: it reuses that group's checked chunks and decoded pages
// instead of reading, checking and decoding them again.
//
// One slot for the process, holding the last file's group: keyed by the
// file's path, revision text, length and footer bytes; dropped when the same
// path comes with another revision; replaced by the next read that keeps a
// group; never holding more than kMaxKeptRowGroupBytes. Thread-safe: a read
// takes the slot's content out under the lock and puts its own back at its
// end, so no two reads ever share a kept group.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "user_data/formats/parquet/column_reader.h"

namespace corvane_zozi_lib::user_data::formats::parquet {

// Chunk bytes and decoded pages one kept group may hold.
inline constexpr std::size_t kMaxKeptRowGroupBytes = 32 * 1024 * 1024;

struct KeptColumn {
  std::size_t field = 0;  // position among the top-level fields
  std::shared_ptr<ColumnChunkRows> rows;
};

struct KeptRowGroup {
  std::string path;
  std::string revision;
  std::uint64_t file_length = 0;
  std::vector<std::uint8_t> footer;
  std::size_t group = 0;  // index among the file's row groups
  std::vector<KeptColumn> columns;

  std::size_t held_bytes() const;
  // The kept rows of the column at `field`, or null.
  std::shared_ptr<ColumnChunkRows> column(std::size_t field) const;
};

class RowGroupKeeper {
 public:
  // The slot that the reads of user_data_execute share.
  static RowGroupKeeper& shared();

  // The kept group of this file, taken out of the slot, or none. A group of
  // another revision of the same path is dropped.
  std::optional<KeptRowGroup> take(const std::string& path, const std::string& revision, std::uint64_t file_length,
                                   std::span<const std::uint8_t> footer);

  // Puts `kept` in the slot in place of what it holds; a group above the
  // byte cap is not kept.
  void keep(KeptRowGroup kept);

 private:
  std::mutex lock_;
  std::optional<KeptRowGroup> kept_;
};

}  // namespace corvane_zozi_lib::user_data::formats::parquet
