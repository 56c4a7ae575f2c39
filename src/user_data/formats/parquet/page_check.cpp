/*
 * Walks one column chunk page by page and returns its bytes together with the position of each
 * page in them. For each page the walk scans the header, charges the declared sizes and counts to
 * the shared budget, and only then reads and decompresses the body. One byte window grows as the
 * walk advances, and pages are recorded as offsets into it. Any failure abandons the whole chunk,
 * while the charges already made to the caller's budget stay.
 */
#include "user_data/formats/parquet/page_check.h"

#include <algorithm>
#include <limits>

#include "user_data/formats/parquet/codecs.h"
#include "user_data/formats/parquet/thrift_scan.h"

namespace corvane_zozi_lib::user_data::formats::parquet {

namespace {

const Code kInvalid = "data_invalid_parquet";
const Code kBudget = "data_format_budget";

// Adds with an overflow test first, so the sum cannot wrap past the limit. The limit is inclusive.
// A sum over it is still stored in total: 60 plus 10 against 64 leaves 70 and returns false, so a
// caller must stop on false.
bool add_checked(std::uint64_t& total, std::uint64_t amount, std::uint64_t limit) {
  if (total > std::numeric_limits<std::uint64_t>::max() - amount) return false;
  total += amount;
  return total <= limit;
}

}  // namespace

Result<CheckedChunk, Code> read_column_chunk(BudgetedReader& reader, const ChunkLocation& chunk, PageBudget& budget,
                                             WantedRows wanted) {
  if (chunk.external) return make_err(Code("data_parquet_external_chunk"));
  if (chunk.start < 0 || chunk.length < 0) return make_err(Code("data_read_failed"));
  const auto start = static_cast<std::uint64_t>(chunk.start);
  const auto length = static_cast<std::uint64_t>(chunk.length);
  // The chunk must lie after the first 4 bytes and before the last 8. In a file of 100 bytes,
  // start 4 with length 88 ends at 92 and passes, while length 89 fails. The earlier tests keep
  // the sum and the subtraction from wrapping.
  if (start < 4 || start > std::numeric_limits<std::uint64_t>::max() - length || reader.length() < 8 ||
      start + length > reader.length() - 8) {
    return make_err(kInvalid);
  }
  const std::uint64_t end = start + length;
  const LivenessCallback liveness = [&reader] { return reader.check_liveness(); };
  CheckedChunk checked;
  std::vector<std::uint8_t>& window = checked.bytes;  // the chunk's bytes [start, start + window.size())
  // Extends the window to `upto`, reading only bytes not read yet.
  auto reach = [&](std::uint64_t upto) -> Result<Unit, Code> {
    // The next unread offset follows from the window's size, so the window must only be appended
    // to. Appending can reallocate it, which makes spans taken earlier invalid.
    const std::uint64_t have = start + window.size();
    if (upto <= have) return Unit{};
    auto more = read_at(reader, have, upto - have);
    if (!more) return make_err(more.error());
    window.insert(window.end(), more->begin(), more->end());
    return Unit{};
  };
  const PageBudget before = budget;
  std::uint64_t position = start;
  std::uint64_t pages = 0;
  std::uint64_t rows = 0;  // rows of the data pages walked
  while (position < end) {
    if (auto live = reader.check_liveness(); !live) return make_err(live.error());
    if (++pages > kMaxPagesPerChunk) return make_err(kBudget);
    // The header's size is unknown before the scan, so up to kPageHeaderWindow bytes are fetched,
    // cut at the chunk's end. Surplus bytes belong to the body or later pages and stay in the
    // window for them.
    const std::uint64_t header_window = std::min<std::uint64_t>(end - position, kPageHeaderWindow);
    if (auto read = reach(position + header_window); !read) return make_err(read.error());
    const auto header_at = static_cast<std::size_t>(position - start);
    auto header = scan_thrift(std::span<const std::uint8_t>(window).subspan(header_at, header_window), true);
    if (!header) return make_err(header.error());
    const ThriftIntField* uncompressed_field = header->find({2});
    const ThriftIntField* compressed_field = header->find({3});
    if (uncompressed_field == nullptr || compressed_field == nullptr || uncompressed_field->value < 0 ||
        compressed_field->value < 0) {
      return make_err(kInvalid);
    }
    const std::int64_t uncompressed = uncompressed_field->value;
    const std::int64_t compressed = compressed_field->value;
    if (uncompressed > kMaxPageBytes || compressed > kMaxPageBytes) return make_err(kBudget);
    // The declared size is charged before any decompression, so a page over the budget costs no
    // decompression work.
    if (!add_checked(budget.decompressed_bytes, static_cast<std::uint64_t>(uncompressed), kMaxDecompressedBytes)) {
      return make_err(kBudget);
    }
    // Whichever of these counts the header carries is charged. Refusing negative ones here is what
    // lets the row count below be cast to unsigned.
    for (auto path : {std::initializer_list<std::int16_t>{5, 1}, {7, 1}, {8, 1}}) {
      const ThriftIntField* count = header->find(path);
      if (count == nullptr) continue;
      if (count->value < 0) return make_err(kInvalid);
      if (!add_checked(budget.values, static_cast<std::uint64_t>(count->value), kMaxPageValues)) {
        return make_err(kBudget);
      }
    }
    const std::uint64_t body_start = position + header->length;
    const std::uint64_t body_end = body_start + static_cast<std::uint64_t>(compressed);
    if (body_end > end) return make_err(kInvalid);
    if (auto read = reach(body_end); !read) return make_err(read.error());
    CheckedPage page{header_at, static_cast<std::size_t>(body_start - start), static_cast<std::size_t>(compressed),
                     nullptr};

    const ThriftIntField* type = header->find({1});
    if (type == nullptr) return make_err(kInvalid);
    std::int64_t levels = 0;
    std::int64_t codec = chunk.codec;
    if (type->value == 3) {
      const ThriftIntField* definition = header->find({8, 5});
      const ThriftIntField* repetition = header->find({8, 6});
      if (definition == nullptr || repetition == nullptr || definition->value < 0 || repetition->value < 0 ||
          definition->value > std::numeric_limits<std::int64_t>::max() - repetition->value) {
        return make_err(kInvalid);
      }
      // Levels sit uncompressed ahead of the values and count in both page sizes. With 120 bytes
      // compressed, 300 uncompressed and 20 of levels, 100 input bytes must yield 280.
      levels = definition->value + repetition->value;
      if (levels > compressed || levels > uncompressed) return make_err(kInvalid);
      const ThriftIntField* is_compressed = header->find({8, 7});
      if (is_compressed != nullptr && is_compressed->value == 0) codec = static_cast<std::int64_t>(Codec::uncompressed);
    }
    if (auto live = reader.check_liveness(); !live) return make_err(live.error());
    if (!codec_supported(codec)) return make_err(Code("data_parquet_codec_unsupported"));
    const auto input = std::span<const std::uint8_t>(window)
                           .subspan(page.body_at, page.body_length)
                           .subspan(static_cast<std::size_t>(levels));
    auto decompressed = decompress(codec, input, static_cast<std::size_t>(uncompressed - levels), liveness);
    if (!decompressed) return make_err(decompressed.error());
    bool keep = type->value == 2;
    if (type->value == 0 || type->value == 3) {
      const ThriftIntField* count = header->find({static_cast<std::int16_t>(type->value == 0 ? 5 : 8), 1});
      const std::uint64_t page_rows = count != nullptr ? static_cast<std::uint64_t>(count->value) : 0;
      // A data page is kept when its rows overlap the wanted range. For rows [150, 250) and pages
      // of 100 rows, the second and third are kept. The default empty range keeps no data page.
      keep = rows < wanted.end && rows + page_rows > wanted.first;
      rows += page_rows;
    }
    if (keep) page.decompressed = std::make_unique<std::vector<std::uint8_t>>(std::move(decompressed.value()));
    checked.pages.push_back(std::move(page));
    position = body_end;
  }
  // The budget may already hold charges from other chunks, so only the difference since the
  // snapshot belongs to this one.
  checked.decompressed_bytes = budget.decompressed_bytes - before.decompressed_bytes;
  checked.values = budget.values - before.values;
  return checked;
}

}  // namespace corvane_zozi_lib::user_data::formats::parquet
