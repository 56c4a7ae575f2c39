#include "contracts/record_fields.h"

#include "json/writer.h"

namespace corvane_zozi_lib::contracts::fields {

namespace {

// Unknown keys are named back to the caller; keep that text short and free of
// control characters so it cannot break a diagnostic line.
constexpr std::size_t kMaxKeyShown = 64;

std::string shown_key(std::string_view key) {
  std::size_t end = key.size();
  if (end > kMaxKeyShown) {
    end = kMaxKeyShown;
    while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) --end;  // whole characters only
  }
  std::string out;
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7F || c == '`') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (end < key.size()) out += "...";
  return out;
}

// Where a fault lies, below the top level.
std::string at(std::string_view path) { return path.empty() ? std::string() : " at `" + std::string(path) + "`"; }

std::string expected_fields(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

}  // namespace

std::string join_path(std::string_view parent, std::string_view field) {
  if (parent.empty()) return std::string(field);
  return std::string(parent) + "." + std::string(field);
}

std::string invalid_type(const json::Value& found, std::string_view expected, std::string_view path) {
  std::string what;
  switch (found.type()) {
    case json::Type::null:
      what = "null";
      break;
    case json::Type::boolean:
      what = found.as_bool() ? "boolean `true`" : "boolean `false`";
      break;
    case json::Type::unsigned_integer:
      what = "integer `";
      json::append_u64(what, found.as_u64());
      what += "`";
      break;
    case json::Type::signed_integer:
      what = "integer `";
      json::append_i64(what, found.as_i64());
      what += "`";
      break;
    case json::Type::floating:
      what = "floating point `";
      json::append_f64(what, found.as_f64());
      what += "`";
      break;
    case json::Type::string:
      what = "string";
      break;  // never the text itself
    case json::Type::array:
      what = "sequence";
      break;
    case json::Type::object:
      what = "map";
      break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected) + at(path);
}

Result<FieldSet, std::string> FieldSet::collect(const json::Value& value, const RecordShape& shape, std::string path) {
  FieldSet set;
  set.path_ = std::move(path);
  set.names_.assign(shape.fields.begin(), shape.fields.end());
  set.values_.assign(set.names_.size(), nullptr);
  const std::string expected = "struct " + std::string(shape.name);

  if (value.is_array()) {
    const json::Array& items = value.as_array();
    if (items.size() != set.names_.size()) {
      return make_err("invalid length " + std::to_string(items.size()) + ", expected " + expected + " with " +
                      std::to_string(set.names_.size()) + " elements" + at(set.path_));
    }
    for (std::size_t i = 0; i < items.size(); ++i) set.values_[i] = &items[i];
    return set;
  }
  if (!value.is_object()) return make_err(invalid_type(value, expected, set.path_));

  for (const json::Member& member : value.as_object()) {
    std::size_t index = 0;
    while (index < set.names_.size() && set.names_[index] != member.first) ++index;
    if (index == set.names_.size()) {
      if (shape.unknown == UnknownKeys::ignore) continue;
      return make_err("unknown field `" + shown_key(member.first) + "`, expected one of " +
                      expected_fields(set.names_) + at(set.path_));
    }
    // A repeated key keeps its last value, as the generic value does.
    set.values_[index] = &member.second;
  }
  return set;
}

Result<const json::Value*, std::string> FieldSet::required(std::size_t index) const {
  if (values_[index] == nullptr) return make_err("missing field `" + std::string(names_[index]) + "`" + at(path_));
  return values_[index];
}

const json::Value* FieldSet::optional(std::size_t index) const {
  const json::Value* value = values_[index];
  return value == nullptr || value->is_null() ? nullptr : value;
}

std::string FieldSet::path(std::size_t index) const { return join_path(path_, names_[index]); }

Result<std::string, std::string> read_string(const json::Value& value, std::string_view path) {
  if (!value.is_string()) return make_err(invalid_type(value, "a string", path));
  return value.as_string();
}

Result<bool, std::string> read_bool(const json::Value& value, std::string_view path) {
  if (!value.is_bool()) return make_err(invalid_type(value, "a boolean", path));
  return value.as_bool();
}

Result<std::uint64_t, std::string> read_unsigned(const json::Value& value, std::uint64_t max,
                                                 std::string_view type_name, std::string_view path) {
  std::string shown;
  if (value.type() == json::Type::unsigned_integer) {
    if (value.as_u64() <= max) return value.as_u64();
    json::append_u64(shown, value.as_u64());
  } else if (value.type() == json::Type::signed_integer) {
    json::append_i64(shown, value.as_i64());
  } else {
    return make_err(invalid_type(value, type_name, path));
  }
  return make_err("invalid value: integer `" + shown + "`, expected " + std::string(type_name) + at(path));
}

Result<std::string, std::string> required_string(const FieldSet& set, std::size_t index) {
  CZ_FIELD_TRY(value, set.required(index));
  return read_string(*value, set.path(index));
}

Result<std::optional<std::string>, std::string> optional_string(const FieldSet& set, std::size_t index) {
  const json::Value* value = set.optional(index);
  if (value == nullptr) return std::optional<std::string>();
  CZ_FIELD_TRY(text, read_string(*value, set.path(index)));
  return std::optional<std::string>(std::move(text));
}

Result<bool, std::string> required_bool(const FieldSet& set, std::size_t index) {
  CZ_FIELD_TRY(value, set.required(index));
  return read_bool(*value, set.path(index));
}

Result<std::uint64_t, std::string> required_unsigned(const FieldSet& set, std::size_t index, std::uint64_t max,
                                                     std::string_view type_name) {
  CZ_FIELD_TRY(value, set.required(index));
  return read_unsigned(*value, max, type_name, set.path(index));
}

}  // namespace corvane_zozi_lib::contracts::fields
