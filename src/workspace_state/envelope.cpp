#include "workspace_state/envelope.h"

#include <algorithm>
#include <iterator>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvane_zozi_lib::workspace_state {
namespace {

constexpr std::string_view kHead = R"({"schemaVersion":1,"generation":)";
constexpr std::string_view kEntriesOpen = R"(,"entries":{)";
constexpr std::string_view kTail = "}}";
constexpr std::size_t kMaxDepth = 128;

// Length of the text if nothing needed escaping. Escapes only add bytes, so a
// map above the limit by this measure is refused without encoding anything.
std::size_t unescaped_length(std::uint64_t generation, const Entries& entries) {
  std::string digits;
  json::append_u64(digits, generation);
  std::size_t total = kHead.size() + digits.size() + kEntriesOpen.size() + kTail.size();
  for (const auto& [key, value] : entries) total += key.size() + value.size() + 4 + 1 + 1;  // quotes, ':', ','
  return entries.empty() ? total : total - 1;
}

std::string field_list() { return "expected exactly schemaVersion, generation and entries"; }

}  // namespace

Result<std::string, EncodeError> encode_envelope(std::uint64_t generation, const Entries& entries,
                                                 std::size_t max_bytes) {
  const std::size_t at_least = unescaped_length(generation, entries);
  if (at_least > max_bytes) return make_err(EncodeError::too_large);

  std::string out;
  out.reserve(at_least);
  out += kHead;
  json::append_u64(out, generation);
  out += kEntriesOpen;
  bool first = true;
  for (const auto& [key, value] : entries) {
    // The writer would replace bad bytes with U+FFFD, and the file would no
    // longer hold what memory holds.
    if (!json::is_valid_utf8(key) || !json::is_valid_utf8(value)) {
      return make_err(EncodeError::invalid_utf8);
    }
    if (!first) out += ',';
    first = false;
    json::append_string(out, key);
    out += ':';
    json::append_string(out, value);
    if (out.size() > max_bytes) return make_err(EncodeError::too_large);
  }
  out += kTail;
  if (out.size() > max_bytes) return make_err(EncodeError::too_large);
  return out;
}

Result<Envelope, std::string> decode_envelope(std::string_view text) {
  json::ReadOptions options;
  options.max_depth = kMaxDepth;
  // A field given twice is refused; inside entries the last value wins.
  options.duplicates = [](std::size_t depth) {
    return depth == 1 ? json::DuplicateKeys::refuse : json::DuplicateKeys::keep_last;
  };
  auto parsed = json::read(text, options);
  if (!parsed) return make_err("not a JSON document: " + parsed.error().message);
  json::Value& doc = parsed.value();

  json::Value* schema_version = nullptr;
  json::Value* generation = nullptr;
  json::Value* entries = nullptr;
  if (doc.is_object()) {
    for (auto& [name, value] : doc.as_object()) {
      json::Value** slot = name == "schemaVersion" ? &schema_version
                           : name == "generation"  ? &generation
                           : name == "entries"     ? &entries
                                                   : nullptr;
      if (slot == nullptr) return make_err("unknown field \"" + name + "\": " + field_list());
      if (*slot != nullptr) return make_err("duplicate field \"" + name + "\"");
      *slot = &value;
    }
    if (schema_version == nullptr) return make_err(std::string("missing field \"schemaVersion\""));
    if (generation == nullptr) return make_err(std::string("missing field \"generation\""));
    if (entries == nullptr) return make_err(std::string("missing field \"entries\""));
  } else if (doc.is_array()) {
    auto& items = doc.as_array();
    if (items.size() != 3) {
      return make_err("an array of " + std::to_string(items.size()) +
                      " elements; expected 3: schemaVersion, generation, entries");
    }
    schema_version = &items[0];
    generation = &items[1];
    entries = &items[2];
  } else {
    return make_err("invalid type: " + std::string(doc.type_name()) + ", expected an object");
  }

  Envelope envelope;
  // Integer literals that fit 64 bits are kept as integers; a fraction, an
  // exponent or "-0" arrives as a float, a negative number as signed.
  if (schema_version->type() != json::Type::unsigned_integer || schema_version->as_u64() > 255) {
    return make_err(std::string("schemaVersion is not an integer from 0 to 255"));
  }
  envelope.schema_version = static_cast<std::uint8_t>(schema_version->as_u64());
  if (generation->type() != json::Type::unsigned_integer) {
    return make_err(std::string("generation is not an unsigned 64-bit integer"));
  }
  envelope.generation = generation->as_u64();
  if (!entries->is_object()) {
    return make_err("invalid type for entries: " + std::string(entries->type_name()) + ", expected an object");
  }
  // Walk backwards so the last of a repeated key is the one kept and checked.
  auto& members = entries->as_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (envelope.entries.find(it->first) != envelope.entries.end()) continue;
    if (!it->second.is_string()) {
      return make_err("entry \"" + it->first + "\" is " + std::string(it->second.type_name()) +
                      ", expected a string");
    }
    envelope.entries.emplace(std::move(it->first), std::move(it->second.as_string()));
  }
  return envelope;
}

Result<Unit, std::string> check_envelope(const Envelope& envelope) {
  if (envelope.schema_version != 1) {
    return make_err("unsupported schemaVersion " + std::to_string(envelope.schema_version));
  }
  for (const auto& [key, value] : envelope.entries) {
    if (!validate_key(key)) return make_err(std::string("an entry key breaks the key rule"));
    if (value.size() > kMaxValueBytes) return make_err(std::string("an entry value is longer than 32 MiB"));
  }
  return Unit{};
}

}  // namespace corvane_zozi_lib::workspace_state
