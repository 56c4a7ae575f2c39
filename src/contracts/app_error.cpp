/*
 * Renders an AppError as a JSON value, as compact text made from that same value, and as a quoted
 * debug line whose escaping keeps control characters in either text visible.
 */
#include "contracts/app_error.h"

#include "base/debug_quoted.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {

json::Value AppError::to_json() const {
  json::Object object;
  object.emplace_back("code", json::Value(code));
  object.emplace_back("message", json::Value(message));
  return json::Value(std::move(object));
}

std::string AppError::serialize() const { return json::write(to_json()); }

std::string AppError::debug_text() const {
  std::string out = "AppError { code: ";
  append_debug_quoted(out, code);
  out += ", message: ";
  append_debug_quoted(out, message);
  out += " }";
  return out;
}

}  // namespace corvane_zozi_lib::contracts
