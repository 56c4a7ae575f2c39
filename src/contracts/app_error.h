// contracts: the JSON shapes of commands, replies, events and stored documents.
// This file: AppError, the failure value of the market-data and realtime
// commands - a stable snake_case code and a sentence for the user.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace corvane_zozi_lib::contracts {

struct AppError {
  std::string code;
  std::string message;

  // Both texts fixed (copied).
  static AppError make(std::string_view code, std::string_view message) {
    return AppError{std::string(code), std::string(message)};
  }
  // Message formatted at run time (taken over).
  static AppError with_message(std::string_view code, std::string message) {
    return AppError{std::string(code), std::move(message)};
  }
  // Code known only at run time (taken over).
  static AppError with_code(std::string code, std::string_view message) {
    return AppError{std::move(code), std::string(message)};
  }

  // {"code":...,"message":...} as a JSON value (keys already in byte order).
  json::Value to_json() const;
  // Compact JSON text of to_json().
  std::string serialize() const;
  // AppError { code: "...", message: "..." } with both texts quoted and escaped.
  std::string debug_text() const;

  bool operator==(const AppError&) const = default;
};

}  // namespace corvane_zozi_lib::contracts
