// contracts: the shared pieces every decoder of this module builds on: reasons
// in the style of a JSON reader ("invalid type: string, expected u64 at
// `request.offset`"), typed reads of one value, and table-driven decoding of a
// record's members. A reason names the place of a fault as a dotted path and
// never holds a string value, so a misplaced secret cannot reach a message or
// a log. Stateless; thread-safe.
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

namespace corvane_zozi_lib::contracts::fields {

// ---- Places ---------------------------------------------------------------

// "a.b" from a parent path and a member name ("" is the top level).
std::string child_path(std::string_view parent, std::string_view name);
// "a[3]".
std::string element_path(std::string_view parent, std::size_t index);
// Appends " at `path`" to a reason when the fault lies below the top level.
std::string at(std::string reason, std::string_view path);

// ---- Reasons ----------------------------------------------------------------

// How a value that was found is named: with its number or boolean shown
// ("integer `5`"), or by its JSON type alone ("integer"). A string is only
// ever named by its type.
enum class Found { described, type_only };
std::string describe_found(const json::Value& found, Found form = Found::described);

// How an unknown key is shown back: with control characters escaped, or
// bounded (at most 64 bytes of whole characters, then "...", with control
// characters and backticks escaped).
enum class KeyShown { escaped, bounded };
// How a list of expected names is worded: always "one of `a`, `b`", or
// naturally ("`a`", "`a` or `b`", "one of `a`, `b`, `c`").
enum class NameList { one_of, natural };

struct UnknownFieldForm {
  KeyShown key;
  NameList names;
};

// The forms in use. Their texts are published and pinned, so each group of
// decoders keeps its own.
inline constexpr UnknownFieldForm kRecordForm{KeyShown::bounded, NameList::one_of};     // AI, result-file, MCP
inline constexpr UnknownFieldForm kUserDataForm{KeyShown::escaped, NameList::natural};  // user-data records
inline constexpr UnknownFieldForm kQueryForm{KeyShown::escaped, NameList::one_of};      // market query input

std::string expected_names(std::span<const std::string_view> names, NameList wording);

// "invalid type: <found>, expected <expected>[ at `<path>`]".
std::string invalid_type(const json::Value& found, std::string_view expected, std::string_view path = {},
                         Found form = Found::described);
// "invalid value: <found>, expected <expected>[ at ...]"; `found` already named.
std::string invalid_value(std::string_view found, std::string_view expected, std::string_view path = {});
std::string invalid_length(std::size_t length, std::string_view expected, std::string_view path = {});
std::string missing_field(std::string_view name, std::string_view path = {});
std::string duplicate_field(std::string_view name, std::string_view path = {});
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected, UnknownFieldForm form,
                          std::string_view path = {});
// "unknown variant, expected <names>[ at ...]"; the text given is never repeated.
std::string unknown_variant(std::span<const std::string_view> names, NameList wording, std::string_view path = {});

// Index of `name` in `names` (exact, byte for byte).
std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name);

// ---- Typed reads of one value -------------------------------------------------
// A reason from these has no place yet; the caller appends it with at().

Result<std::string, std::string> read_string(const json::Value& value);
Result<bool, std::string> read_bool(const json::Value& value);
// A JSON integer from 0 to `max`: a negative one or one above `max` is an
// invalid value, anything else (floats included) the wrong type. `kind` names
// the width ("u64"); `found` says how a value of the wrong type is named.
Result<std::uint64_t, std::string> read_unsigned(const json::Value& value, std::uint64_t max, std::string_view kind,
                                                 Found found = Found::described);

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

// ---- Members of an object -----------------------------------------------------

// The members in ascending byte order of their keys; of a key given more than
// once only the last member is kept (as a lookup would).
std::vector<const json::Member*> sorted_members(const json::Object& object);
// The members in the order they were written.
std::vector<const json::Member*> document_members(const json::Object& object);

// An internally tagged object: its tag's value (nullptr when absent) and its
// other members, in ascending key order as sorted_members gives them.
struct Tagged {
  const json::Value* tag = nullptr;
  std::vector<const json::Member*> rest;
};
Tagged split_tag(const json::Object& object, std::string_view tag_key);

// ---- Table-driven decoding of a record ---------------------------------------
// One rule table serves two walks, decode_members and decode_fields; they
// differ only in which fault is met first, and each group's order is pinned.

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

template <typename Record, std::size_t N>
using Rules = std::array<MemberRule<Record>, N>;

template <typename Record, std::size_t N>
std::array<std::string_view, N> rule_names(const Rules<Record, N>& rules) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = rules[i].name;
  return names;
}

// Decodes the given members of the object at `path` as they come: a key
// without a rule is an unknown field, a repeated key a duplicate field, a bad
// value a fault of its own; after the walk the first absent required member,
// in rule order, is missing.
template <typename Record, std::size_t N>
Fault decode_members(std::span<const json::Member* const> members, const std::string& path,
                     const Rules<Record, N>& rules, Record& record, UnknownFieldForm form) {
  const auto names = rule_names(rules);
  std::array<bool, N> seen{};
  for (const json::Member* member : members) {
    const auto i = index_of(names, member->first);
    if (!i) return unknown_field(member->first, names, form, path);
    if (seen[*i]) return duplicate_field(names[*i], path);
    seen[*i] = true;
    if (Fault fault = rules[*i].take(member->second, child_path(path, names[*i]), record)) return fault;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (rules[i].required && !seen[i]) return missing_field(names[i], path);
  }
  return std::nullopt;
}

// One variant of an internally tagged union, from the members beside its tag
// (decode_members), wrapped as the union.
template <typename Union, typename Variant, std::size_t N>
Result<Union, std::string> decode_variant(std::span<const json::Member* const> members, const std::string& path,
                                          const Rules<Variant, N>& rules, UnknownFieldForm form) {
  Variant variant{};
  if (Fault fault = decode_members(members, path, rules, variant, form)) return make_err(std::move(*fault));
  return Union{std::move(variant)};
}

enum class UnknownKeys { refuse, ignore };

// A record's member values, one slot per name in declaration order, from its
// object form (unknown keys refused in kRecordForm or ignored; a repeated key
// keeps its last value) or its array form (exactly one element per name).
// Anything else is the wrong type, "struct <record_name>".
Result<std::vector<const json::Value*>, std::string> collect_fields(const json::Value& value,
                                                                    std::string_view record_name,
                                                                    std::span<const std::string_view> names,
                                                                    const std::string& path, UnknownKeys unknown);

// Decodes a record whole: all members are gathered first (an unknown key is
// the first fault), then decoded in rule order, an absent required member
// refused where its turn comes.
template <typename Record, std::size_t N>
Fault decode_fields(const json::Value& value, std::string_view record_name, const Rules<Record, N>& rules,
                    Record& record, const std::string& path, UnknownKeys unknown = UnknownKeys::refuse) {
  const auto names = rule_names(rules);
  auto slots = collect_fields(value, record_name, names, path, unknown);
  if (!slots) return std::move(slots).error();
  for (std::size_t i = 0; i < N; ++i) {
    const json::Value* member = slots.value()[i];
    if (member == nullptr) {
      if (rules[i].required) return missing_field(names[i], path);
      continue;
    }
    if (Fault fault = rules[i].take(*member, child_path(path, names[i]), record)) return fault;
  }
  return std::nullopt;
}

// decode_fields at the top level, into a fresh record.
template <typename Record, std::size_t N>
Result<Record, std::string> decode_record(const json::Value& value, std::string_view record_name,
                                          const Rules<Record, N>& rules, UnknownKeys unknown = UnknownKeys::refuse) {
  Record record{};
  if (Fault fault = decode_fields(value, record_name, rules, record, "", unknown)) return make_err(std::move(*fault));
  return record;
}

// A stored document's text: a key given twice is refused at every level; the
// error is the reader's message.
Result<json::Value, std::string> read_document(std::string_view text);

// decode_record of a stored document's text.
template <typename Record, std::size_t N>
Result<Record, std::string> decode_document(std::string_view text, std::string_view record_name,
                                            const Rules<Record, N>& rules) {
  auto document = read_document(text);
  if (!document) return make_err(std::move(document).error());
  return decode_record(document.value(), record_name, rules);
}

// Member decoders for MemberRule::take.

// Reads the value with `read` into the member.
template <typename Record, typename T, T Record::*member, Result<T, std::string> (*read)(const json::Value&)>
Fault take(const json::Value& value, const std::string& path, Record& record) {
  auto decoded = read(value);
  if (!decoded) return at(std::move(decoded).error(), path);
  record.*member = std::move(decoded).value();
  return std::nullopt;
}

// Null, like an absent member, means no value.
template <typename Record, typename T, std::optional<T> Record::*member,
          Result<T, std::string> (*read)(const json::Value&)>
Fault take_optional(const json::Value& value, const std::string& path, Record& record) {
  if (value.is_null()) {
    (record.*member).reset();
    return std::nullopt;
  }
  auto decoded = read(value);
  if (!decoded) return at(std::move(decoded).error(), path);
  record.*member = std::move(decoded).value();
  return std::nullopt;
}

template <typename Record, std::string Record::*member>
Fault take_string(const json::Value& value, const std::string& path, Record& record) {
  return take<Record, std::string, member, &read_string>(value, path, record);
}

template <typename Record, std::optional<std::string> Record::*member>
Fault take_optional_string(const json::Value& value, const std::string& path, Record& record) {
  return take_optional<Record, std::string, member, &read_string>(value, path, record);
}

template <typename Record, bool Record::*member>
Fault take_bool(const json::Value& value, const std::string& path, Record& record) {
  return take<Record, bool, member, &read_bool>(value, path, record);
}

template <typename Record, typename T, T Record::*member>
Fault take_unsigned(const json::Value& value, const std::string& path, Record& record) {
  return take<Record, T, member, &read_width<T>>(value, path, record);
}

}  // namespace corvane_zozi_lib::contracts::fields
