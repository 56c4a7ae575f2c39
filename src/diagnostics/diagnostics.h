// diagnostics: the program's diagnostic lines on standard error. One line per
// event: a dotted event name followed by space-separated key=value pairs,
// written with one locked write so lines from different threads never mix.
// Control characters in values are escaped (\n, \r, \t, \xNN) and backslashes
// doubled, so text from venues, files or pages can never forge a second line.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvane_zozi_lib::diagnostics {

class Line {
 public:
  explicit Line(std::string_view event);

  Line& text(std::string_view key, std::string_view value);
  Line& u64(std::string_view key, std::uint64_t value);
  Line& i64(std::string_view key, std::int64_t value);
  Line& f64(std::string_view key, double value);
  Line& flag(std::string_view key, bool value);

  // The finished line without its line feed.
  const std::string& str() const { return line_; }

  // Writes the line (with a line feed) to the current sink.
  void emit() const;

 private:
  std::string line_;
};

// Floats in market diagnostic lines: plain decimal, the shortest digits that
// read back to the same double written without an exponent, no fraction
// when whole (3 -> "3", 12.5 -> "12.5", 1e-7 -> "0.0000001", 1e23 ->
// "100000000000000000000000", -0.0 -> "-0"); NaN -> "NaN", infinities ->
// "inf" / "-inf".
void append_plain_decimal(std::string& out, double value);
std::string plain_decimal(double value);

// Escapes a value so it stays on one line.
void append_escaped(std::string& out, std::string_view value);

// Where emitted lines go: standard error by default. Tests may capture them;
// pass nullptr to restore standard error.
using Sink = std::function<void(std::string_view line_with_newline)>;
void set_sink(Sink sink);

}  // namespace corvane_zozi_lib::diagnostics
