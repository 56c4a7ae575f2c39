// corvane_tdx::wire: the error value of the whole TDX library and its texts.
// Plain value type; safe to copy and use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "base/result.h"

namespace corvane_tdx {

using corvane_zozi_lib::Err;
using corvane_zozi_lib::Result;
using corvane_zozi_lib::Unit;

class TdxError {
 public:
  // Variant order is part of the contract (hosts compare kinds).
  enum class Kind : std::uint8_t { Io, Frame, Decode, InvalidArgument, Broken };

  // A failed socket operation. The text is what the platform says about it
  // (ec.message() unless the caller has something more precise, such as
  // "connection closed by peer after 3 of 16 bytes").
  static TdxError io(std::error_code code);
  static TdxError io(std::error_code code, std::string text);
  static TdxError frame(std::string text);
  static TdxError decode(std::string text);
  static TdxError invalid_argument(std::string text);
  static TdxError broken();

  Kind kind() const { return kind_; }
  // The payload text (the I/O error's text for Io, empty for Broken).
  const std::string& text() const { return text_; }
  // The operating-system error of an Io value; empty for every other kind.
  std::error_code io_code() const { return code_; }

  // "io: …", "frame: …", "decode: …", "invalid argument: …" or
  // "connection is broken by an earlier error".
  std::string fmt() const;
  // "Io(…)", "Frame(…)", "Decode(…)", "InvalidArgument(…)" or "Broken".
  std::string debug_fmt() const;

  bool operator==(const TdxError&) const = default;

 private:
  TdxError(Kind kind, std::string text, std::error_code code = {}) : kind_(kind), text_(std::move(text)), code_(code) {}

  Kind kind_;
  std::string text_;
  std::error_code code_;
};

template <typename T>
using TdxResult = Result<T, TdxError>;

inline Err<TdxError> tdx_err(TdxError error) { return Err<TdxError>{std::move(error)}; }

}  // namespace corvane_tdx
