// A test-only Parquet writer ("forger"): builds valid files with any codec,
// page version and encoding, and hostile files by overriding what a page or
// footer declares. Encoders here are written from the format description and
// are independent of the reader's decoders.
#pragma once

#include <brotli/encode.h>
#include <lz4.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace corvane_zozi_lib::user_data::formats::forge {

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
inline void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// Maps small magnitudes of either sign to small numbers: 0, -1, 1, -2 become 0, 1, 2, 3. The left
// shift is done unsigned because a signed one could overflow.
inline std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// Thrift compact-protocol writer.
class Thrift {
 public:
  // Each open struct has its own last field id, starting at 0. A begin() must come before any
  // field, since header() reads the top of that stack, and each needs a matching end().
  Thrift& begin() {
    last_.push_back(0);
    return *this;
  }
  Thrift& end() {
    // The zero byte is the stop marker. Popping restores the outer struct's last id, so its next
    // field delta is right.
    out.push_back(0);
    last_.pop_back();
    return *this;
  }
  // A step of 1 to 15 from the previous id shares a byte with the type: id 4 after id 1 with type
  // 5 gives 0x35. A larger or backward step writes the type alone, then the id in zigzag form.
  Thrift& header(int id, int type) {
    const int delta = id - last_.back();
    if (delta > 0 && delta <= 15) {
      out.push_back(static_cast<char>((delta << 4) | type));
    } else {
      out.push_back(static_cast<char>(type));
      put_varint(out, zigzag(id));
    }
    last_.back() = id;
    return *this;
  }
  // Takes 64 bits, so a test can declare a number that does not fit the field's 32-bit type.
  Thrift& i32(int id, std::int64_t v) {
    header(id, 5);
    put_varint(out, zigzag(v));
    return *this;
  }
  Thrift& i64(int id, std::int64_t v) {
    header(id, 6);
    put_varint(out, zigzag(v));
    return *this;
  }
  // The value is carried by the type itself, 1 for true and 2 for false, so no byte follows the
  // header.
  Thrift& boolean(int id, bool v) { return header(id, v ? 1 : 2); }
  Thrift& binary(int id, std::string_view v) {
    header(id, 8);
    put_varint(out, v.size());
    out.append(v);
    return *this;
  }
  // Leaves the nested struct open; the caller closes it with end().
  Thrift& struct_field(int id) { return header(id, 12).begin(); }
  // Writes only the header. The caller must append the elements itself, and nothing checks that
  // their number matches count.
  Thrift& list_field(int id, int element_type, std::uint64_t count) {
    header(id, 9);
    list_header(element_type, count);
    return *this;
  }
  void list_header(int element_type, std::uint64_t count) {
    // A count of 15 in the high four bits means that a varint count follows, so 14 is the largest
    // short form. With element type 12, 14 gives EC and 15 gives FC 0F.
    if (count < 15) {
      out.push_back(static_cast<char>((count << 4) | element_type));
    } else {
      out.push_back(static_cast<char>(0xF0 | element_type));
      put_varint(out, count);
    }
  }
  // An empty struct carrying just a marker member, as unions of empty structs are written.
  Thrift& union_member(int id) { return struct_field(id).end(); }

  // Public so that callers can append raw bytes, such as list elements, between the calls.
  std::string out;

 private:
  std::vector<int> last_;
};

// ---- value encoders --------------------------------------------------------

template <typename T>
std::string plain(const std::vector<T>& values) {
  // Copies the values as they lie in memory, so it relies on a little-endian host to match
  // Parquet's byte order.
  std::string out(values.size() * sizeof(T), '\0');
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}
inline std::string plain_bytes(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    const auto n = static_cast<std::uint32_t>(v.size());
    out.append(reinterpret_cast<const char*>(&n), 4);
    out += v;
  }
  return out;
}
// One bit per value, lowest bit first: true, false, true gives 0x05. Unused bits of the last byte
// stay zero.
inline std::string plain_bools(const std::vector<bool>& values) {
  std::string out((values.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i]) out[i / 8] = static_cast<char>(out[i / 8] | (1 << (i % 8)));
  }
  return out;
}

// RLE / bit-packing hybrid: bit-packed groups of 8 when `packed`, else RLE runs.
inline std::string hybrid(const std::vector<std::uint32_t>& values, int width, bool packed) {
  std::string out;
  if (packed) {
    const std::size_t groups = (values.size() + 7) / 8;
    // The low bit 1 marks a bit-packed run and the rest counts groups of eight. Nine values need
    // two groups, so the header is 5 and the last seven slots are zero padding.
    put_varint(out, (groups << 1) | 1);
    std::string bits(groups * static_cast<std::size_t>(width), '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
      for (int b = 0; b < width; ++b) {
        if ((values[i] >> b) & 1) {
          const std::size_t bit = i * static_cast<std::size_t>(width) + static_cast<std::size_t>(b);
          bits[bit / 8] = static_cast<char>(bits[bit / 8] | (1 << (bit % 8)));
        }
      }
    }
    return out + bits;
  }
  for (std::size_t i = 0; i < values.size();) {
    std::size_t j = i;
    while (j < values.size() && values[j] == values[i]) ++j;
    // A low bit of 0 marks a repeated run, followed by the value in as many whole bytes as the
    // width needs. Three ones at width 1 give 06 01.
    put_varint(out, (j - i) << 1);
    for (int b = 0; b < (width + 7) / 8; ++b) out.push_back(static_cast<char>(values[i] >> (8 * b)));
    i = j;
  }
  return out;
}
// Version 1 data pages put this four-byte length before their levels; version 2 pages give the
// length in the header instead.
inline std::string length_prefixed(const std::string& data) {
  const auto n = static_cast<std::uint32_t>(data.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + data;
}

// DELTA_BINARY_PACKED with blocks of 128 values in 4 miniblocks of 32.
inline std::string delta_binary_packed(const std::vector<std::int64_t>& values, int force_width = -1) {
  std::string out;
  put_varint(out, 128);
  put_varint(out, 4);
  put_varint(out, values.size());
  // The first value goes in the header, so the blocks hold only differences and start from index
  // 1. With one value or none, no block is written.
  put_varint(out, zigzag(values.empty() ? 0 : values[0]));
  for (std::size_t start = 1; start < values.size(); start += 128) {
    std::vector<std::uint64_t> deltas;
    for (std::size_t i = start; i < std::min(values.size(), start + 128); ++i) {
      // Unsigned subtraction wraps, so a step between the extreme 64-bit values is well defined.
      deltas.push_back(static_cast<std::uint64_t>(values[i]) - static_cast<std::uint64_t>(values[i - 1]));
    }
    std::int64_t min_delta = static_cast<std::int64_t>(deltas[0]);
    for (auto d : deltas) min_delta = std::min(min_delta, static_cast<std::int64_t>(d));
    put_varint(out, zigzag(min_delta));
    std::vector<int> widths(4, 0);
    for (std::size_t m = 0; m < 4; ++m) {
      for (std::size_t i = m * 32; i < std::min(deltas.size(), m * 32 + 32); ++i) {
        // Differences are stored above the block's smallest, so none is negative. For 10, 20, 25
        // they are 10 and 5, the smallest is 5, and the stored 5 and 0 need three bits.
        const std::uint64_t v = deltas[i] - static_cast<std::uint64_t>(min_delta);
        int w = 0;
        while (w < 64 && (v >> w) != 0) ++w;
        widths[m] = std::max(widths[m], w);
      }
      // Overrides the declared width of all four miniblocks, including empty ones. A width below
      // what the values need drops their high bits.
      if (force_width >= 0) widths[m] = force_width;
    }
    for (int w : widths) out.push_back(static_cast<char>(w));
    // All four widths are listed above, but only miniblocks with at least one difference get data.
    // Each of those is padded with zeros to 32 values, which takes width * 4 bytes.
    for (std::size_t m = 0; m < 4 && m * 32 < deltas.size(); ++m) {
      const int w = std::min(widths[m], 64);
      std::string bits(static_cast<std::size_t>(w) * 4, '\0');
      for (std::size_t i = 0; i < 32; ++i) {
        const std::size_t index = m * 32 + i;
        const std::uint64_t v = index < deltas.size() ? deltas[index] - static_cast<std::uint64_t>(min_delta) : 0;
        for (int b = 0; b < w; ++b) {
          if ((v >> b) & 1) {
            const std::size_t bit = i * static_cast<std::size_t>(w) + static_cast<std::size_t>(b);
            bits[bit / 8] = static_cast<char>(bits[bit / 8] | (1 << (bit % 8)));
          }
        }
      }
      out += bits;
    }
  }
  return out;
}
inline std::string delta_length(const std::vector<std::string>& values) {
  std::vector<std::int64_t> lengths;
  std::string data;
  for (const auto& v : values) {
    lengths.push_back(static_cast<std::int64_t>(v.size()));
    data += v;
  }
  return delta_binary_packed(lengths) + data;
}
// Each value is split into the length shared with the one before and the remaining text: "axis",
// "axle" gives prefixes 0, 2 and suffixes "axis", "le".
inline std::string delta_byte_array(const std::vector<std::string>& values) {
  std::vector<std::int64_t> prefixes;
  std::vector<std::string> suffixes;
  std::string previous;
  for (const auto& v : values) {
    std::size_t p = 0;
    while (p < v.size() && p < previous.size() && v[p] == previous[p]) ++p;
    prefixes.push_back(static_cast<std::int64_t>(p));
    suffixes.push_back(v.substr(p));
    previous = v;
  }
  return delta_binary_packed(prefixes) + delta_length(suffixes);
}
// Groups the first bytes of all values, then the second bytes, and so on. With two 4-byte values,
// byte 1 of value 0 lands at index 2.
inline std::string byte_stream_split(const std::string& plain_bytes_of_values, std::size_t width) {
  const std::size_t n = plain_bytes_of_values.size() / width;
  std::string out(plain_bytes_of_values.size(), '\0');
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t b = 0; b < width; ++b) out[b * n + i] = plain_bytes_of_values[i * width + b];
  }
  return out;
}

// ---- codecs ------------------------------------------------------------------

enum Codec { kUncompressed = 0, kSnappy = 1, kGzip = 2, kLzo = 3, kBrotli = 4, kLz4 = 5, kZstd = 6, kLz4Raw = 7 };

inline std::string gzip(std::string_view data) {
  z_stream stream{};
  // Adding 16 to the window size of 15 makes zlib write a gzip header and trailer in place of its
  // own.
  deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // A single call has to finish the stream, which is why the buffer was sized from deflateBound.
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

inline std::string compress(int codec, std::string_view data) {
  switch (codec) {
    case kSnappy: {
      std::size_t n = snappy_max_compressed_length(data.size());
      std::string out(n, '\0');
      snappy_compress(data.data(), data.size(), out.data(), &n);
      out.resize(n);
      return out;
    }
    case kGzip:
      return gzip(data);
    case kBrotli: {
      std::size_t n = BrotliEncoderMaxCompressedSize(data.size()) + 16;
      std::string out(n, '\0');
      BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                            &n, reinterpret_cast<std::uint8_t*>(out.data()));
      out.resize(n);
      return out;
    }
    case kZstd: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
      return out;
    }
    case kLz4Raw: {
      std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
      out.resize(static_cast<std::size_t>(
          LZ4_compress_default(data.data(), out.data(), static_cast<int>(data.size()), static_cast<int>(out.size()))));
      return out;
    }
    default:
      // LZO and the older LZ4 codec also end here: the bytes stay as they are, while write_file
      // still declares the chunk's codec number.
      return std::string(data);
  }
}

// ---- file layout -------------------------------------------------------------

struct Column {
  std::string name;
  int type = 2;        // physical type
  int repetition = 0;  // 0 required, 1 optional, 2 repeated
  // Each of these is left out of the footer when unset, so a test can tell a missing field from a
  // zero.
  std::optional<int> converted, scale, precision, type_length, field_id;
  std::string logical;  // a LogicalType union written with Thrift (see logical_* below)
  int children = 0;     // > 0: a group with that many following elements as children
};

// Returns a whole union including its stop byte, ready for Column::logical. The last end() here
// closes the union, not the member.
inline std::string logical_member(int id) {
  Thrift t;
  t.begin().union_member(id).end();
  return t.out;
}
inline std::string logical_decimal(int scale, int precision) {
  Thrift t;
  t.begin().struct_field(5).i32(1, scale).i32(2, precision).end().end();
  return t.out;
}
inline std::string logical_integer(int bits, bool is_signed) {
  Thrift t;
  t.begin().struct_field(10);
  t.header(1, 3);
  // A Thrift byte field holds its raw value, with no varint or zigzag step.
  t.out.push_back(static_cast<char>(bits));
  t.boolean(2, is_signed).end().end();
  return t.out;
}

struct Page {
  int type = 0;        // 0 data v1, 2 dictionary, 3 data v2
  std::string levels;  // v2: definition-level bytes before the (compressed) values
  std::string body;    // the uncompressed bytes (v1: levels and values)
  std::int64_t num_values = 0;
  std::int64_t num_nulls = 0;
  int encoding = 0;
  int definition_encoding = 3;
  bool v2_compressed = true;
  // Changes only the size stated in the header, not the bytes written.
  std::optional<std::int64_t> declared_uncompressed;
  std::optional<std::string> stored;  // bytes stored in place of the compressed body
  std::string extra_header;           // raw Thrift bytes spliced into the header struct (after field 8)
};

struct Chunk {
  std::vector<Page> pages;
  int codec = kUncompressed;
  std::optional<std::string> file_path;
  bool dictionary_offset_zero = false;
  // Replaces the chunk length in the footer; the pages themselves are still written in full.
  std::optional<std::int64_t> declared_length;
};

struct RowGroup {
  // Taken as given and not compared with the values in the pages.
  std::int64_t rows = 0;
  std::vector<Chunk> chunks;
};

inline std::string page_bytes(const Page& page, int codec) {
  // A version 2 page can opt out of its chunk's codec; other page types always follow it.
  const int used_codec = page.type == 3 && !page.v2_compressed ? kUncompressed : codec;
  const std::string compressed = page.stored ? *page.stored : compress(used_codec, page.body);
  // Version 2 levels stay uncompressed in front of the values, but both header sizes count them.
  // Two level bytes and a 24-byte body declare 26 uncompressed bytes.
  const std::string stored = page.type == 3 ? page.levels + compressed : compressed;
  const std::int64_t uncompressed = page.declared_uncompressed.value_or(
      static_cast<std::int64_t>((page.type == 3 ? page.levels.size() : 0) + page.body.size()));
  Thrift h;
  h.begin().i32(1, page.type).i32(2, uncompressed).i32(3, static_cast<std::int64_t>(stored.size()));
  if (page.type == 0) {
    h.struct_field(5).i32(1, page.num_values).i32(2, page.encoding).i32(3, page.definition_encoding).i32(4, 3).end();
  } else if (page.type == 2) {
    h.struct_field(7).i32(1, page.num_values).i32(2, page.encoding).end();
  } else if (page.type == 3) {
    h.struct_field(8)
        .i32(1, page.num_values)
        .i32(2, page.num_nulls)
        .i32(3, page.num_values)
        .i32(4, page.encoding)
        .i32(5, static_cast<std::int64_t>(page.levels.size()))
        .i32(6, 0);
    // Readers take a missing flag as true, so it is written only for the false case.
    if (!page.v2_compressed) h.boolean(7, false);
    h.end();
  }
  // Goes in before the stop byte. Short field headers in it count from the page's own struct
  // field: 5, 7 or 8.
  h.out += page.extra_header;
  h.end();
  return h.out + stored;
}

// Writes all pages first and notes their offsets, since the footer that follows has to point back
// at them.
inline std::string write_file(const std::vector<Column>& columns, const std::vector<RowGroup>& groups,
                              std::optional<std::int64_t> declared_rows = std::nullopt) {
  std::string file = "PAR1";
  struct Placed {
    std::int64_t start, dictionary, data, length;
  };
  std::vector<std::vector<Placed>> placed;
  std::int64_t total_rows = 0;
  for (const auto& group : groups) {
    total_rows += group.rows;
    std::vector<Placed> chunks;
    for (const auto& chunk : group.chunks) {
      // Offsets of -1 mean that no such page has been seen yet, and the first of each kind sets
      // them.
      Placed p{static_cast<std::int64_t>(file.size()), -1, -1, 0};
      for (const auto& page : chunk.pages) {
        if (page.type == 2 && p.dictionary < 0) p.dictionary = static_cast<std::int64_t>(file.size());
        if (page.type != 2 && p.data < 0) p.data = static_cast<std::int64_t>(file.size());
        file += page_bytes(page, chunk.codec);
      }
      // A chunk with no data page points to its own end.
      if (p.data < 0) p.data = static_cast<std::int64_t>(file.size());
      p.length = chunk.declared_length.value_or(static_cast<std::int64_t>(file.size()) - p.start);
      chunks.push_back(p);
    }
    placed.push_back(chunks);
  }
  // Children of the root: the columns not inside a group.
  int owed = 0, root_children = 0;
  std::vector<int> leaf_types;
  // The columns are a flat, depth-first list, and owed counts the entries still belonging to open
  // groups. For a group of two leaves followed by a plain column, owed goes 2, 1, 0, and the root
  // gets two children.
  for (const auto& c : columns) {
    if (owed > 0) {
      --owed;
    } else {
      ++root_children;
    }
    owed += c.children;
    if (c.children == 0) leaf_types.push_back(c.type);
  }
  Thrift t;
  // The extra element is the root, written just below, which holds only a name and its child
  // count.
  t.begin().i32(1, 2).list_field(2, 12, columns.size() + 1);
  t.begin().binary(4, "schema").i32(5, root_children).end();
  for (const auto& c : columns) {
    t.begin();
    if (c.children == 0) t.i32(1, c.type);
    if (c.type_length) t.i32(2, *c.type_length);
    t.i32(3, c.repetition).binary(4, c.name);
    if (c.children > 0) t.i32(5, c.children);
    if (c.converted) t.i32(6, *c.converted);
    if (c.scale) t.i32(7, *c.scale);
    if (c.precision) t.i32(8, *c.precision);
    if (c.field_id) t.i32(9, *c.field_id);
    if (!c.logical.empty()) {
      t.header(10, 12);
      t.out += c.logical;
    }
    t.end();
  }
  t.i64(3, declared_rows.value_or(total_rows)).list_field(4, 12, groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    t.begin().list_field(1, 12, groups[g].chunks.size());
    for (std::size_t c = 0; c < groups[g].chunks.size(); ++c) {
      const Chunk& chunk = groups[g].chunks[c];
      const Placed& p = placed[g][c];
      t.begin();
      if (chunk.file_path) t.binary(1, *chunk.file_path);
      // Chunks are matched to leaf columns by position, as groups have no data. A chunk beyond the
      // last leaf is given type 0.
      t.i64(2, p.start).struct_field(3).i32(1, c < leaf_types.size() ? leaf_types[c] : 0).list_field(2, 5, 1);
      t.out.push_back(0);  // encoding PLAIN, zigzag 0
      // The column path is the single name "x" for each chunk, whatever the column is called.
      t.list_field(3, 8, 1);
      t.out.push_back(1);
      t.out.push_back('x');
      // The value count is written as 0, and the compressed and uncompressed totals both get the
      // same length, so declared_length changes the two together.
      t.i32(4, chunk.codec).i64(5, 0).i64(6, p.length).i64(7, p.length).i64(9, p.data);
      if (chunk.dictionary_offset_zero) {
        t.i64(11, 0);
      } else if (p.dictionary >= 0) {
        t.i64(11, p.dictionary);
      }
      t.end().end();
    }
    t.i64(2, 0).i64(3, groups[g].rows).end();
  }
  t.end();
  file += t.out;
  // Readers start from the end of the file: the magic, then this length, then back to the footer.
  // It counts the Thrift bytes alone, not the eight bytes after them.
  const auto footer = static_cast<std::uint32_t>(t.out.size());
  file.append(reinterpret_cast<const char*>(&footer), 4);
  file += "PAR1";
  return file;
}

}  // namespace corvane_zozi_lib::user_data::formats::forge
