// json: the writer. Compact JSON text with the system's rules:
//  - strings: '"' and '\' escaped, control characters below 0x20 as \b \t \n
//    \f \r or \u00xx (lower-case hex); '/' and non-ASCII written as they are;
//    invalid UTF-8 is replaced by U+FFFD (never an exception);
//  - integers: exact decimal for the full 64-bit ranges;
//  - floats: NaN and the infinities as null; otherwise the shortest text that
//    reads back to the same double, whole values with ".0", fixed notation for
//    decimal exponents -5..15, else d[.ddd]e(+|-)x.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace corvane_zozi_lib::json {

void append_string(std::string& out, std::string_view text);
void append_u64(std::string& out, std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);
void append_f64(std::string& out, double value);

// The longest text format_f64 writes: "-0.0000" and 17 digits, or a sign, 17
// digits, the point and "e-324".
inline constexpr std::size_t kMaxF64TextBytes = 32;
// Writes the text of a finite double at `text` (room for kMaxF64TextBytes)
// and returns its length.
std::size_t format_f64(double value, char* text);

enum class KeyOrder { as_stored, sorted };

// Writes a value as compact text, into a buffer reserved once at the text's
// exact size. With KeyOrder::sorted every object's members are written in
// ascending byte order of their keys (the "value form").
std::string write(const Value& value, KeyOrder order = KeyOrder::as_stored);

// Room a command reply's buffer keeps past its text, so that the envelope a
// bridge or a test host writes around the reply ({"page":N,"ok":true,
// "value":…} and a newline) fits in the same buffer.
inline constexpr std::size_t kReplyEnvelopeBytes = 64;
// write() for a command reply: the buffer also holds kReplyEnvelopeBytes.
std::string write_reply(const Value& value, KeyOrder order = KeyOrder::as_stored);
void write_to(std::string& out, const Value& value, KeyOrder order = KeyOrder::as_stored);
// The length of write(value, order), counted without writing the text.
std::size_t written_size(const Value& value, KeyOrder order = KeyOrder::as_stored);

// Streaming writer for records written field by field straight into one
// buffer; it places the commas. Misuse (a value without a key inside an
// object) is a programming error and is not checked in release builds.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& u64(std::uint64_t value);
  Writer& i64(std::int64_t value);
  Writer& f64(double value);
  Writer& boolean(bool value);
  Writer& null();
  // The value, or null when absent.
  Writer& string_or_null(const std::optional<std::string>& text);
  Writer& u64_or_null(const std::optional<std::uint64_t>& value);
  Writer& i64_or_null(const std::optional<std::int64_t>& value);
  Writer& value(const Value& value, KeyOrder order = KeyOrder::as_stored);
  // Already-encoded JSON text, inserted as one value.
  Writer& raw(std::string_view json_text);

 private:
  // Keys up to this length that need no escapes wait in `pending_` and go
  // out with the value after them.
  static constexpr std::size_t kShortKeyBytes = 60;

  // Whether a comma goes before the next item; marks the item as written.
  bool take_separator();
  void flush_key();
  // Writes the waiting key and the separator the next item needs.
  void separate();
  template <typename Number>
  void put_number(Number value);

  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
  // A waiting key (",\"name\":") and room for a number after it.
  char pending_[kShortKeyBytes + 4 + kMaxF64TextBytes + 1];
  std::size_t pending_size_ = 0;
};

}  // namespace corvane_zozi_lib::json
