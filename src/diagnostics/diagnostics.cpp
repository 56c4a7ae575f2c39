/*
 * Builds diagnostic lines in memory and hands each finished one to a single process-wide sink. A
 * Line starts with its event name, and the typed methods format their value and pass it through
 * `text`, where key and value are escaped. `emit` adds the line feed and delivers under one mutex,
 * which also guards replacing the sink. The number formatting at the top stands apart and is not
 * used by Line.
 */
#include "diagnostics/diagnostics.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include "json/writer.h"

namespace corvane_zozi_lib::diagnostics {

namespace {

std::mutex& sink_mutex() {
  static auto* mutex = new std::mutex;  // leaked: lines may be written during exit
  return *mutex;
}

// Leaked like the mutex, so that a line emitted during exit still finds a live object. Touch it
// only with sink_mutex held.
Sink& current_sink() {
  static auto* sink = new Sink;
  return *sink;
}

void write_all_stderr(std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data: if 60 of 100 bytes go out, the loop goes on with the
    // other 40.
    ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing standard error
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void append_plain_decimal(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest digits that read back come from scientific notation (fixed
  // notation would pick the shortest fixed text, which for 1e23 is the exact
  // binary expansion); they are then written out around the decimal point.
  std::array<char, 32> buffer;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  if (ec != std::errc()) return;  // cannot happen with this buffer
  std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  // The sign is taken from the text and not from a comparison with zero, which keeps the minus of
  // -0.0.
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  // 12.5 arrives as "1.25e+01" and gives the digits "125" and the exponent 1.
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // std::from_chars accepts a leading minus but not a plus.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // Digits before the decimal point; zero or less puts zeros after "0.".
  const long whole = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  // For 1e-7 `whole` is -6, so six zeros stand between "0." and the digit 1.
  if (whole <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-whole), '0');
    out += digits;
  } else if (whole >= count) {
    // For 1500 the digits are "15" and `whole` is 4, so two zeros fill the places up to the
    // decimal point.
    out += digits;
    out.append(static_cast<std::size_t>(whole - count), '0');
  } else {
    // For 12.5 `whole` is 2 of 3 digits, which splits "125" into "12" and "5".
    out.append(digits, 0, static_cast<std::size_t>(whole));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(whole));
  }
}

std::string plain_decimal(double value) {
  std::string out;
  append_plain_decimal(out, value);
  return out;
}

void append_escaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The unsigned type matters: as negative chars, bytes from 0x80 up would pass the test for
  // control characters and index outside kHex. They are copied unchanged, so UTF-8 text stays
  // readable.
  for (unsigned char c : value) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        // Doubling keeps a backslash followed by "n" in the input distinct from an escaped line
        // feed.
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

Line::Line(std::string_view event) { append_escaped(line_, event); }

Line& Line::text(std::string_view key, std::string_view value) {
  line_.push_back(' ');
  append_escaped(line_, key);
  line_.push_back('=');
  append_escaped(line_, value);
  return *this;
}

Line& Line::u64(std::string_view key, std::uint64_t value) {
  std::string digits;
  json::append_u64(digits, value);
  return text(key, digits);
}

Line& Line::i64(std::string_view key, std::int64_t value) {
  std::string digits;
  json::append_i64(digits, value);
  return text(key, digits);
}

Line& Line::f64(std::string_view key, double value) {
  std::string digits;
  // Uses the JSON number format. A caller who wants no exponent passes plain_decimal(value) to
  // `text` instead.
  json::append_f64(digits, value);
  return text(key, digits);
}

Line& Line::flag(std::string_view key, bool value) { return text(key, value ? "true" : "false"); }

void Line::emit() const {
  std::string buffer;
  buffer.reserve(line_.size() + 1);
  buffer += line_;
  buffer.push_back('\n');
  // The lock is held while the sink runs, so a sink must not call `emit` or set_sink, which would
  // lock the same mutex again. The view it receives ends with this call, so it must copy what it
  // keeps.
  std::lock_guard lock(sink_mutex());
  if (current_sink()) {
    current_sink()(buffer);
  } else {
    write_all_stderr(buffer);
  }
}

void set_sink(Sink sink) {
  // Waits for a delivery in progress; once this returns, no other thread is still inside the old
  // sink.
  std::lock_guard lock(sink_mutex());
  current_sink() = std::move(sink);
}

}  // namespace corvane_zozi_lib::diagnostics
