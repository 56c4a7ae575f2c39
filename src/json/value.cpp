/*
 * Implements the Value members that depend on the held variant alternative: construction files
 * integers by sign, and the accessors branch on type() to match.
 */
#include "json/value.h"

namespace corvane_zozi_lib::json {

Value::Value(std::int64_t i) {
  // Otherwise a signed 5 and an unsigned 5 would compare unequal, since variants holding different
  // alternatives do.
  if (i >= 0) {
    data_ = static_cast<std::uint64_t>(i);
  } else {
    data_ = i;
  }
}

double Value::as_f64() const {
  switch (type()) {
    case Type::unsigned_integer:
      return static_cast<double>(as_u64());
    case Type::signed_integer:
      return static_cast<double>(as_i64());
    // A non-number also ends here and makes std::get throw std::bad_variant_access.
    default:
      return std::get<double>(data_);
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& members = as_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// Throws on a non-object; growth can invalidate pointers obtained from find().
void Value::push_member(std::string key, Value value) { as_object().emplace_back(std::move(key), std::move(value)); }

std::string_view Value::type_name() const {
  switch (type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return "boolean";
    case Type::unsigned_integer:
    case Type::signed_integer:
      return "integer";
    case Type::floating:
      return "floating point";
    case Type::string:
      return "string";
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::raw:
      break;
  }
  return "value";
}

}  // namespace corvane_zozi_lib::json
