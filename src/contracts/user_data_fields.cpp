/*
 * Words the decoding faults and does the basic reads behind the member decoders in the header. The
 * read functions return a reason without a place; the take_ templates add it with at, using paths
 * grown by child and element. The two member listings feed decode_members, and the choice between
 * them matters: sorted_members has already dropped repeated keys, so only document_members lets a
 * duplicate be reported.
 */
#include "contracts/user_data_fields.h"

#include <algorithm>

#include "json/writer.h"

namespace corvane_zozi_lib::contracts::user_data_fields {

namespace {

// Keys are shown backticked with control characters escaped, so a reason
// always fits on one diagnostic line.
std::string quoted_key(std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "`";
  // The byte must be unsigned: as a signed char, UTF-8 bytes from 0x80 up would be negative and be
  // escaped as if below 0x20.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "`";
  return out;
}

}  // namespace

std::string expected_names(const std::vector<std::string_view>& names) {
  std::string out;
  // The prefix starts at three names, since two are joined by "or". An empty list gives empty
  // text.
  if (names.size() > 2) out = "one of ";
  std::size_t i = 0;
  for (std::string_view name : names) {
    if (i > 0) out += (names.size() == 2) ? " or " : ", ";
    out += "`";
    out += name;
    out += "`";
    ++i;
  }
  return out;
}

std::string describe_found(const json::Value& found) {
  std::string out;
  switch (found.type()) {
    case json::Type::null: return "null";
    case json::Type::boolean: return found.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Type::unsigned_integer:
      out = "integer `";
      json::append_u64(out, found.as_u64());
      break;
    case json::Type::signed_integer:
      out = "integer `";
      json::append_i64(out, found.as_i64());
      break;
    case json::Type::floating:
      out = "floating point `";
      json::append_f64(out, found.as_f64());
      break;
    case json::Type::string: return "string";
    case json::Type::array: return "sequence";
    case json::Type::object: return "map";
  }
  // Only the three number cases get here, each with its backtick still open; the other cases have
  // returned.
  out += "`";
  return out;
}

std::string invalid_type(const json::Value& found, std::string_view expected) {
  return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field " + quoted_key(name); }

std::string unknown_field(std::string_view key, const std::vector<std::string_view>& expected) {
  return "unknown field " + quoted_key(key) + ", expected " + expected_names(expected);
}

std::string duplicate_field(std::string_view name) { return "duplicate field " + quoted_key(name); }

std::string invalid_length(std::size_t length, std::string_view expected) {
  std::string out = "invalid length ";
  json::append_u64(out, length);
  return out + ", expected " + std::string(expected);
}

// An empty path means the top level and leaves the reason as it is. "missing field `id`" with path
// "records[2]" becomes "missing field `id` at `records[2]`".
std::string at(std::string reason, std::string_view path) {
  if (path.empty()) return reason;
  return reason + " at `" + std::string(path) + "`";
}

std::string child(std::string_view path, std::string_view key) {
  // Without this a top-level key would begin with a dot.
  if (path.empty()) return std::string(key);
  return std::string(path) + "." + std::string(key);
}

std::string element(std::string_view path, std::size_t index) {
  std::string out(path);
  out += "[";
  json::append_u64(out, index);
  out += "]";
  return out;
}

Result<std::uint64_t, std::string> read_unsigned(const json::Value& value, std::uint64_t max,
                                                 std::string_view kind) {
  switch (value.type()) {
    case json::Type::unsigned_integer:
      // A value above max falls through to share the reason below. With max 255, 255 is returned,
      // while 256 gives "invalid value: integer `256`, expected u8".
      if (value.as_u64() <= max) return value.as_u64();
      [[fallthrough]];
    // Refused whatever the number is, so this relies on non-negative integers arriving as
    // unsigned_integer.
    case json::Type::signed_integer:
      return make_err("invalid value: " + describe_found(value) + ", expected " + std::string(kind));
    default: return make_err(invalid_type(value, kind));
  }
}

Result<std::string, std::string> read_string(const json::Value& value) {
  if (!value.is_string()) return make_err(invalid_type(value, "a string"));
  return value.as_string();
}

Result<bool, std::string> read_bool(const json::Value& value) {
  if (!value.is_bool()) return make_err(invalid_type(value, "a boolean"));
  return value.as_bool();
}

std::vector<const json::Member*> sorted_members(const json::Object& object) {
  std::vector<const json::Member*> members;
  members.reserve(object.size());
  // The pointers refer to the object's own members, so the object must outlive the result and stay
  // unchanged while it is used.
  for (const auto& member : object) members.push_back(&member);
  // Stability keeps equal keys in written order, so the last of a run is also the last one
  // written. Members b=1, a=2, b=3 sort to a=2, b=1, b=3 and leave a=2, b=3.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
  // Keep the last of each run of equal keys.
  std::vector<const json::Member*> unique;
  unique.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
    unique.push_back(members[i]);
  }
  return unique;
}

std::vector<const json::Member*> document_members(const json::Object& object) {
  std::vector<const json::Member*> members;
  members.reserve(object.size());
  // Repeated keys stay in the list, which is how decode_members can see and report them.
  for (const auto& member : object) members.push_back(&member);
  return members;
}

}  // namespace corvane_zozi_lib::contracts::user_data_fields
