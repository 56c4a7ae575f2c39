/*
 * Builds the texts that say how a task ended, from its id and whatever was thrown. A thrown value
 * is first reduced to optional text, which is then quoted behind the task id. Quoting decodes the
 * bytes one code point at a time, then escapes or re-encodes each, so ill-formed input still gives
 * valid UTF-8. No state is kept between calls.
 */
#include "runtime/panic_text.h"

#include <cstdio>

namespace corvane_zozi_lib::runtime {

std::optional<std::string> panic_message(std::exception_ptr thrown) {
  if (!thrown) return std::nullopt;
  try {
    // An exception_ptr cannot be inspected directly, so it is rethrown and the handlers sort it by
    // type.
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // A null pointer falls through to the nullopt below, because building a std::string from null
    // is undefined.
    if (s != nullptr) return std::string(s);
  } catch (...) {
  }
  return std::nullopt;
}

std::string panic_description(std::uint64_t id, const std::optional<std::string>& message) {
  std::string out = "task " + std::to_string(id) + " panicked";
  // Present but empty text still prints with message "", unlike absent text.
  if (message) {
    out += " with message ";
    out += debug_quoted(*message);
  }
  return out;
}

std::string cancelled_description(std::uint64_t id) { return "task " + std::to_string(id) + " was cancelled"; }

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i], advancing i. An ill-formed sequence
// yields U+FFFD and consumes its maximal valid prefix (at least one byte).
char32_t decode_one(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // C0 and C1 could only start overlong forms of ASCII, so they are rejected with stray
  // continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return kReplacement;
  }
  std::size_t k = i + 1;
  for (std::size_t n = 1; n < length; ++n, ++k) {
    const unsigned char lo = n == 1 ? low : 0x80;
    const unsigned char hi = n == 1 ? high : 0xBF;
    if (k >= text.size() || byte(k) < lo || byte(k) > hi) {
      // The offending byte is left for the next call: E2 82 41 gives one U+FFFD, then A.
      i = k;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  i = k;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // There is no increment here because decode_one always advances i by at least one byte.
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = decode_one(text, i);
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace corvane_zozi_lib::runtime
