// base: text quoted the way a Rust-style debug rendering quotes it, for
// messages and descriptions that must show names and codes unambiguously.
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvane_zozi_lib {

// Appends `text` in double quotes: \" \\ \n \r \t \0 and \u{..} for the other
// control characters and DEL; every other byte as it is.
inline void append_debug_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace corvane_zozi_lib
