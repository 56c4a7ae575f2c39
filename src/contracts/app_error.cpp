#include "contracts/app_error.h"

#include "json/writer.h"

namespace corvane_zozi_lib::contracts {

json::Value AppError::to_json() const {
  json::Object object;
  object.emplace_back("code", json::Value(code));
  object.emplace_back("message", json::Value(message));
  return json::Value(std::move(object));
}

std::string AppError::serialize() const { return json::write(to_json()); }

namespace {

// Quoted the way a Rust-style debug rendering quotes text: \" \\ \n \r \t and
// \u{..} for other control characters; everything else as it is.
void append_debug_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : text) {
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
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string AppError::debug_text() const {
  std::string out = "AppError { code: ";
  append_debug_quoted(out, code);
  out += ", message: ";
  append_debug_quoted(out, message);
  out += " }";
  return out;
}

}  // namespace corvane_zozi_lib::contracts
