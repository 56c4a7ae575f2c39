/*
 * Checks hexadecimal text and writes random bytes as such text; the checks take either letter
 * case, the writer gives lower case.
 */
#include "ai_mcp/broker/protocol.h"

#include <algorithm>
#include <vector>

namespace corvane_zozi_lib::ai_mcp {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_hex_digits(std::string_view text, std::size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), is_hex);
}

bool is_pairing_token(std::string_view text) { return is_hex_digits(text, 64); }

Result<std::string, std::error_code> random_hex(RandomSource source, std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<std::uint8_t> raw(bytes);
  // A failed source ends the call here, so the zero-filled buffer is never handed out as an
  // identifier.
  if (auto filled = source(raw); !filled) return make_err(filled.error());
  std::string out;
  out.reserve(bytes * 2);
  for (std::uint8_t b : raw) {
    // The byte 0x3f gives "3", then "f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace corvane_zozi_lib::ai_mcp
