// Helpers for writing byte strings in tests as hexadecimal text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_tdx::test {

// "0C 01 00" -> {0x0C, 0x01, 0x00}; blanks and '|' separate nothing.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // The first digit of a pair waits here; -1 means none is waiting.
  int high = -1;
  for (char c : text) {
    int nibble;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else if (c == ' ' || c == '|' || c == '\n') {
      // Skipping leaves a waiting digit in place, so a pair may be split: "A|4" still gives 0xA4.
      continue;
    } else {
      throw std::invalid_argument(std::string("bad hex character ") + c);
    }
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  // A digit left over means a mistyped literal. Throwing stops the test there, where dropping it
  // would shorten the body unnoticed.
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// Joins the parts in the order given; empty parts add nothing.
inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace corvane_tdx::test
