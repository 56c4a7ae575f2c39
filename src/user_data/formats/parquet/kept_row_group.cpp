/*
 * Holds one row group between reads and hands it over by moving it, so ownership is with either
 * the slot or one read. The mutex covers only the exchange of the slot's content; comparing
 * footers and freeing old groups happen after it is released.
 */
#include "user_data/formats/parquet/kept_row_group.h"

#include <algorithm>
#include <utility>

namespace corvane_zozi_lib::user_data::formats::parquet {

std::size_t KeptRowGroup::held_bytes() const {
  std::size_t held = footer.capacity();
  for (const KeptColumn& column : columns) held += column.rows->held_bytes();
  return held;
}

std::shared_ptr<ColumnChunkRows> KeptRowGroup::column(std::size_t field) const {
  for (const KeptColumn& column : columns) {
    if (column.field == field) return column.rows;
  }
  return nullptr;
}

RowGroupKeeper& RowGroupKeeper::shared() {
  static RowGroupKeeper keeper;
  return keeper;
}

std::optional<KeptRowGroup> RowGroupKeeper::take(const std::string& path, const std::string& revision,
                                                 std::uint64_t file_length, std::span<const std::uint8_t> footer) {
  std::optional<KeptRowGroup> taken;
  {
    std::lock_guard lock(lock_);
    if (!kept_ || kept_->path != path) return std::nullopt;
    taken = std::move(kept_);
    // A moved-from optional still counts as engaged, so without the reset the slot would appear to
    // hold a group with emptied fields.
    kept_.reset();
  }
  // Freed outside the lock; a group of another revision is not given back.
  if (taken->revision != revision || taken->file_length != file_length ||
      !std::equal(taken->footer.begin(), taken->footer.end(), footer.begin(), footer.end())) {
    return std::nullopt;
  }
  return taken;
}

void RowGroupKeeper::keep(KeptRowGroup kept) {
  if (kept.held_bytes() > kMaxKeptRowGroupBytes) return;
  // Declared outside the locked block: after the swap it owns the old group, which is destroyed
  // once the lock is gone.
  std::optional<KeptRowGroup> replaced(std::move(kept));
  {
    std::lock_guard lock(lock_);
    std::swap(kept_, replaced);
  }
}

}  // namespace corvane_zozi_lib::user_data::formats::parquet
