/*
 * Turns the pages of one flat Parquet column chunk into typed values, a row range at a time. A
 * decode call first indexes page headers up to the wanted row, then opens each overlapping page
 * once (decompression, levels, slots) and reads its values only as far as the range needs.
 * Progress stays in a cursor on the decoded page, so later calls must carry on from it rather than
 * start again. Byte values are views, not copies: the buffers under them are kept with the page's
 * values or with its dictionary, and must live as long as the views.
 */
#include "user_data/formats/parquet/column_reader.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "user_data/formats/parquet/codecs.h"
#include "user_data/formats/parquet/page_check.h"

namespace corvane_zozi_lib::user_data::formats::parquet {

namespace {

// The code for structural errors; an exceeded budget and an unsupported codec are reported under
// codes of their own.
const Code kInvalid = "data_invalid_parquet";
using Bytes = std::span<const std::uint8_t>;

// These numbers are stored in page headers and fixed by the Parquet format, so they cannot be
// renumbered. An encoding not listed here ends in a default branch and is refused.
enum Encoding : std::int64_t {
  kPlain = 0,
  kPlainDictionary = 2,
  kRle = 3,
  kBitPacked = 4,
  kDeltaBinaryPacked = 5,
  kDeltaLengthByteArray = 6,
  kDeltaByteArray = 7,
  kRleDictionary = 8,
  kByteStreamSplit = 9,
};

// Copies instead of casting, so `p` may have any alignment. The caller must already have checked
// that 4 bytes are readable there.
std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Bits [bit, bit + width) of `data`, least significant bit first; width ≤ 64.
bool read_bits(Bytes data, std::uint64_t bit, int width, std::uint64_t& out) {
  // Width 0 stores no bits at all, so the value is 0 even when `bit` is already at the end of the
  // data.
  if (width == 0) {
    out = 0;
    return true;
  }
  // Both paths below rely on this bound; the bytewise loop has no check of its own.
  if (bit + static_cast<std::uint64_t>(width) > static_cast<std::uint64_t>(data.size()) * 8) return false;
  const std::size_t first = static_cast<std::size_t>(bit / 8);
  const int shift = static_cast<int>(bit % 8);
  // The fast path loads 8 bytes at once. With a shift of at most 7, a width up to 56 needs at most
  // 63 bits, so the value fits the word; wider values may touch a ninth byte and go through the
  // loop, as do values near the end of the data.
  if (width <= 56 && first + 8 <= data.size()) {
    std::uint64_t word;
    std::memcpy(&word, data.data() + first, 8);
    word >>= shift;
    out = width == 64 ? word : word & ((std::uint64_t{1} << width) - 1);
    return true;
  }
  std::uint64_t value = 0;
  int got = 0;
  std::size_t index = first;
  int skip = shift;
  // Collects the value from low bits to high, and only the first byte has bits to skip. For bit 6
  // and width 3, two bits come from the first byte and one from the second, placed at bit 2.
  while (got < width) {
    const std::uint64_t byte = data[index++] >> skip;
    const int take = std::min(8 - skip, width - got);
    value |= (byte & ((1u << take) - 1)) << got;
    got += take;
    skip = 0;
  }
  out = value;
  return true;
}

// LEB128: 7 bits per byte, lowest first, the high bit meaning that more follows. `position` moves
// past the bytes consumed, also on failure.
bool read_varint(Bytes data, std::size_t& position, std::uint64_t& out) {
  out = 0;
  for (int i = 0; i < 10; ++i) {
    if (position >= data.size()) return false;
    const std::uint8_t b = data[position++];
    // Nine bytes carry 63 bits, so the tenth has room for a single bit; a larger value would
    // overflow 64 bits.
    if (i == 9 && b > 1) return false;
    out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Maps 0, 1, 2, 3 to 0, -1, 1, -2: the lowest bit is the sign, and negating it gives a mask of all
// ones that flips the rest.
std::int64_t zigzag(std::uint64_t raw) {
  return static_cast<std::int64_t>(raw >> 1) ^ -static_cast<std::int64_t>(raw & 1);
}

// The RLE / bit-packing hybrid (without a length prefix); widths up to 32.
class HybridDecoder {
 public:
  // Keeps a view only, so the bytes must outlive the decoder.
  HybridDecoder(Bytes data, int width) : data_(data), width_(width) {}

  // Fills `out` with the next `count` values. Run state lives in the members, so a run cut off by
  // one call continues in the next, which lets a page be read in several steps. False means the
  // data ended or was malformed, and `out` may then be partly written.
  bool decode(std::uint32_t* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
      if (run_left_ == 0 && packed_left_ == 0) {
        // A header may announce an empty run, which leaves both counters at 0 and brings the loop
        // back here. Each header uses at least one byte, so this ends when the data does.
        if (!next_run()) return false;
        continue;
      }
      if (run_left_ > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(run_left_, count - done));
        std::fill(out + done, out + done + n, run_value_);
        run_left_ -= n;
        done += n;
      } else {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(packed_left_, count - done));
        for (std::size_t i = 0; i < n; ++i) {
          std::uint64_t value = 0;
          if (!read_bits(data_, packed_bit_, width_, value)) return false;
          packed_bit_ += static_cast<std::uint64_t>(width_);
          out[done + i] = static_cast<std::uint32_t>(value);
        }
        packed_left_ -= n;
        done += n;
      }
    }
    return true;
  }

 private:
  // Reads one run header. An even header is a repeated value, an odd one is groups of 8 packed
  // values: 10 means one value five times, 3 means a single group, which takes 3 bytes at width 3.
  // Called only when both counters are 0.
  bool next_run() {
    std::uint64_t header = 0;
    if (!read_varint(data_, position_, header)) return false;
    if (header & 1) {
      const std::uint64_t groups = header >> 1;
      // The cap keeps the products below far from overflow: 2^32 groups at width 32 are 2^37
      // bytes.
      if (groups > (std::uint64_t{1} << 32)) return false;
      packed_left_ = groups * 8;
      packed_bit_ = static_cast<std::uint64_t>(position_) * 8;
      // A final group may be cut short by the writer; each value's bits are checked.
      const std::uint64_t bytes = groups * static_cast<std::uint64_t>(width_);
      // Moves to the next header at once, while the packed values are read through `packed_bit_`.
      // The position is clamped to the end so that the size subtraction for a later run cannot
      // wrap.
      position_ = static_cast<std::size_t>(std::min<std::uint64_t>(position_ + bytes, data_.size()));
    } else {
      run_left_ = header >> 1;
      // A repeated value takes whole bytes: one for width 1, two for width 9, none for width 0.
      // Bits above the width are not masked off, so callers have to check the range of what they
      // get.
      const int value_bytes = (width_ + 7) / 8;
      if (data_.size() - position_ < static_cast<std::size_t>(value_bytes)) return false;
      std::uint32_t value = 0;
      for (int i = 0; i < value_bytes; ++i) value |= static_cast<std::uint32_t>(data_[position_ + i]) << (8 * i);
      position_ += static_cast<std::size_t>(value_bytes);
      run_value_ = value;
    }
    return true;
  }

  // At most one of `run_left_` and `packed_left_` is above 0 at a time. `position_` counts bytes
  // and points to the next header, `packed_bit_` counts bits from the start of the data.
  Bytes data_;
  int width_;
  std::size_t position_ = 0;
  std::uint64_t run_left_ = 0;
  std::uint32_t run_value_ = 0;
  std::uint64_t packed_left_ = 0;
  std::uint64_t packed_bit_ = 0;
};

// DELTA_BINARY_PACKED: appends its values to `out` (wrapping arithmetic) and
// returns the bytes it used. At most `max_count` values may be declared.
Result<std::size_t, Code> decode_delta(Bytes data, std::uint64_t max_count, std::vector<std::int64_t>& out) {
  std::size_t position = 0;
  std::uint64_t block_size = 0, miniblocks = 0, total = 0, first = 0;
  // The header gives the block size in values, the miniblocks per block, the total number of
  // values and the first value in zigzag form.
  if (!read_varint(data, position, block_size) || !read_varint(data, position, miniblocks) ||
      !read_varint(data, position, total) || !read_varint(data, position, first)) {
    return make_err(kInvalid);
  }
  // Miniblocks of a multiple of 32 values end on a whole byte at every width, which the byte count
  // further down relies on. The block limit bounds the arithmetic, and `max_count` bounds the
  // output before anything is appended.
  if (block_size == 0 || block_size % 128 != 0 || block_size > (1u << 20) || miniblocks == 0 ||
      block_size % miniblocks != 0 || (block_size / miniblocks) % 32 != 0 || total > max_count) {
    return make_err(kInvalid);
  }
  if (total == 0) return position;
  const std::uint64_t per_miniblock = block_size / miniblocks;
  // Sums are kept unsigned because unsigned overflow wraps, while signed overflow would be
  // undefined.
  std::uint64_t current = static_cast<std::uint64_t>(zigzag(first));
  out.push_back(static_cast<std::int64_t>(current));
  std::uint64_t remaining = total - 1;
  // Each block holds a minimum delta, one width byte per miniblock, then the packed bodies. The
  // first value belongs to the header, hence `total - 1`.
  while (remaining > 0) {
    std::uint64_t raw_min = 0;
    if (!read_varint(data, position, raw_min)) return make_err(kInvalid);
    const auto min_delta = static_cast<std::uint64_t>(zigzag(raw_min));
    if (data.size() - position < miniblocks) return make_err(kInvalid);
    const std::size_t widths_at = position;
    position += static_cast<std::size_t>(miniblocks);
    for (std::uint64_t m = 0; m < miniblocks && remaining > 0; ++m) {
      const int width = data[widths_at + m];
      if (width > 64) return make_err(kInvalid);
      const std::uint64_t count = std::min(per_miniblock, remaining);
      const Bytes body = data.subspan(position);
      for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t delta = 0;
        if (!read_bits(body, i * static_cast<std::uint64_t>(width), width, delta)) return make_err(kInvalid);
        // Stored deltas are offsets from the block's minimum. After 7 with a minimum of -2, packed
        // 0 and 3 give 5 and then 6.
        current += min_delta + delta;
        out.push_back(static_cast<std::int64_t>(current));
      }
      remaining -= count;
      // The last miniblock is padded to full size, so the position moves by the full size even if
      // fewer values were taken; otherwise data stored after this stream would be read from the
      // wrong place. The clamp allows for padding that is absent.
      const std::uint64_t body_bytes = per_miniblock * static_cast<std::uint64_t>(width) / 8;
      position = static_cast<std::size_t>(std::min<std::uint64_t>(position + body_bytes, data.size()));
    }
  }
  return position;
}

// Bytes per value in PLAIN form. Booleans and byte arrays have no fixed width and give 0, and so
// does a fixed-length type of length 0, so callers test for 0 before dividing.
std::size_t fixed_width(const ColumnShape& shape) {
  switch (shape.type) {
    case PhysicalType::int32:
    case PhysicalType::float32:
      return 4;
    case PhysicalType::int64:
    case PhysicalType::float64:
      return 8;
    case PhysicalType::int96:
      return 12;
    case PhysicalType::fixed_len_byte_array:
      return static_cast<std::size_t>(shape.type_length);
    default:
      return 0;
  }
}

// Appends one fixed-width little-endian value read from `p`.
void append_fixed(const ColumnShape& shape, const std::uint8_t* p, ColumnValues& out) {
  switch (shape.type) {
    case PhysicalType::int32:
      // Goes through a signed 32-bit type so that negative values are sign-extended into the
      // 64-bit column.
      out.integers.push_back(static_cast<std::int32_t>(load_u32(p)));
      break;
    case PhysicalType::int64: {
      std::int64_t v;
      std::memcpy(&v, p, 8);
      out.integers.push_back(v);
      break;
    }
    case PhysicalType::float32: {
      float v;
      std::memcpy(&v, p, 4);
      out.reals.push_back(static_cast<double>(v));
      break;
    }
    case PhysicalType::float64: {
      double v;
      std::memcpy(&v, p, 8);
      out.reals.push_back(v);
      break;
    }
    default:
      // Fixed-length and int96 values become views of `p`, so the memory behind `p` has to be kept
      // with the values.
      out.bytes.emplace_back(reinterpret_cast<const char*>(p), fixed_width(shape));
  }
}

// Appends `count` PLAIN values; `data` lives in a buffer the column keeps.
Result<Unit, Code> decode_plain(const ColumnShape& shape, Bytes data, std::size_t count, ColumnValues& out) {
  if (shape.type == PhysicalType::boolean) {
    // Booleans are packed eight to a byte, lowest bit first, so value 10 is bit 2 of byte 1.
    if (count > data.size() * 8) return make_err(kInvalid);
    for (std::size_t i = 0; i < count; ++i) out.integers.push_back((data[i / 8] >> (i % 8)) & 1);
    return Unit{};
  }
  if (shape.type == PhysicalType::byte_array) {
    std::size_t position = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // `position` never passes the end, so the subtraction cannot wrap, and comparing against
      // what is left avoids adding an untested length.
      if (data.size() - position < 4) return make_err(kInvalid);
      const std::uint32_t length = load_u32(data.data() + position);
      position += 4;
      if (length > data.size() - position) return make_err(kInvalid);
      out.bytes.emplace_back(reinterpret_cast<const char*>(data.data() + position), length);
      position += length;
    }
    return Unit{};
  }
  const std::size_t width = fixed_width(shape);
  // Dividing instead of multiplying keeps a huge `count` from overflowing the check.
  if (width != 0 && count > data.size() / width) return make_err(kInvalid);
  for (std::size_t i = 0; i < count; ++i) append_fixed(shape, data.data() + i * width, out);
  return Unit{};
}

// The page stores the first byte of every value, then every second byte, and so on. With 2 values
// of width 4, value 1 is at bytes 1, 3, 5 and 7. The stride is the count, so `count` has to be the
// number of values in the whole page, not a part of it.
Result<Unit, Code> decode_byte_stream_split(const ColumnShape& shape, Bytes data, std::size_t count, ColumnValues& out,
                                            std::vector<std::unique_ptr<std::vector<std::uint8_t>>>& keep) {
  const std::size_t width = fixed_width(shape);
  if (width == 0 || shape.type == PhysicalType::int96 || count > data.size() / width) return make_err(kInvalid);
  auto joined = std::make_unique<std::vector<std::uint8_t>>(count * width);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t b = 0; b < width; ++b) (*joined)[i * width + b] = data[b * count + i];
  }
  for (std::size_t i = 0; i < count; ++i) append_fixed(shape, joined->data() + i * width, out);
  // Fixed-length values are views into the joined bytes. Moving the owning pointer leaves those
  // bytes where they are, so the views stay valid.
  keep.push_back(std::move(joined));
  return Unit{};
}

// Lengths of DELTA_LENGTH_BYTE_ARRAY followed by their bytes; the views point into `data`.
Result<std::size_t, Code> decode_delta_length(Bytes data, std::size_t count, std::vector<std::string_view>& views) {
  std::vector<std::int64_t> lengths;
  auto used = decode_delta(data, count, lengths);
  if (!used) return make_err(used.error());
  // The stream may declare fewer values than the page, which decode_delta accepts; each value
  // needs its length here.
  if (lengths.size() != count) return make_err(kInvalid);
  std::size_t position = used.value();
  for (std::int64_t length : lengths) {
    if (length < 0 || static_cast<std::uint64_t>(length) > data.size() - position) return make_err(kInvalid);
    views.emplace_back(reinterpret_cast<const char*>(data.data() + position), static_cast<std::size_t>(length));
    position += static_cast<std::size_t>(length);
  }
  return position;
}

// `fixed_length`: the type_length every value of a FIXED_LEN_BYTE_ARRAY
// column must have; the rebuilt values can have any length, so each is
// measured before anything is kept.
Result<Unit, Code> decode_delta_byte_array(Bytes data, std::size_t count, std::optional<std::size_t> fixed_length,
                                           ColumnValues& out, std::uint64_t& expanded_bytes) {
  // The page holds two streams in a row: the prefix lengths, then the suffixes as a
  // DELTA_LENGTH_BYTE_ARRAY. The bytes used by the first tell where the second starts.
  std::vector<std::int64_t> prefixes;
  auto used = decode_delta(data, count, prefixes);
  if (!used) return make_err(used.error());
  if (prefixes.size() != count) return make_err(kInvalid);
  std::vector<std::string_view> suffixes;
  auto suffix_used = decode_delta_length(data.subspan(used.value()), count, suffixes);
  if (!suffix_used) return make_err(suffix_used.error());
  // Each value is a prefix of the previous one followed by its suffix; the
  // total is measured first so a hostile page cannot make it explode.
  std::uint64_t total = expanded_bytes;
  // Starts at 0, so the first value cannot have a prefix. Prefixes 0 and 3 with suffixes "abc" and
  // "de" give lengths 3 and 5, 8 bytes in total. The check against `previous` also keeps the copy
  // below inside the value before.
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (prefixes[i] < 0 || static_cast<std::uint64_t>(prefixes[i]) > previous) return make_err(kInvalid);
    previous = static_cast<std::uint64_t>(prefixes[i]) + suffixes[i].size();
    if (fixed_length && previous != *fixed_length) return make_err(kInvalid);
    total += previous;
    if (total > kMaxDecompressedBytes) return make_err(Code("data_format_budget"));
  }
  // Allocated once at its final size: `last` and the stored views point into it, and growth would
  // leave them dangling.
  auto buffer = std::make_unique<std::vector<std::uint8_t>>(static_cast<std::size_t>(total - expanded_bytes));
  expanded_bytes = total;
  std::size_t position = 0;
  std::string_view last;
  for (std::size_t i = 0; i < count; ++i) {
    auto* start = buffer->data() + position;
    // The emptiness tests avoid passing a null pointer to memcpy, which is undefined even for 0
    // bytes.
    if (prefixes[i] > 0) std::memcpy(start, last.data(), static_cast<std::size_t>(prefixes[i]));
    if (!suffixes[i].empty()) std::memcpy(start + prefixes[i], suffixes[i].data(), suffixes[i].size());
    const std::size_t length = static_cast<std::size_t>(prefixes[i]) + suffixes[i].size();
    last = std::string_view(reinterpret_cast<const char*>(start), length);
    out.bytes.push_back(last);
    position += length;
  }
  out.buffers.push_back(std::move(buffer));
  return Unit{};
}

// Decodes `count` values in one go and appends them to `out`. read_rows uses it for the delta and
// byte stream split encodings, whose values it does not take in steps.
Result<Unit, Code> decode_values(const ColumnShape& shape, std::int64_t encoding, Bytes data, std::size_t count,
                                 const ColumnValues* dictionary, ColumnValues& out, std::uint64_t& expanded_bytes) {
  switch (encoding) {
    case kPlain:
      return decode_plain(shape, data, count, out);
    case kPlainDictionary:
    case kRleDictionary: {
      if (dictionary == nullptr) return make_err(kInvalid);
      if (count == 0) return Unit{};
      if (data.empty() || data[0] > 32) return make_err(kInvalid);
      std::vector<std::uint32_t> indices(count);
      HybridDecoder decoder(data.subspan(1), data[0]);
      if (!decoder.decode(indices.data(), count)) return make_err(kInvalid);
      const bool by_bytes = !dictionary->bytes.empty() || shape.type == PhysicalType::byte_array ||
                            shape.type == PhysicalType::fixed_len_byte_array;
      const std::size_t size = by_bytes                     ? dictionary->bytes.size()
                               : !dictionary->reals.empty() ? dictionary->reals.size()
                                                            : dictionary->integers.size();
      for (std::uint32_t index : indices) {
        if (index >= size) return make_err(kInvalid);
        if (by_bytes) {
          out.bytes.push_back(dictionary->bytes[index]);
        } else if (shape.type == PhysicalType::float32 || shape.type == PhysicalType::float64) {
          out.reals.push_back(dictionary->reals[index]);
        } else {
          out.integers.push_back(dictionary->integers[index]);
        }
      }
      return Unit{};
    }
    case kRle: {
      if (shape.type != PhysicalType::boolean || data.size() < 4) return make_err(kInvalid);
      const std::uint32_t length = load_u32(data.data());
      if (length > data.size() - 4) return make_err(kInvalid);
      std::vector<std::uint32_t> bits(count);
      HybridDecoder decoder(data.subspan(4, length), 1);
      if (!decoder.decode(bits.data(), count)) return make_err(kInvalid);
      for (auto bit : bits) out.integers.push_back(bit);
      return Unit{};
    }
    case kDeltaBinaryPacked: {
      if (shape.type != PhysicalType::int32 && shape.type != PhysicalType::int64) return make_err(kInvalid);
      const std::size_t before = out.integers.size();
      auto used = decode_delta(data, count, out.integers);
      if (!used) return make_err(used.error());
      if (out.integers.size() - before != count) return make_err(kInvalid);
      if (shape.type == PhysicalType::int32) {
        for (std::size_t i = before; i < out.integers.size(); ++i) {
          // Deltas are summed in 64 bits but an int32 column wraps at 32, so only the low half
          // counts: 2147483647 plus 1 is held as 2147483648 and becomes -2147483648.
          out.integers[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(out.integers[i]));
        }
      }
      return Unit{};
    }
    case kDeltaLengthByteArray: {
      if (shape.type != PhysicalType::byte_array) return make_err(kInvalid);
      auto used = decode_delta_length(data, count, out.bytes);
      if (!used) return make_err(used.error());
      return Unit{};
    }
    case kDeltaByteArray:
      if (shape.type != PhysicalType::byte_array && shape.type != PhysicalType::fixed_len_byte_array) {
        return make_err(kInvalid);
      }
      return decode_delta_byte_array(
          data, count,
          shape.type == PhysicalType::fixed_len_byte_array ? std::optional(fixed_width(shape)) : std::nullopt, out,
          expanded_bytes);
    case kByteStreamSplit:
      return decode_byte_stream_split(shape, data, count, out, out.buffers);
    default:
      return make_err(kInvalid);
  }
}

// Definition levels of a page as 0/1 flags; `count` levels.
bool decode_levels(Bytes data, std::int64_t encoding, std::size_t count, std::vector<std::uint32_t>& levels) {
  levels.resize(count);
  if (encoding == kBitPacked) {
    // The old encoding packs from the most significant bit.
    if (count > data.size() * 8) return false;
    for (std::size_t i = 0; i < count; ++i) levels[i] = (data[i / 8] >> (7 - i % 8)) & 1;
    return true;
  }
  HybridDecoder decoder(data, 1);
  return decoder.decode(levels.data(), count);
}

// Counts capacities rather than sizes, since that is the memory actually reserved.
std::size_t values_bytes(const ColumnValues& values) {
  std::size_t held = values.slots.capacity() * sizeof(std::uint32_t) +
                     values.integers.capacity() * sizeof(std::int64_t) + values.reals.capacity() * sizeof(double) +
                     values.bytes.capacity() * sizeof(std::string_view);
  for (const auto& buffer : values.buffers) held += buffer->capacity();
  return held;
}

// Decodes a page's header again from the chunk bytes and requires its lengths to match the
// positions recorded in `page`, so that header and body describe the same page. A negative
// compressed size turns into a huge number in the cast and fails to match.
Result<PageHeader, Code> page_header(const CheckedChunk& chunk, const CheckedPage& page) {
  const Bytes all(chunk.bytes);
  auto header =
      decode_page_header(all.subspan(page.header_at, std::min(all.size() - page.header_at, kPageHeaderWindow)));
  if (!header) return make_err(header.error());
  if (page.header_at + header->header_length != page.body_at ||
      static_cast<std::uint64_t>(header->compressed_size) != page.body_length) {
    return make_err(kInvalid);
  }
  return header;
}

}  // namespace

Result<ColumnChunkRows, Code> ColumnChunkRows::create(CheckedChunk chunk, std::int64_t codec, const SchemaNode& leaf) {
  // A node without a physical type holds no values, and int96 columns are not read here.
  if (!leaf.type || *leaf.type == PhysicalType::int96) return make_err(kInvalid);
  // A missing length becomes -1, which the next check refuses for fixed-length columns; for other
  // types it is not looked at.
  const ColumnShape shape{*leaf.type, leaf.type_length.value_or(-1), leaf.repetition == Repetition::optional};
  if (shape.type == PhysicalType::fixed_len_byte_array &&
      (shape.type_length < 0 || shape.type_length > kMaxPageBytes)) {
    return make_err(kInvalid);
  }
  return ColumnChunkRows(std::move(chunk), codec, shape);
}

// The checks every page goes through before its values are read: version 2
// level lengths and the codec; then its bytes decompressed into the declared
// size, or taken from the page walk that already did so. `level_bytes` and
// `repetition_bytes` are the version 2 levels stored ahead of the values.
Result<std::unique_ptr<std::vector<std::uint8_t>>, Code> ColumnChunkRows::open_page(std::size_t checked,
                                                                                    const PageHeader& header,
                                                                                    const LivenessCallback& liveness,
                                                                                    std::size_t& level_bytes,
                                                                                    std::size_t& repetition_bytes) {
  // Not const, because a buffer left by the page walk is moved out of it below.
  CheckedPage& page = chunk_.pages[checked];
  const Bytes body = Bytes(chunk_.bytes).subspan(page.body_at, page.body_length);
  if (liveness) {
    if (auto live = liveness(); !live) return make_err(live.error());
  }
  level_bytes = 0;
  repetition_bytes = 0;
  std::int64_t codec = codec_;
  // Type 3 is a version 2 data page. Its levels lie uncompressed before the values yet count in
  // both declared sizes: with 20 level bytes and a declared size of 1000, the rest must decompress
  // to 980.
  if (header.type == 3) {
    if (header.definition_levels_length < 0 || header.repetition_levels_length < 0) return make_err(kInvalid);
    // Repetition levels come first; a flat column's are all 0 and skipped.
    repetition_bytes = static_cast<std::size_t>(header.repetition_levels_length);
    level_bytes = repetition_bytes + static_cast<std::size_t>(header.definition_levels_length);
    if (level_bytes > body.size() || static_cast<std::uint64_t>(header.uncompressed_size) < level_bytes) {
      return make_err(kInvalid);
    }
    if (!header.is_compressed) codec = static_cast<std::int64_t>(Codec::uncompressed);
  }
  if (!codec_supported(codec)) return make_err(Code("data_parquet_codec_unsupported"));
  // The buffer is handed over once. If the page is released and decoded again, it is decompressed
  // from the chunk bytes.
  if (page.decompressed) return std::move(page.decompressed);
  auto decoded = decompress(codec, body.subspan(level_bytes),
                            static_cast<std::size_t>(header.uncompressed_size) - level_bytes, liveness);
  if (!decoded) return make_err(decoded.error());
  return std::make_unique<std::vector<std::uint8_t>>(std::move(decoded.value()));
}

ColumnChunkRows::ColumnChunkRows(CheckedChunk chunk, std::int64_t codec, ColumnShape shape)
    : chunk_(std::move(chunk)), codec_(codec), shape_(shape) {}

// Reads headers only as far as row `end` needs and resumes at `next_page_` on the next call. One
// level per row is stored in a flat column, so a page's value count, nulls included, is its row
// count.
Result<Unit, Code> ColumnChunkRows::index_until(std::uint64_t end) {
  while (indexed_rows_ < end && next_page_ < chunk_.pages.size()) {
    const std::size_t checked = next_page_++;
    auto header = page_header(chunk_, chunk_.pages[checked]);
    if (!header) return make_err(header.error());
    if (header->type == 2) {
      // Remembered for the data pages that follow, each of which records the dictionary in force
      // at its place in the chunk.
      last_dictionary_ = checked;
      continue;
    }
    if (header->type != 0 && header->type != 3) continue;  // index and unknown pages
    if (header->num_values < 0) return make_err(kInvalid);
    pages_.push_back(PageEntry{checked, header.value(), indexed_rows_, last_dictionary_, nullptr});
    indexed_rows_ += static_cast<std::uint64_t>(header->num_values);
  }
  return Unit{};
}

Result<std::shared_ptr<const ColumnValues>, Code> ColumnChunkRows::dictionary(std::size_t checked,
                                                                              const LivenessCallback& liveness) {
  // Only the latest dictionary is cached. Decoded pages share ownership of theirs, so replacing it
  // here does not pull the bytes from under their views.
  if (dictionary_page_ == checked) return dictionary_;
  const CheckedPage& page = chunk_.pages[checked];
  auto header = page_header(chunk_, page);
  if (!header) return make_err(header.error());
  std::size_t level_bytes = 0, repetition_bytes = 0;
  auto buffer = open_page(checked, *header, liveness, level_bytes, repetition_bytes);
  if (!buffer) return make_err(buffer.error());
  // Both labels mean plain values when they appear on a dictionary page.
  if (header->num_values < 0 || (header->encoding != kPlain && header->encoding != kPlainDictionary)) {
    return make_err(kInvalid);
  }
  auto values = std::make_shared<ColumnValues>();
  if (auto plain = decode_plain(shape_, Bytes(**buffer), static_cast<std::size_t>(header->num_values), *values);
      !plain) {
    return make_err(plain.error());
  }
  // The byte values are views into this buffer, so it moves in with them. The cache fields are set
  // only after this point, so a failed page is never cached.
  values->buffers.push_back(std::move(buffer.value()));
  dictionary_page_ = checked;
  dictionary_ = std::move(values);
  return dictionary_;
}

// How far a decoded page has been read. Rows include nulls and values do not, so the two counts
// drift apart in optional columns.
struct ColumnChunkRows::PageCursor {
  Bytes values;  // the page's encoded values
  std::int64_t encoding = 0;
  std::size_t present = 0;  // values the page holds
  std::size_t read_rows = 0;
  std::size_t read_values = 0;
  bool read_whole = false;              // an encoding read all at once has been read
  std::size_t position = 0;             // PLAIN byte arrays: where the next value starts
  std::optional<HybridDecoder> hybrid;  // dictionary indices or RLE booleans, once started
};

// Opens a page without reading its values: decompresses it, loads its dictionary, turns the levels
// into slots and checks that the encoding suits the column type. read_rows relies on these checks.
Result<std::shared_ptr<ColumnChunkRows::DecodedPage>, Code> ColumnChunkRows::decode_page(
    const PageEntry& entry, const LivenessCallback& liveness) {
  const CheckedPage& checked = chunk_.pages[entry.checked];
  const PageHeader& header = entry.header;
  const Bytes body = Bytes(chunk_.bytes).subspan(checked.body_at, checked.body_length);
  std::size_t level_bytes = 0, repetition_bytes = 0;
  auto buffer = open_page(entry.checked, header, liveness, level_bytes, repetition_bytes);
  if (!buffer) return make_err(buffer.error());
  auto page = std::make_shared<DecodedPage>();
  if (entry.dictionary) {
    auto found = dictionary(*entry.dictionary, liveness);
    if (!found) return make_err(found.error());
    page->dictionary = std::move(found.value());
  }
  ColumnValues& out = page->values;
  const auto count = static_cast<std::size_t>(header.num_values);
  // Has to come before the levels and slots are sized from `count`.
  if (count > kMaxPageValues) return make_err(Code("data_format_budget"));
  Bytes values = Bytes(**buffer);
  std::vector<std::uint32_t> levels;
  std::size_t present = count;
  if (shape_.optional) {
    // Version 2 levels are taken from the raw body and their length comes from the header. In
    // version 1 they lie at the front of the decompressed bytes, and `values` is moved past them.
    if (header.type == 3) {
      if (!decode_levels(body.subspan(repetition_bytes, level_bytes - repetition_bytes), kRle, count, levels)) {
        return make_err(kInvalid);
      }
    } else if (header.definition_level_encoding == kBitPacked) {
      // Bit-packed levels have no length prefix; their size follows from the count, so 10 levels
      // take 2 bytes.
      const std::size_t used = (count + 7) / 8;
      if (used > values.size() || !decode_levels(values.first(used), kBitPacked, count, levels)) {
        return make_err(kInvalid);
      }
      values = values.subspan(used);
    } else {
      if (values.size() < 4) return make_err(kInvalid);
      const std::uint32_t length = load_u32(values.data());
      if (length > values.size() - 4 || !decode_levels(values.subspan(4, length), kRle, count, levels)) {
        return make_err(kInvalid);
      }
      values = values.subspan(4 + length);
    }
    present = static_cast<std::size_t>(std::count(levels.begin(), levels.end(), 1u));
    // A repeated run stores its value in a whole byte, so a level above 1 can come through even at
    // width 1.
    if (std::any_of(levels.begin(), levels.end(), [](std::uint32_t level) { return level > 1; })) {
      return make_err(kInvalid);
    }
  } else if (header.type == 3 && level_bytes != repetition_bytes) {
    return make_err(kInvalid);
  }
  // What the encoding needs whatever rows are read.
  switch (header.encoding) {
    case kPlain:
    case kByteStreamSplit:
      break;
    case kPlainDictionary:
    case kRleDictionary:
      if (page->dictionary == nullptr) return make_err(kInvalid);
      break;
    case kRle:
      // read_rows reads this length prefix again and slices by it without a check, so it must be
      // checked here.
      if (shape_.type != PhysicalType::boolean || values.size() < 4 || load_u32(values.data()) > values.size() - 4) {
        return make_err(kInvalid);
      }
      break;
    case kDeltaBinaryPacked:
      if (shape_.type != PhysicalType::int32 && shape_.type != PhysicalType::int64) return make_err(kInvalid);
      break;
    case kDeltaLengthByteArray:
      if (shape_.type != PhysicalType::byte_array) return make_err(kInvalid);
      break;
    case kDeltaByteArray:
      if (shape_.type != PhysicalType::byte_array && shape_.type != PhysicalType::fixed_len_byte_array) {
        return make_err(kInvalid);
      }
      break;
    default:
      return make_err(kInvalid);
  }
  out.slots.resize(count);
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // A slot is the index of the row's value among the values present: levels 1, 0, 1 give 0,
    // kNullSlot, 1. Required columns have no levels, and the order of the test keeps the empty
    // vector from being indexed.
    out.slots[i] = !shape_.optional || levels[i] == 1 ? next++ : kNullSlot;
  }
  page->cursor = std::make_shared<PageCursor>();
  page->cursor->values = values;
  page->cursor->encoding = header.encoding;
  page->cursor->present = present;
  // The cursor, and later the byte values, point into this buffer; moving its owner does not move
  // the bytes.
  out.buffers.push_back(std::move(buffer.value()));
  return page;
}

// Extends the page's values to cover its first `rows` rows. The count starts at the page, not at
// the last call, so asking for no more than before does nothing. `rows` must not exceed the page's
// row count, as slots are indexed by it.
Result<Unit, Code> ColumnChunkRows::read_rows(DecodedPage& page, std::size_t rows) {
  PageCursor& cursor = *page.cursor;
  if (rows <= cursor.read_rows) return Unit{};
  std::size_t wanted = cursor.read_values;
  // Only rows that are not null have a stored value. With slots 0, null, 1, 2 and two rows already
  // read, four rows raise `wanted` from 1 to 3.
  for (std::size_t i = cursor.read_rows; i < rows; ++i) wanted += page.values.slots[i] != kNullSlot ? 1 : 0;
  const std::size_t first = cursor.read_values;
  const std::size_t n = wanted - first;
  ColumnValues& out = page.values;
  const Bytes data = cursor.values;
  // If the new rows are all null, the encoded data is not touched, and it may well be empty.
  if (n > 0) {
    switch (cursor.encoding) {
      case kPlain:
        if (shape_.type == PhysicalType::boolean) {
          if (wanted > data.size() * 8) return make_err(kInvalid);
          for (std::size_t i = first; i < wanted; ++i) out.integers.push_back((data[i / 8] >> (i % 8)) & 1);
        } else if (shape_.type == PhysicalType::byte_array) {
          for (std::size_t i = first; i < wanted; ++i) {
            // Lengths are interleaved with the bytes, so there is no way to jump to a value;
            // `position` holds the place between calls.
            if (data.size() - cursor.position < 4) return make_err(kInvalid);
            const std::uint32_t length = load_u32(data.data() + cursor.position);
            cursor.position += 4;
            if (length > data.size() - cursor.position) return make_err(kInvalid);
            out.bytes.emplace_back(reinterpret_cast<const char*>(data.data() + cursor.position), length);
            cursor.position += length;
          }
        } else {
          const std::size_t width = fixed_width(shape_);
          if (width != 0 && wanted > data.size() / width) return make_err(kInvalid);
          for (std::size_t i = first; i < wanted; ++i) append_fixed(shape_, data.data() + i * width, out);
        }
        break;
      case kPlainDictionary:
      case kRleDictionary: {
        // The first byte is the bit width of the indices and is read once. After that the decoder
        // keeps its place, possibly in the middle of a run.
        if (!cursor.hybrid) {
          if (data.empty() || data[0] > 32) return make_err(kInvalid);
          cursor.hybrid.emplace(data.subspan(1), data[0]);
        }
        std::vector<std::uint32_t> indices(n);
        if (!cursor.hybrid->decode(indices.data(), n)) return make_err(kInvalid);
        const ColumnValues& dictionary = *page.dictionary;
        const bool by_bytes = !dictionary.bytes.empty() || shape_.type == PhysicalType::byte_array ||
                              shape_.type == PhysicalType::fixed_len_byte_array;
        const bool by_reals = shape_.type == PhysicalType::float32 || shape_.type == PhysicalType::float64;
        const std::size_t size = by_bytes                    ? dictionary.bytes.size()
                                 : !dictionary.reals.empty() ? dictionary.reals.size()
                                                             : dictionary.integers.size();
        for (std::uint32_t index : indices) {
          // Indices come from the file and can exceed the dictionary whatever their width, so each
          // is checked before use.
          if (index >= size) return make_err(kInvalid);
          if (by_bytes) {
            out.bytes.push_back(dictionary.bytes[index]);
          } else if (by_reals) {
            out.reals.push_back(dictionary.reals[index]);
          } else {
            out.integers.push_back(dictionary.integers[index]);
          }
        }
        break;
      }
      case kRle: {
        if (!cursor.hybrid) cursor.hybrid.emplace(data.subspan(4, load_u32(data.data())), 1);
        std::vector<std::uint32_t> bits(n);
        if (!cursor.hybrid->decode(bits.data(), n)) return make_err(kInvalid);
        for (auto bit : bits) out.integers.push_back(bit);
        break;
      }
      default:
        // The delta and byte stream split encodings are decoded for the whole page at the first
        // need, so `present` is passed and not `n`. Slots still fit, because they count from the
        // page's first value.
        if (!cursor.read_whole) {
          if (auto whole = decode_values(shape_, cursor.encoding, data, cursor.present, page.dictionary.get(), out,
                                         page.expanded_bytes);
              !whole) {
            return make_err(whole.error());
          }
          cursor.read_whole = true;
        }
    }
  }
  cursor.read_rows = rows;
  cursor.read_values = wanted;
  return Unit{};
}

// Makes rows [first, end) of the chunk available in the decoded pages. A range that reaches past
// the chunk's last row is invalid.
Result<Unit, Code> ColumnChunkRows::decode(std::uint64_t first, std::uint64_t end, const LivenessCallback& liveness,
                                           std::uint64_t& expanded_bytes) {
  // Has to run before the search: indexing appends to `pages_`, which can move the entries and
  // invalidate iterators.
  if (auto indexed = index_until(end); !indexed) return make_err(indexed.error());
  if (indexed_rows_ < end) return make_err(kInvalid);
  // The first page that ends after `first`; the pages before it are passed unseen.
  auto page = std::upper_bound(pages_.begin(), pages_.end(), first, [](std::uint64_t row, const PageEntry& entry) {
    return row < entry.first_row + static_cast<std::uint64_t>(entry.header.num_values);
  });
  for (; page != pages_.end() && page->first_row < end; ++page) {
    if (!page->decoded) {
      auto decoded = decode_page(*page, liveness);
      if (!decoded) return make_err(decoded.error());
      page->decoded = std::move(decoded.value());
    }
    const std::uint64_t page_end = page->first_row + static_cast<std::uint64_t>(page->header.num_values);
    // The row count is relative to the page and starts at its first row, even if `first` lies
    // further in, as the values are read in order. In the example, an `end` of 150 asks the second
    // page for 50 rows.
    if (auto read = read_rows(*page->decoded, static_cast<std::size_t>(std::min(end, page_end) - page->first_row));
        !read) {
      return make_err(read.error());
    }
    expanded_bytes += page->decoded->expanded_bytes;
    if (expanded_bytes > kMaxDecompressedBytes) return make_err(Code("data_format_budget"));
  }
  return Unit{};
}

// Drops the decoded values of pages that end at or before `row`. Their index entries stay, so such
// a page can be decoded again. Entries are in row order, so the first page reaching past `row`
// ends the loop.
void ColumnChunkRows::release_before(std::uint64_t row) {
  for (PageEntry& entry : pages_) {
    if (entry.first_row + static_cast<std::uint64_t>(entry.header.num_values) > row) break;
    entry.decoded.reset();
  }
}

std::size_t ColumnChunkRows::held_bytes() const {
  std::size_t held = chunk_.bytes.capacity() + pages_.capacity() * sizeof(PageEntry);
  for (const CheckedPage& page : chunk_.pages) {
    // A buffer from the page walk counts here until the page is opened; from then on it belongs to
    // the decoded values and is counted with them, not twice.
    if (page.decompressed) held += page.decompressed->capacity();
  }
  for (const PageEntry& entry : pages_) {
    if (entry.decoded) held += values_bytes(entry.decoded->values);
  }
  if (dictionary_) held += values_bytes(*dictionary_);
  return held;
}

}  // namespace corvane_zozi_lib::user_data::formats::parquet
