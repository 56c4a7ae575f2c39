// binance_client: the library's one error value. Every failure, REST or
// stream, is an Error whose text embeds the text of any inner error; the
// market providers turn it into an AppError only at their boundary.
#pragma once

#include <string>
#include <utility>

namespace binance_client {

struct Error {
  std::string message;

  explicit Error(std::string text) : message(std::move(text)) {}
  const std::string& text() const { return message; }  // the display form
  bool operator==(const Error&) const = default;
};

}  // namespace binance_client
