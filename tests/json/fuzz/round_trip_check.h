// Shared by the mutation test and the libFuzzer target: what must hold for
// any byte string handed to json::read.
#pragma once

#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvane_zozi_lib::json::fuzz {

// Every string held by an accepted document is valid UTF-8.
inline bool strings_are_valid_utf8(const Value& value) {
  switch (value.type()) {
    case Type::string:
      return is_valid_utf8(value.as_string());
    case Type::array:
      for (const Value& item : value.as_array()) {
        if (!strings_are_valid_utf8(item)) return false;
      }
      return true;
    case Type::object:
      for (const Member& member : value.as_object()) {
        if (!is_valid_utf8(member.first) || !strings_are_valid_utf8(member.second)) return false;
      }
      return true;
    default:
      return true;
  }
}

struct Outcome {
  bool accepted = false;
  std::string problem;  // empty when every invariant held
};

// Accepted: the written text reads back to an equal value and writes the
// same text again. Refused: the error has a position and says where.
inline Outcome check_document(std::string_view input) {
  auto first = read(input);
  if (!first.ok()) {
    const ReadError& error = first.error();
    if (error.line == 0) return {false, "refusal without a line number: " + error.message};
    if (error.message.find(" at line ") == std::string::npos || error.message.find(" column ") == std::string::npos) {
      return {false, "refusal message without a position: " + error.message};
    }
    return {false, {}};
  }
  if (!strings_are_valid_utf8(*first)) return {true, "accepted document holds invalid UTF-8"};
  const std::string text = write(*first);
  if (!is_valid_utf8(text)) return {true, "written text is not valid UTF-8"};
  auto second = read(text);
  if (!second.ok()) return {true, "written text is refused: " + second.error().message + " text: " + text};
  if (!(*second == *first)) return {true, "written text reads back to another value: " + text};
  if (write(*second) != text) return {true, "second write differs: " + text + " vs " + write(*second)};
  return {true, {}};
}

}  // namespace corvane_zozi_lib::json::fuzz
