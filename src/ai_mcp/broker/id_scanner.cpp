#include "ai_mcp/broker/id_scanner.h"

#include <array>

#include "json/reader.h"

namespace corvane_zozi_lib::ai_mcp {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the raw text between a key's quotes reads as "id" (escapes included).
bool key_is_id(const std::string& raw) {
  auto key = json::read("\"" + raw + "\"");
  return key && key->is_string() && key->as_string() == "id";
}

// The bytes that can change the scanner's state inside a value it does not
// keep: a quote or a backslash inside a string, a quote or a bracket inside
// a container.
using StopTable = std::array<bool, 256>;

constexpr StopTable stop_table(std::string_view stops) {
  StopTable table{};
  for (char c : stops) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr StopTable kStringStops = stop_table("\"\\");
constexpr StopTable kContainerStops = stop_table("\"{}[]");

}  // namespace

// Inside a value that is not kept, goes past everything up to the next byte
// that can end the value or a string in it: escape pairs and brackets are
// taken here, each byte once, so that a piece of megabytes costs time in
// proportion to its length whatever it holds. The byte returned (if any)
// is left to step().
std::size_t TopLevelIdScanner::skip_unkept(std::string_view bytes, std::size_t at) {
  if (value_is_id_ || escaped_) return at;
  const bool in_text = state_ == State::in_string || (state_ == State::in_container && in_inner_string_);
  if (!in_text && state_ != State::in_container) return at;
  const StopTable& stops = in_text ? kStringStops : kContainerStops;
  while (at < bytes.size()) {
    const char c = bytes[at];
    if (!stops[static_cast<unsigned char>(c)]) {
      ++at;
    } else if (c == '"') {
      return at;
    } else if (in_text) {
      // A backslash and the byte it escapes; one split across pieces is stepped.
      if (at + 1 == bytes.size()) return at;
      at += 2;
    } else if (c == '{' || c == '[') {
      ++depth_;
      ++at;
    } else if (depth_ == 1) {
      return at;  // the bracket that closes the value
    } else {
      --depth_;
      ++at;
    }
  }
  return at;
}

void TopLevelIdScanner::feed(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    if (state_ == State::closed || state_ == State::failed) return;
    at = skip_unkept(bytes, at);
    if (at < bytes.size()) step(bytes[at++]);
  }
}

std::optional<std::string> TopLevelIdScanner::id_text() const {
  if (state_ != State::closed || ids_ != 1) return std::nullopt;
  return id_too_long_ ? std::string() : id_;
}

void TopLevelIdScanner::keep(char c) {
  if (!value_is_id_ || id_too_long_) return;
  if (id_.size() == kMaxIdTextBytes) {
    id_too_long_ = true;
    id_.clear();
    return;
  }
  id_.push_back(c);
}

void TopLevelIdScanner::step(char c) {
  switch (state_) {
    case State::before_object:
      if (c == '{') state_ = State::key_or_end;
      else if (!is_json_space(c)) state_ = State::failed;
      return;
    case State::key_or_end:
    case State::key:
      if (c == '"') {
        key_.clear();
        escaped_ = false;
        state_ = State::in_key;
      } else if (c == '}' && state_ == State::key_or_end) {
        state_ = State::closed;
      } else if (!is_json_space(c)) {
        state_ = State::failed;
      }
      return;
    case State::in_key:
      if (!escaped_ && c == '"') {
        value_is_id_ = key_.size() <= kMaxKeyBytes && key_is_id(key_);
        state_ = State::before_colon;
        return;
      }
      escaped_ = !escaped_ && c == '\\';
      if (key_.size() <= kMaxKeyBytes) key_.push_back(c);
      return;
    case State::before_colon:
      if (c == ':') state_ = State::before_value;
      else if (!is_json_space(c)) state_ = State::failed;
      return;
    case State::before_value:
      if (is_json_space(c)) return;
      if (c == ',' || c == '}' || c == ']') {
        state_ = State::failed;
        return;
      }
      if (value_is_id_) {
        ++ids_;
        id_.clear();
        id_too_long_ = false;
      }
      keep(c);
      escaped_ = false;
      in_inner_string_ = false;
      depth_ = 1;
      state_ = c == '"' ? State::in_string : (c == '{' || c == '[') ? State::in_container : State::in_scalar;
      return;
    case State::in_string:
      keep(c);
      if (!escaped_ && c == '"') state_ = State::after_value;
      escaped_ = !escaped_ && c == '\\';
      return;
    case State::in_container:
      keep(c);
      if (in_inner_string_) {
        if (!escaped_ && c == '"') in_inner_string_ = false;
        escaped_ = !escaped_ && c == '\\';
      } else if (c == '"') {
        in_inner_string_ = true;
        escaped_ = false;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        state_ = State::after_value;
      }
      return;
    case State::in_scalar:
      if (c != ',' && c != '}' && c != ']' && !is_json_space(c)) {
        keep(c);
        return;
      }
      state_ = State::after_value;
      step(c);
      return;
    case State::after_value:
      if (c == ',') state_ = State::key;
      else if (c == '}') state_ = State::closed;
      else if (!is_json_space(c)) state_ = State::failed;
      return;
    case State::closed:
    case State::failed:
      return;
  }
}

}  // namespace corvane_zozi_lib::ai_mcp
