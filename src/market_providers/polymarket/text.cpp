/*
 * Trims Unicode white space from both ends of a UTF-8 view and lower-cases ASCII letters. The trim
 * decodes one character at a time, forward from the start and backward from the end, and returns a
 * view into the caller's buffer, so that buffer must outlive the result.
 */
#include "market_providers/polymarket/text.h"

#include <cstddef>
#include <utility>

namespace corvane_zozi_lib::market_providers::polymarket {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The character that starts at `at` and its length; ill-formed bytes read as
// U+FFFD of length 1.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  // Length 0 marks a byte that cannot start a character, such as a continuation byte.
  const std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 1) return {b0, 1};
  if (len == 0 || at + len > s.size()) return {0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte. E3 80 80 has length 3 and mask 0x0F, giving
  // 3, then 0xC0, then 0x3000, an ideographic space.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[at + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

// Start of the character that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
  // Needs end > 0, and steps back over at most three continuation bytes.
  std::size_t at = end - 1;
  while (at > 0 && end - at < 4 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, len] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t at = start_before(text, end);
    auto [c, len] = decode_at(text, at);
    // The decoded character must reach exactly to `end`. For 20 80 the step back lands on the
    // space, whose length 1 stops short of the stray byte, so nothing is trimmed.
    if (at + len != end || !is_white_space(c)) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace corvane_zozi_lib::market_providers::polymarket
