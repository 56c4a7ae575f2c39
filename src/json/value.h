// json: the program's JSON core. It owns the in-memory value (this file), the
// strict reader (reader.h) and the writer with the system's number and string
// rules (writer.h). Nothing here depends on any other module but base.
//
// Value is a plain tree. Objects keep their members in document order; the
// writer can sort them by key bytes when a record is written in its value form.
// Numbers remember how they were written: an integer literal that fits 64 bits
// is kept exactly (unsigned when non-negative), everything else - a fraction,
// an exponent, "-0", or an integer too large for 64 bits - is a float.
//
// A value may also hold text already written by the writer's rules
// (RawText): a large part of a reply written once where it is made, which
// the writer copies as it is. The reader never makes one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane_zozi_lib::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

struct Null {
  bool operator==(const Null&) const = default;
};

// Compact JSON text of one value, written with the writer's rules (and, for
// a value written sorted, its objects' keys already in order).
struct RawText {
  std::string text;
  bool operator==(const RawText&) const = default;
};

enum class Type { null, boolean, unsigned_integer, signed_integer, floating, string, array, object, raw };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(std::uint64_t u) : data_(u) {}
  Value(std::int64_t i);  // non-negative values are stored as unsigned
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(unsigned u) : data_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}
  Value(RawText r) : data_(std::move(r)) {}

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  bool is_string() const { return type() == Type::string; }
  bool is_array() const { return type() == Type::array; }
  bool is_object() const { return type() == Type::object; }
  bool is_number() const {
    auto t = type();
    return t == Type::unsigned_integer || t == Type::signed_integer || t == Type::floating;
  }

  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
  double as_f64() const;  // any number as a double
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }
  const RawText& as_raw() const { return std::get<RawText>(data_); }

  // Member lookup on an object (last member of that name wins); nullptr when
  // this is not an object or the key is absent.
  const Value* find(std::string_view key) const;

  // Appends a member to an object value (no duplicate check).
  void push_member(std::string key, Value value);

  bool operator==(const Value& other) const = default;

  // Short English name of the JSON type, as used in reader messages.
  std::string_view type_name() const;

 private:
  std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object, RawText> data_;
};

}  // namespace corvane_zozi_lib::json
