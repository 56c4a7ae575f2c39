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
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "user_data/formats/budgeted_reader.h"
#include "user_data/formats/parquet/metadata.h"
#include "user_data/formats/parquet/page_check.h"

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

struct ColumnShape {
  PhysicalType type;
  std::int64_t type_length;
  bool optional;
};

// The rows of one flat column chunk that passed the page walk, decoded page
// by page on demand. Pages are located by their value counts, so pages before
// the wanted rows are passed by their headers alone: never decompressed or
// decoded. Inside a page, values are read only as far as the wanted rows
// reach (all at once for the delta and byte-stream-split encodings).
// Decoded pages are kept until released, so a later call for rows further on
// continues where the last one stopped. Not thread-safe: one
// operation uses it at a time.
class ColumnChunkRows {
 public:
  // `leaf` is the column's schema node (a primitive field); `codec` the chunk's.
  static Result<ColumnChunkRows, Code> create(CheckedChunk chunk, std::int64_t codec, const SchemaNode& leaf);

  // Decodes the pages holding rows [first, end) of the chunk. `expanded_bytes`
  // is the operation's count of bytes rebuilt by DELTA_BYTE_ARRAY (prefixes
  // repeated from earlier values) over the pages it uses, reused or not; more
  // than 64 MiB is data_format_budget. A chunk with fewer than `end` rows is
  // data_invalid_parquet.
  Result<Unit, Code> decode(std::uint64_t first, std::uint64_t end, const LivenessCallback& liveness,
                            std::uint64_t& expanded_bytes);

  // Walks decoded rows in ascending order: the values holding `row` and its
  // slot there. `row` must lie in the range of the last decode().
  struct Cursor {
    std::size_t page = 0;
  };
  std::pair<const ColumnValues*, std::uint32_t> at(Cursor& cursor, std::uint64_t row) const {
    while (row >= pages_[cursor.page].first_row + static_cast<std::uint64_t>(pages_[cursor.page].header.num_values)) {
      ++cursor.page;
    }
    const PageEntry& entry = pages_[cursor.page];
    return {&entry.decoded->values, entry.decoded->values.slots[static_cast<std::size_t>(row - entry.first_row)]};
  }

  // Frees the decoded pages that end at or before `row`.
  void release_before(std::uint64_t row);

  const CheckedChunk& chunk() const { return chunk_; }

  // Bytes held: the chunk's bytes, the decoded pages and dictionaries.
  std::size_t held_bytes() const;

 private:
  struct PageCursor;  // how far a page's values are read
  // A data page opened for decoding: every row's slot is known, the values
  // are read as far as rows have been asked for.
  struct DecodedPage {
    ColumnValues values;
    std::shared_ptr<const ColumnValues> dictionary;  // what byte values of a dictionary page point into
    std::uint64_t expanded_bytes = 0;
    std::shared_ptr<PageCursor> cursor;
  };
  struct PageEntry {
    std::size_t checked = 0;  // index among the chunk's checked pages
    PageHeader header;
    std::uint64_t first_row = 0;
    std::optional<std::size_t> dictionary;  // checked-page index of the dictionary page before it
    std::shared_ptr<DecodedPage> decoded;
  };

  ColumnChunkRows(CheckedChunk chunk, std::int64_t codec, ColumnShape shape);
  Result<Unit, Code> index_until(std::uint64_t end);
  Result<std::shared_ptr<const ColumnValues>, Code> dictionary(std::size_t checked, const LivenessCallback& liveness);
  Result<std::shared_ptr<DecodedPage>, Code> decode_page(const PageEntry& entry, const LivenessCallback& liveness);
  // Reads the values of the page's rows [0, rows).
  Result<Unit, Code> read_rows(DecodedPage& page, std::size_t rows);
  Result<std::unique_ptr<std::vector<std::uint8_t>>, Code> open_page(std::size_t checked, const PageHeader& header,
                                                                     const LivenessCallback& liveness,
                                                                     std::size_t& level_bytes,
                                                                     std::size_t& repetition_bytes);

  CheckedChunk chunk_;
  std::int64_t codec_;
  ColumnShape shape_;
  std::vector<PageEntry> pages_;  // data pages indexed so far, in file order
  std::size_t next_page_ = 0;     // first checked page not indexed yet
  std::uint64_t indexed_rows_ = 0;
  std::optional<std::size_t> last_dictionary_;  // checked-page index of the latest dictionary page indexed
  std::optional<std::size_t> dictionary_page_;  // which dictionary `dictionary_` holds
  std::shared_ptr<const ColumnValues> dictionary_;
};

}  // namespace corvane_zozi_lib::user_data::formats::parquet
