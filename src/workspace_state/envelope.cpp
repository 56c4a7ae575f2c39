#include "workspace_state/envelope.h"

#include <algorithm>
#include <array>
#include <optional>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvane_zozi_lib::workspace_state {
namespace {

constexpr std::string_view kHead = R"({"schemaVersion":1,"generation":)";
constexpr std::string_view kEntriesOpen = R"(,"entries":{)";
constexpr std::string_view kTail = "}}";
constexpr std::size_t kMaxDepth = 128;

constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
constexpr std::size_t kSliceBytes = std::size_t{256} << 10;

// How many bytes the writer turns each byte into: '"', '\\' and the five
// control characters with a short escape take two, other control characters
// six (\u00xx), everything else (UTF-8 included) is copied.
constexpr std::array<std::uint8_t, 256> make_escaped_widths() {
  std::array<std::uint8_t, 256> widths{};
  for (std::size_t c = 0; c < widths.size(); ++c) widths[c] = c < 0x20 ? 6 : 1;
  for (unsigned char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) widths[c] = 2;
  return widths;
}
constexpr auto kEscapedWidths = make_escaped_widths();

// Length of the quoted string, or nullopt when the text is not UTF-8.
std::optional<std::size_t> quoted_length(std::string_view text) {
  std::size_t length = 2;
  unsigned char seen = 0;
  for (unsigned char c : text) {
    length += kEscapedWidths[c];
    seen |= c;
  }
  if ((seen & 0x80) != 0 && !json::is_valid_utf8(text)) return std::nullopt;
  return length;
}

std::string head(std::uint64_t generation) {
  std::string text(kHead);
  json::append_u64(text, generation);
  text += kEntriesOpen;
  return text;
}

std::string field_list() { return "expected exactly schemaVersion, generation and entries"; }

}  // namespace

Result<std::size_t, EncodeError> envelope_size(std::uint64_t generation, const Entries& entries,
                                               std::size_t max_bytes) {
  std::size_t total = head(generation).size() + kTail.size();
  if (!entries.empty()) total += entries.size() * 2 - 1;  // ':' per entry, ',' between
  for (const auto& [key, value] : entries) {
    const auto key_length = quoted_length(key);
    const auto value_length = quoted_length(value);
    if (!key_length || !value_length) return make_err(EncodeError::invalid_utf8);
    total += *key_length + *value_length;
    if (total > max_bytes) return make_err(EncodeError::too_large);
  }
  if (total > max_bytes) return make_err(EncodeError::too_large);
  return total;
}

bool encode_envelope_to(std::uint64_t generation, const Entries& entries,
                        const std::function<bool(std::string_view)>& sink) {
  std::string piece = head(generation);
  piece.reserve(kPieceBytes + 64);
  std::string scratch;
  auto flush_if_full = [&] {
    if (piece.size() < kPieceBytes) return true;
    const bool ok = sink(piece);
    piece.clear();
    return ok;
  };
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) piece += ',';
    first = false;
    json::append_string(piece, key);
    piece += ':';
    if (value.size() <= kSliceBytes) {
      json::append_string(piece, value);
      if (!flush_if_full()) return false;
      continue;
    }
    // A long value goes out in slices, so no buffer ever holds all of it
    // escaped. Each slice ends on a character boundary and bytes escape one
    // by one, so the slices' texts joined are the text of the whole value.
    piece += '"';
    std::string_view rest(value);
    while (!rest.empty()) {
      std::size_t cut = std::min(rest.size(), kSliceBytes);
      while (cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
      scratch.clear();
      json::append_string(scratch, rest.substr(0, cut));
      piece.append(scratch, 1, scratch.size() - 2);  // without the quotes
      rest.remove_prefix(cut);
      if (!flush_if_full()) return false;
    }
    piece += '"';
  }
  piece += kTail;
  return sink(piece);
}

Result<std::string, EncodeError> encode_envelope(std::uint64_t generation, const Entries& entries,
                                                 std::size_t max_bytes) {
  auto size = envelope_size(generation, entries, max_bytes);
  if (!size) return make_err(size.error());
  std::string text;
  text.reserve(*size);
  encode_envelope_to(generation, entries, [&text](std::string_view piece) {
    text += piece;
    return true;
  });
  return text;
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
      return make_err("entry \"" + it->first + "\" is " + std::string(it->second.type_name()) + ", expected a string");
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
