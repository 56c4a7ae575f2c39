// json: the strict reader. Accepts exactly one JSON value (RFC 8259) with only
// whitespace around it; refuses a byte-order mark, invalid UTF-8 and lone
// surrogate escapes (unless told to keep such text), numbers beyond a
// double's range (unless told to keep them), control characters in
// strings and nesting deeper than max_depth. What happens to a key given twice in one object is chosen per
// document and per nesting level.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace corvane_zozi_lib::json {

enum class DuplicateKeys {
  keep_last,  // the later member replaces the earlier one (plain JSON.parse semantics)
  refuse,     // the document is refused
  keep_all,   // every member is kept in document order; the caller decides
};

struct ReadOptions {
  std::size_t max_depth = 128;
  // Policy for objects at nesting level `depth` (1 = the top-level object).
  std::function<DuplicateKeys(std::size_t depth)> duplicates = [](std::size_t) { return DuplicateKeys::keep_last; };
  // Strings and member names that are not valid UTF-8 are kept instead of
  // refusing the document: invalid bytes as they are, an escaped lone
  // surrogate as its three-byte form. is_valid_utf8 refuses either, so a
  // reader can drop just the record that holds one.
  bool keep_invalid_text = false;
  // A number too large for a double reads as an infinity of its sign
  // instead of refusing the document, so that a reader can drop just the
  // record that holds one.
  bool keep_out_of_range_numbers = false;

  static ReadOptions refuse_duplicates() {
    ReadOptions options;
    options.duplicates = [](std::size_t) { return DuplicateKeys::refuse; };
    return options;
  }
};

struct ReadError {
  std::string message;  // e.g. "trailing characters at line 1 column 7"
  std::size_t line = 0;
  std::size_t column = 0;
};

Result<Value, ReadError> read(std::string_view text, const ReadOptions& options = {});

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace corvane_zozi_lib::json
