/*
 * Walks a Thrift compact-protocol struct byte by byte without building it, so that limits on size
 * and shape are enforced before a decoder allocates anything. walk_struct reads field headers and
 * hands each value to walk_value, which recurses for lists, maps and nested structs; both move one
 * shared cursor and one shared count of values. path_ holds the field ids and container levels
 * above the current value, so its size is the nesting depth and its content labels a collected
 * integer. The first error ends the whole walk.
 */
#include "user_data/formats/parquet/thrift_scan.h"

#include <algorithm>
#include <limits>

namespace corvane_zozi_lib::user_data::formats::parquet {

namespace {

const Code kInvalid = "data_invalid_parquet";
const Code kBudget = "data_format_budget";

class Scanner {
 public:
  Scanner(std::span<const std::uint8_t> bytes, bool collect) : bytes_(bytes), collect_(collect) {}

  Result<Unit, Code> walk_struct() {
    if (path_.size() > kThriftMaxDepth) return make_err(kBudget);
    std::vector<std::int16_t> seen;
    // Id deltas are relative to the previous field of the same struct, so each nested struct
    // starts again from 0.
    std::int64_t previous = 0;
    while (true) {
      auto header = byte();
      if (!header) return make_err(header.error());
      // A zero byte is the stop marker that ends a struct; running out of bytes before it is an
      // error.
      if (header.value() == 0) return Unit{};
      const int type = header.value() & 0x0F;
      const int delta = header.value() >> 4;
      std::int64_t id = 0;
      // Short form: with previous 3, header 0x25 has delta 2 and type 5, giving id 5.
      if (delta != 0) {
        id = previous + delta;
        if (id > std::numeric_limits<std::int16_t>::max()) return make_err(kInvalid);
      } else {
        auto raw = varint();
        if (!raw) return make_err(raw.error());
        // Long form: a zero delta means the id itself follows as a zigzag varint, so raw 10 is id
        // 5.
        id = zigzag(raw.value());
        if (id < std::numeric_limits<std::int16_t>::min() || id > std::numeric_limits<std::int16_t>::max()) {
          return make_err(kInvalid);
        }
      }
      // Long-form ids may go backwards, so comparing with the previous id would not catch a
      // repeat.
      if (id < 1 || std::find(seen.begin(), seen.end(), id) != seen.end()) return make_err(kInvalid);
      seen.push_back(static_cast<std::int16_t>(id));
      path_.push_back(static_cast<std::int16_t>(id));
      auto walked = walk_value(type, false);
      path_.pop_back();
      if (!walked) return walked;
      previous = id;
    }
  }

  std::size_t position() const { return position_; }
  std::vector<ThriftIntField> take_fields() { return std::move(fields_); }

 private:
  // Maps 0, 1, 2, 3 to 0, -1, 1, -2: the low bit is the sign and the rest the magnitude.
  static std::int64_t zigzag(std::uint64_t raw) {
    return static_cast<std::int64_t>(raw >> 1) ^ -static_cast<std::int64_t>(raw & 1);
  }

  // Cannot wrap, because position_ moves only after a bounds test and so stays within the size.
  std::size_t remaining() const { return bytes_.size() - position_; }

  Result<std::uint8_t, Code> byte() {
    if (position_ >= bytes_.size()) return make_err(kInvalid);
    return bytes_[position_++];
  }

  Result<std::uint64_t, Code> varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      auto next = byte();
      if (!next) return make_err(next.error());
      const std::uint8_t b = next.value();
      // Nine bytes supply 63 bits, so the tenth may add just one; a larger value or a continuation
      // bit would overflow 64 bits.
      if (i == 9 && b > 1) return make_err(kInvalid);
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    return make_err(kInvalid);
  }

  Result<Unit, Code> skip(std::uint64_t n) {
    // Comparing with the bytes left avoids the overflow that position_ + n could have with a huge
    // n.
    if (n > remaining()) return make_err(kInvalid);
    position_ += static_cast<std::size_t>(n);
    return Unit{};
  }

  Result<Unit, Code> collect(std::int64_t value) {
    if (!collect_) return Unit{};
    if (fields_.size() >= kThriftMaxCollected) return make_err(kBudget);
    fields_.push_back({path_, value});
    return Unit{};
  }

  Result<Unit, Code> walk_value(int type, bool element) {
    // Containers and their elements count too, which bounds the total work however the input is
    // nested.
    if (++values_ > kThriftMaxValues) return make_err(kBudget);
    if (path_.size() > kThriftMaxDepth) return make_err(kBudget);
    switch (type) {
      case 1:
      case 2: {
        int code = type;
        // A boolean field has its value in the header's type (1 true, 2 false) and no byte of its
        // own; a boolean element takes one byte.
        if (element) {
          auto b = byte();
          if (!b) return make_err(b.error());
          if (b.value() != 1 && b.value() != 2) return make_err(kInvalid);
          // An element's own byte is checked, not kept: the header's type names the value.
        }
        return collect(code == 1 ? 1 : 0);
      }
      case 3: {
        auto b = byte();
        if (!b) return make_err(b.error());
        // The signed cast keeps negative values: 0xFF is collected as -1.
        return collect(static_cast<std::int8_t>(b.value()));
      }
      case 4:
      case 5:
      case 6: {
        auto raw = varint();
        if (!raw) return make_err(raw.error());
        return collect(zigzag(raw.value()));
      }
      case 7:
        return skip(8);
      case 8: {
        auto n = varint();
        if (!n) return make_err(n.error());
        return skip(n.value());
      }
      case 9:
      case 10: {
        auto header = byte();
        if (!header) return make_err(header.error());
        const int element_type = header.value() & 0x0F;
        std::uint64_t count = header.value() >> 4;
        // Header 0x35 means three elements of type 5; a count of 15 means that the real count
        // follows as a varint.
        if (count == 15) {
          auto n = varint();
          if (!n) return make_err(n.error());
          count = n.value();
          if (count > kThriftMaxListCount) return make_err(kBudget);
        }
        // Each element takes at least one byte, so a larger count could not be satisfied.
        if (count > remaining()) return make_err(kBudget);
        // Field ids start at 1, so 0 marks a container level. All elements share the same path.
        path_.push_back(0);
        for (std::uint64_t i = 0; i < count; ++i) {
          auto walked = walk_value(element_type, true);
          if (!walked) return walked;
        }
        path_.pop_back();
        return Unit{};
      }
      case 11: {
        auto n = varint();
        if (!n) return make_err(n.error());
        const std::uint64_t count = n.value();
        // A key and a value take at least one byte each: ten bytes left admit at most five
        // entries.
        if (count > kThriftMaxMapCount || count > remaining() / 2) return make_err(kBudget);
        // An empty map has no byte for its types, so reading one would swallow the next field's
        // header.
        if (count == 0) return Unit{};
        auto types = byte();
        if (!types) return make_err(types.error());
        path_.push_back(0);
        for (std::uint64_t i = 0; i < count; ++i) {
          if (auto key = walk_value(types.value() >> 4, true); !key) return key;
          if (auto value = walk_value(types.value() & 0x0F, true); !value) return value;
        }
        path_.pop_back();
        return Unit{};
      }
      case 12:
        return walk_struct();
      default:
        return make_err(kInvalid);
    }
  }

  std::span<const std::uint8_t> bytes_;
  bool collect_;
  std::size_t position_ = 0;
  std::uint64_t values_ = 0;
  std::vector<std::int16_t> path_;
  std::vector<ThriftIntField> fields_;
};

}  // namespace

const ThriftIntField* ThriftScan::find(std::initializer_list<std::int16_t> path) const {
  for (const auto& field : fields) {
    // The four-iterator form compares lengths too, so a path that is just a prefix does not match.
    if (std::equal(field.path.begin(), field.path.end(), path.begin(), path.end())) return &field;
  }
  return nullptr;
}

Result<ThriftScan, Code> scan_thrift(std::span<const std::uint8_t> bytes, bool collect) {
  Scanner scanner(bytes, collect);
  if (auto walked = scanner.walk_struct(); !walked) return make_err(walked.error());
  return ThriftScan{scanner.position(), scanner.take_fields()};
}

}  // namespace corvane_zozi_lib::user_data::formats::parquet
