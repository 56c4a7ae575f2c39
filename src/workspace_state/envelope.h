// workspace_state: the document kept in each state file, the envelope
// {"schemaVersion":1,"generation":N,"entries":{...}} - its exact compact text
// and its strict decoder. Pure functions; no I/O, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "workspace_state/workspace_state.h"

namespace corvane_zozi_lib::workspace_state {

struct Envelope {
  std::uint8_t schema_version = 1;
  std::uint64_t generation = 0;
  Entries entries;
};

enum class EncodeError {
  too_large,     // the text would exceed the limit
  invalid_utf8,  // a key or value is not UTF-8; it could not be kept as it is
};

// The exact length of the document text for these entries, found without
// building it: fails when the text would be longer than `max_bytes` or a key
// or value is not UTF-8 (the writer would replace bytes, and the file would
// no longer hold what memory holds).
Result<std::size_t, EncodeError> envelope_size(std::uint64_t generation, const Entries& entries,
                                               std::size_t max_bytes = kMaxEnvelopeBytes);

// Writes the compact text to `sink` in pieces of about a megabyte (one piece
// can be as long as the largest escaped value): members in the order
// schemaVersion, generation, entries; entries in key-byte order; only '"',
// '\' and control characters escaped. Stops and answers false as soon as
// `sink` does. Keys and values must be UTF-8 (see envelope_size).
bool encode_envelope_to(std::uint64_t generation, const Entries& entries,
                        const std::function<bool(std::string_view)>& sink);

// The whole text at once, after the checks of envelope_size.
Result<std::string, EncodeError> encode_envelope(std::uint64_t generation, const Entries& entries,
                                                 std::size_t max_bytes = kMaxEnvelopeBytes);

// Decodes a document: an object with exactly the three members (or the array
// form [schemaVersion, generation, entries]), schemaVersion an integer below
// 256, generation an unsigned 64-bit integer, entries an object of strings (a
// key given twice keeps its last value), nesting at most 128 deep. The error
// says why the text was refused. The store's own limits (version 1, key rule,
// value length) are checked by check_envelope.
Result<Envelope, std::string> decode_envelope(std::string_view text);

// The store's rules for a decoded document; the error says which one failed.
Result<Unit, std::string> check_envelope(const Envelope& envelope);

}  // namespace corvane_zozi_lib::workspace_state
