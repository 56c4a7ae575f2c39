/*
 * Turns JSON text into a Value with a recursive-descent parser that moves one pointer over the
 * bytes, and checks UTF-8 with the same sequence rules. read() builds a Parser for one text, and
 * run() parses one value and then demands the end of the text. parse_value() picks a routine from
 * the first byte; arrays and objects call back into it with their depth. A routine that fails
 * records the position and message in error_ and returns false, which its callers pass straight
 * up, so parsing stops at the first error.
 */
#include "json/reader.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace corvane_zozi_lib::json {

namespace {

// Length of the UTF-8 sequence starting at s[0] (valid only), or 0.
std::size_t utf8_sequence_length(const unsigned char* s, const unsigned char* end) {
  // Reads s[0] before any bound check, so the caller must have at least one byte left. Stray
  // continuation bytes, C0, C1 and F5 to FF match no case below and end at the final 0.
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  std::size_t avail = static_cast<std::size_t>(end - s);
  // The bound test comes first, so a sequence cut off by the end of the text yields 0 instead of a
  // read past it.
  auto cont = [&](std::size_t i) { return i < avail && (s[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte below A0 would be an overlong form: E0 9F BF would encode U+07FF, which fits in
  // two bytes.
  if (c == 0xE0) return (avail > 1 && s[1] >= 0xA0 && s[1] <= 0xBF && cont(2)) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return (cont(1) && cont(2)) ? 3 : 0;
  if (c == 0xED) return (avail > 1 && s[1] >= 0x80 && s[1] <= 0x9F && cont(2)) ? 3 : 0;  // no surrogates
  // The second byte starts at 90 here because anything lower would encode a value below U+10000.
  // The F4 case stops at 8F to stay within U+10FFFF.
  if (c == 0xF0) return (avail > 1 && s[1] >= 0x90 && s[1] <= 0xBF && cont(2) && cont(3)) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return (cont(1) && cont(2) && cont(3)) ? 4 : 0;
  if (c == 0xF4) return (avail > 1 && s[1] >= 0x80 && s[1] <= 0x8F && cont(2) && cont(3)) ? 4 : 0;
  return 0;
}

// Does not reject surrogates: they take the three-byte branch, so D800 becomes ED A0 80, which
// keep_invalid_text relies on. An ordinary case is 20AC, written as E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Serves a single run over one text. It borrows both the text and the options, so they must
// outlive it. Between steps p_ stays within begin_ and end_, and it is compared with end_ before a
// byte is read.
class Parser {
 public:
  Parser(std::string_view text, const ReadOptions& options)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        options_(options) {}

  Result<Value, ReadError> run() {
    skip_whitespace();
    Value value;
    if (!parse_value(value, 0)) return make_err(std::move(error_));
    skip_whitespace();
    if (p_ != end_) {
      fail("trailing characters");
      return make_err(std::move(error_));
    }
    return value;
  }

 private:
  bool fail(std::string_view what) { return fail_at(p_, what); }

  // Recounts from the start of the text, a cost paid on failure alone. Columns count bytes, not
  // characters. For "1 2" the offending byte has two bytes before it, giving column 3; at the end
  // of the text the column is the number of bytes on the last line. Returns false so that callers
  // can return the call itself.
  bool fail_at(const unsigned char* at, std::string_view what) {
    std::size_t line = 1, column = 0;
    for (const unsigned char* q = begin_; q < at && q < end_; ++q) {
      if (*q == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    // Point at the offending byte itself when there is one.
    if (at < end_) ++column;
    error_.line = line;
    error_.column = column;
    error_.message = std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }

  void skip_whitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool parse_value(Value& out, std::size_t depth) {
    if (p_ == end_) return fail("EOF while parsing a value");
    switch (*p_) {
      case '{':
        // The outermost container gets depth 1, the same numbering that the duplicates policy
        // receives. Scalars do not add a level.
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case 't':
        return parse_literal("true", Value(true), out);
      case 'f':
        return parse_literal("false", Value(false), out);
      case 'n':
        return parse_literal("null", Value(nullptr), out);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
        return fail("expected value");
    }
  }

  bool parse_literal(std::string_view word, Value value, Value& out) {
    // Does not look at what follows the word: "truex" leaves the x for the caller, which then
    // reports it.
    for (char c : word) {
      if (p_ == end_) return fail("EOF while parsing a value");
      if (*p_ != static_cast<unsigned char>(c)) return fail("expected ident");
      ++p_;
    }
    out = std::move(value);
    return true;
  }

  bool enter(std::size_t depth) {
    // Bounds the recursion and with it the stack use. With a max_depth of 128, the 129th nested
    // bracket fails, and the error points at that bracket because it has not been consumed yet.
    if (depth > options_.max_depth) return fail("recursion limit exceeded");
    return true;
  }

  bool parse_array(Value& out, std::size_t depth) {
    if (!enter(depth)) return false;
    ++p_;  // '['
    Array items;
    skip_whitespace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out = Value(std::move(items));
      return true;
    }
    while (true) {
      skip_whitespace();
      // The element is parsed in place. If that fails, the unfinished array is dropped with this
      // frame and out is left untouched.
      items.emplace_back();
      if (!parse_value(items.back(), depth)) return false;
      skip_whitespace();
      if (p_ == end_) return fail("EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        skip_whitespace();
        // Checked here to give the specific message; otherwise "[1,]" would fail in parse_value()
        // with "expected value".
        if (p_ < end_ && *p_ == ']') return fail("trailing comma");
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        out = Value(std::move(items));
        return true;
      }
      return fail("expected `,` or `]`");
    }
  }

  bool parse_object(Value& out, std::size_t depth) {
    if (!enter(depth)) return false;
    // Asked once per object, before its members are read, so one policy holds for the whole
    // object.
    const DuplicateKeys policy = options_.duplicates(depth);
    ++p_;  // '{'
    Object members;
    std::unordered_map<std::string, std::size_t> index;  // only for large objects
    constexpr std::size_t kLinearLimit = 16;
    skip_whitespace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out = Value(std::move(members));
      return true;
    }
    while (true) {
      skip_whitespace();
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ != '"') return fail("key must be a string");
      // Remembered so that a refused duplicate is reported at the opening quote of the repeated
      // key, not after its value.
      const unsigned char* key_at = p_;
      std::string key;
      if (!parse_string(key)) return false;
      skip_whitespace();
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ != ':') return fail("expected `:`");
      ++p_;
      skip_whitespace();
      Value value;
      if (!parse_value(value, depth)) return false;

      // Duplicate handling.
      std::size_t existing = members.size();
      // From here on, existing equal to members.size() means that no earlier member has this key.
      if (policy == DuplicateKeys::keep_all) {
        // every member stays; no lookup
      } else if (members.size() < kLinearLimit && index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == key) {
            existing = i;
            break;
          }
        }
      } else {
        // The first 16 members are compared one by one, which needs no hashing. When the next one
        // arrives, the index is built from the members so far, and from then on lookups use it. It
        // stores positions, not pointers.
        if (index.empty()) {
          for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
        }
        auto found = index.find(key);
        if (found != index.end()) existing = found->second;
      }
      if (existing != members.size()) {
        // The repeated member's value has been parsed by now, so an error inside that value is
        // reported before the duplicate.
        if (policy == DuplicateKeys::refuse)
          return fail_at(key_at, "duplicate field `" + escape_for_message(key) + "`");
        // Replaces the value but keeps the first position: {"a":1,"b":2,"a":3} becomes a = 3, then
        // b = 2.
        members[existing].second = std::move(value);
      } else {
        // Must run before the key is moved into members. The current size is the position the new
        // member is about to take.
        if (!index.empty()) index.emplace(key, members.size());
        members.emplace_back(std::move(key), std::move(value));
      }

      skip_whitespace();
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        skip_whitespace();
        if (p_ < end_ && *p_ == '}') return fail("trailing comma");
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        out = Value(std::move(members));
        return true;
      }
      return fail("expected `,` or `}`");
    }
  }

  // Keys in messages are shown with control characters escaped, so a message
  // can always be written on one diagnostic line.
  static std::string escape_for_message(std::string_view key) {
    std::string out;
    for (unsigned char c : key) {
      if (c < 0x20 || c == 0x7f) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return out;
  }

  bool read_hex4(std::uint32_t& out) {
    out = 0;
    // Shifts in four bits per digit, so 00e9 gives 0xE9. On success p_ stands just after the
    // fourth digit; on a bad digit it stays there for the error position.
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail("EOF while parsing a string");
      unsigned char c = *p_;
      std::uint32_t digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return fail("invalid escape");
      out = (out << 4) | digit;
      ++p_;
    }
    return true;
  }

  bool parse_string(std::string& out) {
    // Expects p_ at the opening quote. Text is appended to out, so callers pass an empty string.
    ++p_;  // opening quote
    while (true) {
      // Copy a run of plain ASCII at once.
      const unsigned char* run = p_;
      while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return fail("EOF while parsing a string");
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (p_ == end_) return fail("EOF while parsing a string");
        // Consumes the character after the backslash, which is why the error positions below step
        // back: p_ - 1 is that character and p_ - 2 the backslash.
        unsigned char e = *p_++;
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            const unsigned char* escape_at = p_ - 2;
            std::uint32_t cp;
            if (!read_hex4(cp)) return false;
            // A trailing surrogate cannot begin a pair, so meeting one here means it stands alone.
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
              if (!options_.keep_invalid_text) return fail_at(escape_at, "lone trailing surrogate in hex escape");
            } else if (cp >= 0xD800 && cp <= 0xDBFF) {
              const unsigned char* after_leading = p_;
              std::uint32_t low = 0;
              // low stays 0 when no second escape follows, which fails the range test below just
              // as a non-surrogate escape does.
              if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
                p_ += 2;
                if (!read_hex4(low)) return false;
              }
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              } else if (options_.keep_invalid_text) {
                p_ = after_leading;  // what follows is read on its own
              } else {
                return fail_at(escape_at, "lone leading surrogate in hex escape");
              }
            }
            append_utf8(out, cp);  // a kept lone surrogate comes out as its three bytes
            break;
          }
          default:
            return fail_at(p_ - 1, "invalid escape");
        }
        continue;
      }
      // Has to precede the UTF-8 check, which accepts any byte below 0x80.
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      std::size_t len = utf8_sequence_length(p_, end_);
      if (len == 0) {
        if (!options_.keep_invalid_text) return fail("invalid UTF-8");
        // Advancing by a single byte lets the next one be judged afresh, so valid text after a bad
        // byte is still recognised.
        len = 1;  // kept as it is
      }
      out.append(reinterpret_cast<const char*>(p_), len);
      p_ += len;
    }
  }

  // Checks the JSON grammar by hand before converting, because std::from_chars also takes forms
  // that JSON forbids, such as "01" or "1.". Integers that fit keep their exact 64-bit value; the
  // rest become doubles.
  bool parse_number(Value& out) {
    const unsigned char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return fail("EOF while parsing a value");
    const unsigned char* int_start = p_;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail("invalid number");
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return fail("invalid number");
    }
    const unsigned char* int_end = p_;
    bool is_integer = true;
    std::int64_t exponent_value = 0;
    // Both ends start equal, so a number without a fraction has an empty digit range in the
    // underflow test below.
    const unsigned char* fraction_start = p_;
    const unsigned char* fraction_end = p_;
    if (p_ < end_ && *p_ == '.') {
      is_integer = false;
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a value");
      if (!(*p_ >= '0' && *p_ <= '9')) return fail("invalid number");
      fraction_start = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      fraction_end = p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_integer = false;
      ++p_;
      bool exponent_negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
        exponent_negative = *p_ == '-';
        ++p_;
      }
      if (p_ == end_) return fail("EOF while parsing a value");
      if (!(*p_ >= '0' && *p_ <= '9')) return fail("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        // Saturate far beyond any text length, so digits + exponent keeps its sign.
        if (exponent_value < 1'000'000'000'000) exponent_value = exponent_value * 10 + (*p_ - '0');
        ++p_;
      }
      // The sign is applied after the digits, so the cap above works on the magnitude in both
      // directions.
      if (exponent_negative) exponent_value = -exponent_value;
    }

    if (is_integer) {
      std::uint64_t magnitude = 0;
      auto [ptr, ec] =
          std::from_chars(reinterpret_cast<const char*>(int_start), reinterpret_cast<const char*>(int_end), magnitude);
      (void)ptr;
      if (ec == std::errc()) {
        // Non-negative integers are stored unsigned, so values up to 18446744073709551615 stay
        // exact.
        if (!negative) {
          out = Value(magnitude);
          return true;
        }
        constexpr std::uint64_t kMinMagnitude =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        // The magnitude 9223372036854775808 has no positive std::int64_t form to negate, so the
        // minimum is given directly. Zero is excluded because an integer could not keep the sign
        // of "-0".
        if (magnitude != 0 && magnitude <= kMinMagnitude) {
          out = Value(magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude));
          return true;
        }
        // "-0" and integers beyond 64 bits fall through to floating point.
      }
    }

    double d = 0;
    // Converts from the sign to the end of the scanned token, so text after the number plays no
    // part.
    auto [ptr, ec] = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_), d);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
      // Overflow or underflow, decided by where the first significant digit
      // stands: its digits before the decimal point (or, for a fraction, the
      // zeros after it, counted negative), moved by the exponent. Positive
      // is too large; otherwise the value is too small and reads as zero.
      const unsigned char* q = int_start;
      while (q < int_end && *q == '0') ++q;
      // For 1e400 this is 1, and 1 + 400 is positive: too large. For 0.001e-400 it becomes -2
      // below, and -2 - 400 is negative: the result is zero.
      std::int64_t position = int_end - q;
      if (position == 0) {
        const unsigned char* f = fraction_start;
        while (f < fraction_end && *f == '0') ++f;
        position = -(f - fraction_start);
      }
      if (position + exponent_value > 0) {
        if (!options_.keep_out_of_range_numbers) return fail_at(start, "number out of range");
        d = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      } else {
        // Underflow is accepted whatever the options say, and keeps its sign: -1e-400 reads as
        // -0.0.
        d = negative ? -0.0 : 0.0;
      }
    } else if (ec != std::errc()) {
      return fail_at(start, "invalid number");
    }
    out = Value(d);
    return true;
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  // A reference, not a copy: it stays valid because read() creates and drops the Parser within one
  // call.
  const ReadOptions& options_;
  ReadError error_;
};

}  // namespace

Result<Value, ReadError> read(std::string_view text, const ReadOptions& options) { return Parser(text, options).run(); }

bool is_valid_utf8(std::string_view text) {
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = s + text.size();
  // The loop condition guarantees the one byte that utf8_sequence_length() needs. Empty text is
  // valid.
  while (s < end) {
    std::size_t len = utf8_sequence_length(s, end);
    if (len == 0) return false;
    s += len;
  }
  return true;
}

}  // namespace corvane_zozi_lib::json
