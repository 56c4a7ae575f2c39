/*
 * Builds error values through one named factory per kind and renders them as text. Only the io
 * factories store a system error code; the rest leave it empty. Both renderers switch on the kind
 * and add a prefix or wrapper to the stored text.
 */
#include "corvane_tdx/wire/tdx_error.h"

namespace corvane_tdx {

TdxError TdxError::io(std::error_code code) { return TdxError(Kind::Io, code.message(), code); }

TdxError TdxError::io(std::error_code code, std::string text) { return TdxError(Kind::Io, std::move(text), code); }

TdxError TdxError::frame(std::string text) { return TdxError(Kind::Frame, std::move(text)); }

TdxError TdxError::decode(std::string text) { return TdxError(Kind::Decode, std::move(text)); }

TdxError TdxError::invalid_argument(std::string text) { return TdxError(Kind::InvalidArgument, std::move(text)); }

TdxError TdxError::broken() { return TdxError(Kind::Broken, std::string()); }

std::string TdxError::fmt() const {
  switch (kind_) {
    case Kind::Io:
      return "io: " + text_;
    case Kind::Frame:
      return "frame: " + text_;
    case Kind::Decode:
      return "decode: " + text_;
    case Kind::InvalidArgument:
      return "invalid argument: " + text_;
    // Broken carries no text of its own, so it leaves the switch for the fixed sentence below.
    case Kind::Broken:
      break;
  }
  return "connection is broken by an earlier error";
}

std::string TdxError::debug_fmt() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + text_ + ")";
    case Kind::Frame:
      return "Frame(" + text_ + ")";
    case Kind::Decode:
      return "Decode(" + text_ + ")";
    case Kind::InvalidArgument:
      return "InvalidArgument(" + text_ + ")";
    // Leaves the switch so that the bare name is returned, without empty parentheses.
    case Kind::Broken:
      break;
  }
  return "Broken";
}

}  // namespace corvane_tdx
