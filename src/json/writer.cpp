#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace corvane_zozi_lib::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of a valid UTF-8 sequence at s (non-ASCII lead byte), or 0.
std::size_t valid_sequence(const unsigned char* s, const unsigned char* end) {
  std::size_t avail = static_cast<std::size_t>(end - s);
  unsigned char c = s[0];
  auto cont = [&](std::size_t i) { return i < avail && (s[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return (avail > 1 && s[1] >= 0xA0 && cont(1) && cont(2)) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return (cont(1) && cont(2)) ? 3 : 0;
  if (c == 0xED) return (avail > 1 && s[1] <= 0x9F && cont(1) && cont(2)) ? 3 : 0;
  if (c == 0xF0) return (avail > 1 && s[1] >= 0x90 && cont(1) && cont(2) && cont(3)) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return (cont(1) && cont(2) && cont(3)) ? 4 : 0;
  if (c == 0xF4) return (avail > 1 && s[1] <= 0x8F && cont(1) && cont(2) && cont(3)) ? 4 : 0;
  return 0;
}

// Length of the ill-formed bytes at s that one U+FFFD replaces: the longest
// prefix that could still begin a valid sequence, at least one byte (the
// "maximal subpart" practice browsers and other decoders follow).
std::size_t invalid_prefix(const unsigned char* s, const unsigned char* end) {
  const unsigned char c = s[0];
  if (c < 0xC2 || c > 0xF4) return 1;
  const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0)
    lo = 0xA0;
  else if (c == 0xED)
    hi = 0x9F;
  else if (c == 0xF0)
    lo = 0x90;
  else if (c == 0xF4)
    hi = 0x8F;
  std::size_t n = 1;
  while (n < need && s + n < end && s[n] >= lo && s[n] <= hi) {
    ++n;
    lo = 0x80;
    hi = 0xBF;
  }
  return n;
}

// Powers of ten exact as doubles, for the decimal fast path.
constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5};
constexpr int kMaxFastFractionDigits = 5;

// Writes the decimal digits of n (no leading zeros; "0" for 0) at `to` and
// returns the end.
char* put_digits(std::uint64_t n, char* to) {
  auto [end, ec] = std::to_chars(to, to + 20, n);
  (void)ec;
  return end;
}

// Digits r of value = r / 10^k with the fewest fraction digits k (1..5), or 0
// when there is none. Only magnitudes with value * 10^k below 2^50 are taken:
// there the double's rounding interval is narrower than a quarter of 10^-k, so
// the nearest k-digit decimal is the only candidate, r is found exactly, and a
// decimal with fewer digits would have been found at a smaller k - the same
// digits as the shortest round-trip form.
std::uint64_t short_decimal(double value, int& k) {
  for (k = 1; k <= kMaxFastFractionDigits; ++k) {
    const double scaled = value * kPow10[k];
    if (!(scaled < 0x1p50)) return 0;
    const auto r = static_cast<std::uint64_t>(scaled + 0.5);
    if (static_cast<double>(r) / kPow10[k] == value) return r;
  }
  return 0;
}

// Number of decimal digits of n (1 for 0).
std::size_t decimal_digits(std::uint64_t n) {
  std::size_t digits = 1;
  for (; n >= 10000; n /= 10000) digits += 4;
  if (n >= 1000) return digits + 3;
  if (n >= 100) return digits + 2;
  return n >= 10 ? digits + 1 : digits;
}

// The length of format_f64's text for a finite double; whole values and short
// decimals are counted without writing their digits.
std::size_t f64_text_size(double value) {
  const std::size_t sign = std::signbit(value) ? 1 : 0;
  const double magnitude = std::fabs(value);
  if (magnitude < 0x1p53) {
    const auto whole = static_cast<std::uint64_t>(magnitude);
    if (static_cast<double>(whole) == magnitude) return sign + decimal_digits(whole) + 2;  // digits ".0"
    int k = 0;
    if (const std::uint64_t r = short_decimal(magnitude, k); r != 0) {
      const std::size_t count = decimal_digits(r);
      const auto fraction = static_cast<std::size_t>(k);
      return sign + (count > fraction ? count + 1 : fraction + 2);  // d.dd or 0.0dd
    }
  }
  char text[kMaxF64TextBytes];
  return format_f64(value, text);
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// Where written text goes: a std::string, or TextSize, which only counts.
// One template writes both, so a counted size is the written size.
struct TextSize {
  std::size_t bytes = 0;
  void push_back(char) { ++bytes; }
  void append(const char*, std::size_t count) { bytes += count; }
};

template <typename Out>
void put(Out& out, std::string_view text) {
  out.append(text.data(), text.size());
}

template <typename Out>
void put_string(Out& out, std::string_view text) {
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = s + text.size();
  out.push_back('"');
  while (s < end) {
    const unsigned char* run = s;
    while (s < end && !needs_escape(*s)) ++s;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(s - run));
    if (s == end) break;
    unsigned char c = *s;
    if (c >= 0x80) {
      std::size_t len = valid_sequence(s, end);
      if (len == 0) {
        put(out, "\xEF\xBF\xBD");  // one U+FFFD per maximal ill-formed subpart
        s += invalid_prefix(s, end);
      } else {
        out.append(reinterpret_cast<const char*>(s), len);
        s += len;
      }
      continue;
    }
    ++s;
    switch (c) {
      case '"':
        put(out, "\\\"");
        break;
      case '\\':
        put(out, "\\\\");
        break;
      case '\b':
        put(out, "\\b");
        break;
      case '\t':
        put(out, "\\t");
        break;
      case '\n':
        put(out, "\\n");
        break;
      case '\f':
        put(out, "\\f");
        break;
      case '\r':
        put(out, "\\r");
        break;
      default:
        put(out, "\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.push_back('"');
}

template <typename Out, typename Integer>
void put_integer(Out& out, Integer value) {
  if constexpr (std::is_same_v<Out, TextSize>) {
    // Counted without the digits: a sign, then the magnitude's digits.
    const bool negative = value < 0;
    const auto magnitude = negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
    out.bytes += (negative ? 1 : 0) + decimal_digits(magnitude);
  } else {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out.append(buffer, static_cast<std::size_t>(end - buffer));
  }
}

template <typename Out>
void put_f64(Out& out, double value) {
  if (!std::isfinite(value)) {
    put(out, "null");
  } else if constexpr (std::is_same_v<Out, TextSize>) {
    out.bytes += f64_text_size(value);
  } else {
    char text[kMaxF64TextBytes];
    out.append(text, format_f64(value, text));
  }
}

template <typename Out>
void put_value(Out& out, const Value& value, KeyOrder order);

template <typename Out>
void put_member(Out& out, const Member& member, KeyOrder order) {
  put_string(out, member.first);
  out.push_back(':');
  put_value(out, member.second, order);
}

template <typename Out>
void put_object(Out& out, const Object& members, KeyOrder order) {
  out.push_back('{');
  if (order == KeyOrder::sorted && members.size() > 1) {
    std::vector<const Member*> sorted;
    sorted.reserve(members.size());
    for (const Member& m : members) sorted.push_back(&m);
    // Stable, so of two equal keys the later one is written last.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Member* a, const Member* b) { return a->first < b->first; });
    bool first = true;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      // A value keeps one member per key: the last one given.
      if (i + 1 < sorted.size() && sorted[i + 1]->first == sorted[i]->first) continue;
      if (!first) out.push_back(',');
      first = false;
      put_member(out, *sorted[i], order);
    }
  } else {
    bool first = true;
    for (const Member& m : members) {
      if (!first) out.push_back(',');
      first = false;
      put_member(out, m, order);
    }
  }
  out.push_back('}');
}

template <typename Out>
void put_value(Out& out, const Value& value, KeyOrder order) {
  switch (value.type()) {
    case Type::null:
      put(out, "null");
      break;
    case Type::boolean:
      put(out, value.as_bool() ? "true" : "false");
      break;
    case Type::unsigned_integer:
      put_integer(out, value.as_u64());
      break;
    case Type::signed_integer:
      put_integer(out, value.as_i64());
      break;
    case Type::floating:
      put_f64(out, value.as_f64());
      break;
    case Type::string:
      put_string(out, value.as_string());
      break;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        put_value(out, item, order);
      }
      out.push_back(']');
      break;
    }
    case Type::object:
      put_object(out, value.as_object(), order);
      break;
    case Type::raw:
      put(out, value.as_raw().text);
      break;
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) { put_string(out, text); }

void append_u64(std::string& out, std::uint64_t value) { put_integer(out, value); }

void append_i64(std::string& out, std::int64_t value) { put_integer(out, value); }

std::size_t format_f64(double value, char* text) {
  char* o = text;
  if (std::signbit(value)) {
    *o++ = '-';
    value = -value;
  }
  // Whole values below 2^53 are their own shortest digits.
  if (value < 0x1p53) {
    const auto whole = static_cast<std::uint64_t>(value);
    if (static_cast<double>(whole) == value) {
      o = put_digits(whole, o);
      *o++ = '.';
      *o++ = '0';
      return static_cast<std::size_t>(o - text);
    }
    int k = 0;
    if (const std::uint64_t r = short_decimal(value, k); r != 0) {
      char digits[20];
      const auto count = static_cast<int>(put_digits(r, digits) - digits);
      if (count > k) {
        o = std::copy(digits, digits + (count - k), o);
        *o++ = '.';
        o = std::copy(digits + (count - k), digits + count, o);
      } else {
        *o++ = '0';
        *o++ = '.';
        o = std::fill_n(o, k - count, '0');
        o = std::copy(digits, digits + count, o);
      }
      return static_cast<std::size_t>(o - text);
    }
  }
  // The shortest round-trip digits as d[.ddd]e(+|-)xx[x], laid out anew.
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* e = end[-4] == 'e' ? end - 4 : end - 5;
  int exponent = 0;
  for (const char* q = e + 2; q < end; ++q) exponent = exponent * 10 + (*q - '0');
  if (e[1] == '-') exponent = -exponent;
  // sci[0] is the first digit; sci[2..e) the others when sci[1] is the point.
  const char* rest = sci + 2;
  const int rest_count = sci[1] == '.' ? static_cast<int>(e - rest) : 0;
  if (exponent >= 0 && exponent <= 15) {
    *o++ = sci[0];
    if (rest_count <= exponent) {
      o = std::copy(rest, rest + rest_count, o);
      o = std::fill_n(o, exponent - rest_count, '0');
      *o++ = '.';
      *o++ = '0';
    } else {
      o = std::copy(rest, rest + exponent, o);
      *o++ = '.';
      o = std::copy(rest + exponent, rest + rest_count, o);
    }
  } else if (exponent < 0 && exponent >= -5) {
    *o++ = '0';
    *o++ = '.';
    o = std::fill_n(o, -exponent - 1, '0');
    *o++ = sci[0];
    o = std::copy(rest, rest + rest_count, o);
  } else {
    *o++ = sci[0];
    if (rest_count > 0) {
      *o++ = '.';
      o = std::copy(rest, rest + rest_count, o);
    }
    *o++ = 'e';
    *o++ = exponent < 0 ? '-' : '+';
    o = put_digits(static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent), o);
  }
  return static_cast<std::size_t>(o - text);
}

void append_f64(std::string& out, double value) { put_f64(out, value); }

namespace {

// One allocation of the exact size (and `room` more) instead of a buffer
// doubled and recopied as it fills: a large reply regrown a dozen times
// hands megabytes back to the kernel and faults them in again.
std::string write_reserved(const Value& value, KeyOrder order, std::size_t room) {
  std::string out;
  out.reserve(written_size(value, order) + room);
  put_value(out, value, order);
  return out;
}

}  // namespace

std::string write(const Value& value, KeyOrder order) { return write_reserved(value, order, 0); }

std::string write_reply(const Value& value, KeyOrder order) { return write_reserved(value, order, kReplyEnvelopeBytes); }

void write_to(std::string& out, const Value& value, KeyOrder order) { put_value(out, value, order); }

std::size_t written_size(const Value& value, KeyOrder order) {
  TextSize size;
  put_value(size, value, order);
  return size.bytes;
}

bool Writer::take_separator() {
  if (after_key_) {
    after_key_ = false;
    return false;
  }
  if (first_.empty()) return false;
  const bool comma = !first_.back();
  first_.back() = false;
  return comma;
}

void Writer::flush_key() {
  out_.append(pending_, pending_size_);
  pending_size_ = 0;
}

void Writer::separate() {
  if (pending_size_ != 0) flush_key();
  if (take_separator()) out_.push_back(',');
}

template <typename Number>
void Writer::put_number(Number value) {
  // The separator or the waiting key, then the number, in one append.
  char* const text = pending_;
  char* o = text + pending_size_;
  if (take_separator()) *o++ = ',';
  if constexpr (std::is_floating_point_v<Number>) {
    if (std::isfinite(value)) {
      o += format_f64(value, o);
    } else {
      o = std::copy_n("null", 4, o);
    }
  } else {
    o = std::to_chars(o, o + kMaxF64TextBytes, value).ptr;
  }
  out_.append(text, static_cast<std::size_t>(o - text));
  pending_size_ = 0;
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  if (pending_size_ != 0) flush_key();
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  if (pending_size_ != 0) flush_key();
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  // A short key that needs no escapes waits, with its separator, quotes and
  // colon, to go out in one append with a number after it.
  const bool comma = take_separator();
  if (name.size() <= kShortKeyBytes &&
      std::none_of(name.begin(), name.end(), [](char c) { return needs_escape(static_cast<unsigned char>(c)); })) {
    char* o = pending_;
    if (comma) *o++ = ',';
    *o++ = '"';
    o = std::copy(name.begin(), name.end(), o);
    *o++ = '"';
    *o++ = ':';
    pending_size_ = static_cast<std::size_t>(o - pending_);
  } else {
    if (comma) out_.push_back(',');
    append_string(out_, name);
    out_.push_back(':');
  }
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  separate();
  append_string(out_, text);
  return *this;
}

Writer& Writer::u64(std::uint64_t value) {
  put_number(value);
  return *this;
}

Writer& Writer::i64(std::int64_t value) {
  put_number(value);
  return *this;
}

Writer& Writer::f64(double value) {
  put_number(value);
  return *this;
}

Writer& Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::string_or_null(const std::optional<std::string>& text) { return text ? string(*text) : null(); }

Writer& Writer::u64_or_null(const std::optional<std::uint64_t>& value) { return value ? u64(*value) : null(); }

Writer& Writer::i64_or_null(const std::optional<std::int64_t>& value) { return value ? i64(*value) : null(); }

Writer& Writer::value(const Value& value, KeyOrder order) {
  separate();
  write_to(out_, value, order);
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  separate();
  out_.append(json_text);
  return *this;
}

}  // namespace corvane_zozi_lib::json
