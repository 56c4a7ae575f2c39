/*
 * Decodes a Thrift compact-protocol struct into a tree of ThriftValue nodes that own their
 * children, in one forward pass. read_struct reads field headers and read_value fills the node it
 * is given; they call each other for nested structs and move one shared cursor, whose final
 * position is the length decode_thrift reports. Reads are tested against the bytes left, while the
 * budgets on values and the test for repeated ids belong to scan_thrift, which has to run first.
 */
#include "user_data/formats/parquet/thrift_value.h"

#include <cstring>

#include "user_data/formats/parquet/thrift_scan.h"

namespace corvane_zozi_lib::user_data::formats::parquet {

namespace {

const Code kInvalid = "data_invalid_parquet";

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Result<Unit, Code> read_struct(ThriftValue& out, std::size_t depth) {
    // depth grows as the scanner's path_ does, by one per field or container level. The bound is
    // one looser than the scanner's, so a struct at level 32 passes both.
    if (depth > kThriftMaxDepth + 1) return make_err(kInvalid);
    out.kind = ThriftValue::Kind::structure;
    std::int64_t previous = 0;
    while (true) {
      std::uint8_t header = 0;
      if (!byte(header)) return make_err(kInvalid);
      if (header == 0) return Unit{};
      const int type = header & 0x0F;
      std::int64_t id = 0;
      if ((header >> 4) != 0) {
        // After id 4, header 0x15 gives delta 1 and type 5, so id 5.
        id = previous + (header >> 4);
      } else {
        std::uint64_t raw = 0;
        if (!varint(raw)) return make_err(kInvalid);
        id = zigzag(raw);
      }
      // Tested on the 64-bit sum for both header forms, so the cast to 16 bits below keeps the
      // value.
      if (id < 1 || id > 32767) return make_err(kInvalid);
      ThriftField field{static_cast<std::int16_t>(id), std::make_unique<ThriftValue>()};
      // Booleans in a field are settled by the header's type. Passing them to read_value would
      // consume a byte that belongs to the next field.
      if (type == 1 || type == 2) {
        field.value->kind = ThriftValue::Kind::boolean;
        field.value->integer = type == 1 ? 1 : 0;
      } else if (auto read = read_value(type, *field.value, depth + 1); !read) {
        return read;
      }
      out.fields.push_back(std::move(field));
      previous = id;
    }
  }

  std::size_t position() const { return position_; }

 private:
  static std::int64_t zigzag(std::uint64_t raw) {
    return static_cast<std::int64_t>(raw >> 1) ^ -static_cast<std::int64_t>(raw & 1);
  }

  bool byte(std::uint8_t& out) {
    if (position_ >= bytes_.size()) return false;
    out = bytes_[position_++];
    return true;
  }

  // Builds the number from groups of seven bits, lowest first: 0xAC 0x02 gives 44 + (2 << 7) =
  // 300.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      std::uint8_t b = 0;
      if (!byte(b)) return false;
      out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  Result<Unit, Code> read_value(int type, ThriftValue& out, std::size_t depth) {
    switch (type) {
      case 1:
      // Reached for container elements, where a boolean has its own byte; a value other than 1
      // reads as false.
      case 2: {
        std::uint8_t b = 0;
        if (!byte(b)) return make_err(kInvalid);
        out.kind = ThriftValue::Kind::boolean;
        out.integer = b == 1 ? 1 : 0;
        return Unit{};
      }
      case 3: {
        std::uint8_t b = 0;
        if (!byte(b)) return make_err(kInvalid);
        out.kind = ThriftValue::Kind::integer;
        out.integer = static_cast<std::int8_t>(b);
        return Unit{};
      }
      case 4:
      case 5:
      case 6: {
        std::uint64_t raw = 0;
        if (!varint(raw)) return make_err(kInvalid);
        out.kind = ThriftValue::Kind::integer;
        out.integer = zigzag(raw);
        return Unit{};
      }
      case 7: {
        if (bytes_.size() - position_ < 8) return make_err(kInvalid);
        out.kind = ThriftValue::Kind::dbl;
        // memcpy because the eight bytes may start at an address that is not aligned for a double.
        std::memcpy(&out.dbl, bytes_.data() + position_, 8);
        position_ += 8;
        return Unit{};
      }
      case 8: {
        std::uint64_t n = 0;
        // n is compared before it is narrowed or used as a length, so a huge value cannot pass for
        // a short one.
        if (!varint(n) || n > bytes_.size() - position_) return make_err(kInvalid);
        out.kind = ThriftValue::Kind::binary;
        // The tree keeps its own copy with an explicit length, so zero bytes inside the data
        // survive.
        out.binary.assign(reinterpret_cast<const char*>(bytes_.data() + position_), static_cast<std::size_t>(n));
        position_ += static_cast<std::size_t>(n);
        return Unit{};
      }
      case 9:
      case 10: {
        std::uint8_t header = 0;
        if (!byte(header)) return make_err(kInvalid);
        std::uint64_t count = header >> 4;
        // varint clears count before filling it, so the marker 15 does not mix with the real
        // count.
        if (count == 15 && !varint(count)) return make_err(kInvalid);
        // Must come before the resize, since it keeps a few input bytes from asking for a huge
        // vector.
        if (count > bytes_.size() - position_) return make_err(kInvalid);
        out.kind = ThriftValue::Kind::list;
        out.elements.resize(static_cast<std::size_t>(count));
        for (auto& element : out.elements) {
          if (auto read = read_value(header & 0x0F, element, depth + 1); !read) return read;
        }
        return Unit{};
      }
      case 11: {
        std::uint64_t count = 0;
        if (!varint(count) || count > (bytes_.size() - position_) / 2) return make_err(kInvalid);
        out.kind = ThriftValue::Kind::map;
        // An empty map ends after its count, with no byte for the types.
        if (count == 0) return Unit{};
        std::uint8_t types = 0;
        if (!byte(types)) return make_err(kInvalid);
        // Three entries become six elements, with keys at 0, 2, 4 and values at 1, 3, 5. The
        // doubled count is at most the bytes left, so it does not overflow.
        out.elements.resize(static_cast<std::size_t>(count) * 2);
        for (std::size_t i = 0; i < out.elements.size(); ++i) {
          // The high half of the byte is the key type and the low half the value type.
          if (auto read = read_value(i % 2 == 0 ? types >> 4 : types & 0x0F, out.elements[i], depth + 1); !read) {
            return read;
          }
        }
        return Unit{};
      }
      case 12:
        // The caller has already added the level for this value, so depth goes on unchanged.
        return read_struct(out, depth);
      default:
        return make_err(kInvalid);
    }
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace

// The pointer refers into the tree and is valid while the tree is. The first match wins when an id
// repeats.
const ThriftValue* ThriftValue::field(std::int16_t id) const {
  for (const auto& f : fields) {
    if (f.id == id) return f.value.get();
  }
  return nullptr;
}

std::int64_t ThriftValue::int_or(std::int16_t id, std::int64_t fallback) const {
  const ThriftValue* value = field(id);
  // A boolean answers as 1 or 0; other kinds count as missing, so a binary under this id gives the
  // fallback.
  if (value == nullptr || (value->kind != Kind::integer && value->kind != Kind::boolean)) return fallback;
  return value->integer;
}

Result<ThriftValue, Code> decode_thrift(std::span<const std::uint8_t> bytes, std::size_t* length) {
  Decoder decoder(bytes);
  ThriftValue root;
  // On failure the partial tree is dropped and *length keeps its old value.
  if (auto read = decoder.read_struct(root, 0); !read) return make_err(read.error());
  if (length != nullptr) *length = decoder.position();
  return root;
}

}  // namespace corvane_zozi_lib::user_data::formats::parquet
