/*
 * Builds the reason texts and does the part of record decoding that needs no templates. The
 * header's decoders match keys through index_of and take their values either from a list of
 * members (sorted_members, document_members, split_tag) or from the slots of collect_fields; the
 * typed reads then give a value or a reason that still lacks its place. Member lists, tags and
 * slots are pointers into the parsed JSON, so that value must stay alive and unchanged until
 * decoding is over.
 */
#include "contracts/record_fields.h"

#include <algorithm>

#include "json/reader.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts::fields {

namespace {

// A bounded key is cut to this many bytes (whole characters only).
constexpr std::size_t kMaxKeyShown = 64;

// Keys are named back to the caller; control characters are escaped so that a
// reason always fits on one diagnostic line.
std::string shown_key(std::string_view key, KeyShown shown) {
  std::size_t end = key.size();
  // The cut must not split a UTF-8 character. While the first byte left out is a continuation byte
  // (10xxxxxx), the cut moves back, until the whole character is left out. With a three-byte
  // character at bytes 63 to 65, `end` goes from 64 to 63 and 63 bytes are shown. Reading key[end]
  // is in range because `end` is below the key's size here.
  if (shown == KeyShown::bounded && end > kMaxKeyShown) {
    end = kMaxKeyShown;
    while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) --end;
  }
  std::string out;
  for (std::size_t i = 0; i < end; ++i) {
    // Compared as unsigned: where char is signed, the bytes of non-ASCII characters would be
    // negative, pass the test for control characters and be escaped.
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7F || (shown == KeyShown::bounded && c == '`')) {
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

}  // namespace

std::string child_path(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  return std::string(parent) + "." + std::string(name);
}

// With an empty parent the result is just the index, such as "[3]".
std::string element_path(std::string_view parent, std::size_t index) {
  std::string out(parent);
  out += "[";
  json::append_u64(out, index);
  out += "]";
  return out;
}

std::string at(std::string reason, std::string_view path) {
  if (path.empty()) return reason;
  return reason + " at `" + std::string(path) + "`";
}

// Numbers break out of the switch to share the closing backtick after it; the other cases return a
// finished text at once.
std::string describe_found(const json::Value& found, Found form) {
  if (form == Found::type_only) return std::string(found.type_name());
  std::string out;
  switch (found.type()) {
    case json::Type::null:
      return "null";
    case json::Type::boolean:
      return found.as_bool() ? "boolean `true`" : "boolean `false`";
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
    case json::Type::string:
      return "string";  // never the text itself
    case json::Type::array:
      return "sequence";
    case json::Type::object:
      return "map";
    case json::Type::raw:
      return "value";
  }
  out += "`";
  return out;
}

std::string expected_names(std::span<const std::string_view> names, NameList wording) {
  const bool pair = wording == NameList::natural && names.size() == 2;
  // Natural wording leaves out "one of " for one or two names. An empty list gives an empty text
  // in natural wording and a bare "one of " otherwise.
  std::string out = (wording == NameList::one_of || names.size() > 2) ? "one of " : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += pair ? " or " : ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

std::string invalid_type(const json::Value& found, std::string_view expected, std::string_view path, Found form) {
  return at("invalid type: " + describe_found(found, form) + ", expected " + std::string(expected), path);
}

std::string invalid_value(std::string_view found, std::string_view expected, std::string_view path) {
  return at("invalid value: " + std::string(found) + ", expected " + std::string(expected), path);
}

std::string invalid_length(std::size_t length, std::string_view expected, std::string_view path) {
  std::string out = "invalid length ";
  json::append_u64(out, length);
  return at(out + ", expected " + std::string(expected), path);
}

std::string missing_field(std::string_view name, std::string_view path) {
  return at("missing field `" + std::string(name) + "`", path);
}

std::string duplicate_field(std::string_view name, std::string_view path) {
  return at("duplicate field `" + std::string(name) + "`", path);
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected, UnknownFieldForm form,
                          std::string_view path) {
  // The key is the one part taken from the input, so it goes through shown_key; the expected names
  // come from the caller's table and are quoted as they are.
  return at("unknown field `" + shown_key(key, form.key) + "`, expected " + expected_names(expected, form.names), path);
}

std::string unknown_variant(std::span<const std::string_view> names, NameList wording, std::string_view path) {
  return at("unknown variant, expected " + expected_names(names, wording), path);
}

std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

Result<std::string, std::string> read_string(const json::Value& value) {
  if (!value.is_string()) return make_err(invalid_type(value, "a string"));
  return value.as_string();
}

Result<bool, std::string> read_bool(const json::Value& value) {
  if (!value.is_bool()) return make_err(invalid_type(value, "a boolean"));
  return value.as_bool();
}

// For a u8 (max 255), 300 falls through to the signed case and gives "invalid value: integer
// `300`, expected u8". The signed case is refused without looking at the sign, so a non-negative
// integer is accepted only if the JSON value holds it as unsigned.
Result<std::uint64_t, std::string> read_unsigned(const json::Value& value, std::uint64_t max, std::string_view kind,
                                                 Found found) {
  switch (value.type()) {
    case json::Type::unsigned_integer:
      if (value.as_u64() <= max) return value.as_u64();
      [[fallthrough]];
    case json::Type::signed_integer:  // the number is shown whatever `found` says: it is the fault
      return make_err(invalid_value(describe_found(value), kind));
    default:
      return make_err(invalid_type(value, kind, {}, found));
  }
}

std::vector<const json::Member*> sorted_members(const json::Object& object) {
  std::vector<const json::Member*> members = document_members(object);
  // The sort must be stable: equal keys stay in written order, so the last of a run is the one
  // written last. Members b:1, a:2, b:3 sort to a:2, b:1, b:3, and the loop below keeps a:2 and
  // b:3.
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

// Repeated keys stay in the list, which lets decode_members report them as duplicates.
std::vector<const json::Member*> document_members(const json::Object& object) {
  std::vector<const json::Member*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  return members;
}

// Goes through sorted_members, so of a repeated tag the last one counts, and repeats among the
// other members are already gone: decode_members finds no duplicate in `rest`.
Tagged split_tag(const json::Object& object, std::string_view tag_key) {
  Tagged tagged;
  for (const json::Member* member : sorted_members(object)) {
    if (member->first == tag_key) {
      tagged.tag = &member->second;
    } else {
      tagged.rest.push_back(member);
    }
  }
  return tagged;
}

Result<std::vector<const json::Value*>, std::string> collect_fields(const json::Value& value,
                                                                    std::string_view record_name,
                                                                    std::span<const std::string_view> names,
                                                                    const std::string& path, UnknownKeys unknown) {
  // A slot left at nullptr means the member was absent. A member written as JSON null gets a
  // pointer to that null value instead, so the two stay distinct for the rules.
  std::vector<const json::Value*> slots(names.size(), nullptr);
  const std::string expected = "struct " + std::string(record_name);
  if (value.is_array()) {
    const json::Array& items = value.as_array();
    // Elements are matched by position alone, so optional members need an element too, for example
    // null. Two names and one element give "invalid length 1, expected struct ... with 2
    // elements".
    if (items.size() != names.size()) {
      return make_err(
          invalid_length(items.size(), expected + " with " + std::to_string(names.size()) + " elements", path));
    }
    for (std::size_t i = 0; i < items.size(); ++i) slots[i] = &items[i];
    return slots;
  }
  if (!value.is_object()) return make_err(invalid_type(value, expected, path));
  // Values are not looked at in this walk, so an unknown key is reported ahead of a bad value or a
  // missing member, wherever it stands in the object.
  for (const json::Member& member : value.as_object()) {
    const auto index = index_of(names, member.first);
    if (!index) {
      if (unknown == UnknownKeys::ignore) continue;
      return make_err(unknown_field(member.first, names, kRecordForm, path));
    }
    slots[*index] = &member.second;  // a repeated key keeps its last value, as the generic value does
  }
  return slots;
}

// Repeats have to be refused while the text is read: collect_fields would later keep the last
// value without a word. Of the reader's error just the message is passed on.
Result<json::Value, std::string> read_document(std::string_view text) {
  auto document = json::read(text, json::ReadOptions::refuse_duplicates());
  if (!document) return make_err(std::move(document).error().message);
  return std::move(document).value();
}

}  // namespace corvane_zozi_lib::contracts::fields
