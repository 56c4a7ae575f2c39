/*
 * Checks the two texts of a TdxError, the display form with its lower-case prefix and the debug
 * form with the variant name, and the platform error code that an Io error carries.
 */
#include <gtest/gtest.h>

#include "corvane_tdx/wire/tdx_error.h"

namespace corvane_tdx {
namespace {

TEST(TdxError, DisplayAndDebugTextsPerVariant) {
  struct Case {
    TdxError error;
    TdxError::Kind kind;
    const char* display;
    const char* debug;
  };
  // The text given to io() is printed as it stands, in place of the code's own message. broken()
  // takes no text, so both its forms are fixed.
  const Case cases[] = {
      {TdxError::io(std::make_error_code(std::errc::connection_refused), "Connection refused (os error 111)"),
       TdxError::Kind::Io, "io: Connection refused (os error 111)", "Io(Connection refused (os error 111))"},
      {TdxError::frame("response body length is invalid"), TdxError::Kind::Frame,
       "frame: response body length is invalid", "Frame(response body length is invalid)"},
      {TdxError::decode("varint is too long"), TdxError::Kind::Decode, "decode: varint is too long",
       "Decode(varint is too long)"},
      {TdxError::invalid_argument("history_request_cancelled"), TdxError::Kind::InvalidArgument,
       "invalid argument: history_request_cancelled", "InvalidArgument(history_request_cancelled)"},
      {TdxError::broken(), TdxError::Kind::Broken, "connection is broken by an earlier error", "Broken"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.fmt(), c.display);
    EXPECT_EQ(c.error.debug_fmt(), c.debug);
  }
}

TEST(TdxError, IoKeepsThePlatformErrorAndItsText) {
  const auto code = std::make_error_code(std::errc::timed_out);
  const TdxError error = TdxError::io(code);
  EXPECT_EQ(error.io_code(), code);
  EXPECT_EQ(error.text(), code.message());
  EXPECT_EQ(error.fmt(), "io: " + code.message());
  // An error made without a platform code gives back one that tests false.
  EXPECT_FALSE(TdxError::frame("x").io_code());
}

}  // namespace
}  // namespace corvane_tdx
