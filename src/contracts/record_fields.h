// contracts: reading a record's fields out of a JSON value, from its object
// form or from its array form (field values in declaration order), with
// refusal reasons in the style of a JSON reader. A reason names the field (as
// a dotted path) and the expected type and never holds a string value, so a
// misplaced secret cannot reach a message or a log. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace corvane_zozi_lib::contracts::fields {

// Propagates the error of a Result<_, std::string> expression, else binds its value.
#define CZ_FIELD_TRY(var, expr)                                             \
  auto var##_result = (expr);                                               \
  if (!var##_result.ok()) return make_err(std::move(var##_result).error()); \
  auto var = std::move(var##_result).value()

enum class UnknownKeys { refuse, ignore };

struct RecordShape {
  std::string_view name;                     // e.g. "Settings", for "expected struct Settings"
  std::span<const std::string_view> fields;  // declaration order
  UnknownKeys unknown = UnknownKeys::refuse;
};

// "a.b" from a parent path and a field name ("" is the top level).
std::string join_path(std::string_view parent, std::string_view field);

// "invalid type: <what was found>, expected <expected>[ at `<path>`]".
// Numbers and booleans are shown; a string is named only by its type.
std::string invalid_type(const json::Value& found, std::string_view expected, std::string_view path);

// The members of one record, looked up by declaration index.
class FieldSet {
 public:
  // Accepts an object (unknown keys refused or ignored as the shape says) or
  // an array with exactly one element per field; anything else is refused.
  static Result<FieldSet, std::string> collect(const json::Value& value, const RecordShape& shape, std::string path);

  // The field's value; refused when missing.
  Result<const json::Value*, std::string> required(std::size_t index) const;
  // The field's value, or nullptr when it is missing or null.
  const json::Value* optional(std::size_t index) const;
  // Dotted path of the field, for nested records and reasons.
  std::string path(std::size_t index) const;

 private:
  std::string path_;
  std::vector<std::string_view> names_;
  std::vector<const json::Value*> values_;
};

// Typed reads of one field value; `path` names it in a refusal.
Result<std::string, std::string> read_string(const json::Value& value, std::string_view path);
Result<bool, std::string> read_bool(const json::Value& value, std::string_view path);
// A JSON integer literal from 0 to `max`; `type_name` is e.g. "u32".
Result<std::uint64_t, std::string> read_unsigned(const json::Value& value, std::uint64_t max,
                                                 std::string_view type_name, std::string_view path);

Result<std::string, std::string> required_string(const FieldSet& set, std::size_t index);
Result<std::optional<std::string>, std::string> optional_string(const FieldSet& set, std::size_t index);
Result<bool, std::string> required_bool(const FieldSet& set, std::size_t index);
Result<std::uint64_t, std::string> required_unsigned(const FieldSet& set, std::size_t index, std::uint64_t max,
                                                     std::string_view type_name);

}  // namespace corvane_zozi_lib::contracts::fields
