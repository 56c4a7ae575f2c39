// contracts: field-level decoding helpers shared by the user-data records
// (read requests, change requests and the stored library). Pure functions,
// safe from any thread.
//
// Reasons read like a JSON reader's ("invalid type: string, expected u64",
// "missing field `path`") and name where the fault is (" at `request.offset`").
// A string value is never echoed: a misplaced secret must not reach a message.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace corvane_zozi_lib::contracts::user_data_fields {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::vector<std::string_view>& names);

// What was found, for a type or value fault: numbers are shown, strings not.
std::string describe_found(const json::Value& found);

std::string invalid_type(const json::Value& found, std::string_view expected);
std::string missing_field(std::string_view name);
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& expected);
std::string duplicate_field(std::string_view name);
std::string invalid_length(std::size_t length, std::string_view expected);

// Appends " at `path`" to a reason when the fault is below the top level.
std::string at(std::string reason, std::string_view path);
std::string child(std::string_view path, std::string_view key);
std::string element(std::string_view path, std::size_t index);

// Integer member of width `max` (u8, u32, u64): a JSON integer from 0 to max.
// A negative integer or one above max is an invalid value; anything else,
// floats included, is the wrong type. `kind` names the width ("u64").
Result<std::uint64_t, std::string> read_unsigned(const json::Value& value, std::uint64_t max,
                                                 std::string_view kind);
Result<std::string, std::string> read_string(const json::Value& value);
Result<bool, std::string> read_bool(const json::Value& value);

// The members of an object in ascending byte order of their keys; of a key
// given more than once only the last member is kept (as a lookup would).
std::vector<const json::Member*> sorted_members(const json::Object& object);

// Members of an object in the order they were written.
std::vector<const json::Member*> document_members(const json::Object& object);

// A fault with its place already attached, or none.
using Fault = std::optional<std::string>;

// One member of a record: its key, whether it must be present, and how its
// value is decoded into the record (`path` is the member's own place).
template <typename Record>
struct MemberRule {
  std::string_view name;
  bool required;
  Fault (*take)(const json::Value& value, const std::string& path, Record& record);
};

// Decodes the given members of the object at `path` by the rules: a key
// without a rule is an unknown field, a repeated key a duplicate field; after
// the walk the first absent required member, in rule order, is missing.
template <typename Record, std::size_t N>
Fault decode_members(std::span<const json::Member* const> members, const std::string& path,
                     const std::array<MemberRule<Record>, N>& rules, Record& record) {
  std::array<bool, N> seen{};
  for (const json::Member* member : members) {
    std::size_t i = 0;
    while (i < N && rules[i].name != member->first) ++i;
    if (i == N) {
      std::vector<std::string_view> names;
      for (const auto& rule : rules) names.push_back(rule.name);
      return at(unknown_field(member->first, names), path);
    }
    if (seen[i]) return at(duplicate_field(rules[i].name), path);
    seen[i] = true;
    if (Fault fault = rules[i].take(member->second, child(path, rules[i].name), record)) return fault;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (rules[i].required && !seen[i]) return at(missing_field(rules[i].name), path);
  }
  return std::nullopt;
}

// Member decoders for MemberRule::take, one per kind of field.

template <typename Record, std::string Record::*member>
Fault take_string(const json::Value& value, const std::string& path, Record& record) {
  auto text = read_string(value);
  if (!text) return at(std::move(text).error(), path);
  record.*member = std::move(text).value();
  return std::nullopt;
}

// Null and an absent member both mean no text.
template <typename Record, std::optional<std::string> Record::*member>
Fault take_optional_string(const json::Value& value, const std::string& path, Record& record) {
  if (value.is_null()) {
    (record.*member).reset();
    return std::nullopt;
  }
  auto text = read_string(value);
  if (!text) return at(std::move(text).error(), path);
  record.*member = std::move(text).value();
  return std::nullopt;
}

template <typename Record, bool Record::*member>
Fault take_bool(const json::Value& value, const std::string& path, Record& record) {
  auto flag = read_bool(value);
  if (!flag) return at(std::move(flag).error(), path);
  record.*member = flag.value();
  return std::nullopt;
}

// Name of an unsigned width in reasons.
template <typename T>
constexpr std::string_view unsigned_kind() {
  static_assert(std::is_unsigned_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
  if constexpr (sizeof(T) == 1) return "u8";
  if constexpr (sizeof(T) == 2) return "u16";
  if constexpr (sizeof(T) == 4) return "u32";
  return "u64";
}

template <typename T>
Result<T, std::string> read_width(const json::Value& value) {
  auto number = read_unsigned(value, std::numeric_limits<T>::max(), unsigned_kind<T>());
  if (!number) return make_err(std::move(number).error());
  return static_cast<T>(number.value());
}

template <typename Record, typename T, T Record::*member>
Fault take_unsigned(const json::Value& value, const std::string& path, Record& record) {
  auto number = read_width<T>(value);
  if (!number) return at(std::move(number).error(), path);
  record.*member = number.value();
  return std::nullopt;
}

}  // namespace corvane_zozi_lib::contracts::user_data_fields
