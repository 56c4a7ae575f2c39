// ai_mcp/broker: finds the one top-level "id" member of a JSON object by its
// brackets and strings alone, fed in pieces, in constant memory. The broker
// needs it where its JSON reader cannot help: a line the reader refuses
// (nested deeper than 128, a lone surrogate, invalid UTF-8) and a line too
// long to hold, so that the refusal can still carry the request's id.
// Nothing between the brackets is checked; the member's value is kept as text.
// Thread-safety: one scanner is used by one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_zozi_lib::ai_mcp {

class TopLevelIdScanner {
 public:
  // The longest id value kept: a string id of 128 UTF-16 units written as
  // \u escapes, with room to spare.
  static constexpr std::size_t kMaxIdTextBytes = 1024;

  void feed(std::string_view bytes);

  // The text of the "id" member's value once the object has closed with
  // exactly one such member; none while it is open, or when the text is no
  // object, has no id member or two of them. A value longer than
  // kMaxIdTextBytes comes back empty, which reads as no id.
  std::optional<std::string> id_text() const;

 private:
  enum class State {
    before_object,
    key_or_end,    // after "{"
    key,           // after ","
    in_key,
    before_colon,
    before_value,
    in_string,     // a string value
    in_container,  // an object or array value
    in_scalar,     // a number, true, false or null (or anything else)
    after_value,
    closed,
    failed,
  };
  static constexpr std::size_t kMaxKeyBytes = 16;  // "\u0069\u0064" is 12

  std::size_t skip_unkept(std::string_view bytes, std::size_t at);
  void step(char c);
  void keep(char c);

  State state_ = State::before_object;
  std::string key_;  // the raw text between a key's quotes, up to kMaxKeyBytes + 1
  bool escaped_ = false;
  bool in_inner_string_ = false;  // inside a string within a container value
  std::size_t depth_ = 0;
  bool value_is_id_ = false;
  std::size_t ids_ = 0;
  std::string id_;
  bool id_too_long_ = false;
};

}  // namespace corvane_zozi_lib::ai_mcp
