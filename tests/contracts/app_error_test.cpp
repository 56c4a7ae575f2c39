/*
 * Checks a two-field error record: how it is built, compared, written as JSON and printed as debug
 * text. The rendering tests compare whole strings, so key order, spacing and escaping are all
 * fixed. The JSON text is also checked against the value form and read back, which ties the
 * renderings to the same field contents.
 */
#include "contracts/app_error.h"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {
namespace {

TEST(AppError, SerializeIsExactlyCodeThenMessageWithRawUtf8) {
  const AppError error = AppError::make("invalid_symbol", "不支持的行情品种代码");
  EXPECT_EQ(error.serialize(), R"({"code":"invalid_symbol","message":"不支持的行情品种代码"})");
  // The value form gives the same text: code and message are already in byte order.
  EXPECT_EQ(json::write(error.to_json(), json::KeyOrder::sorted), error.serialize());
  const json::Value value = error.to_json();
  ASSERT_TRUE(value.is_object());
  // The size check catches an extra key, which the two lookups below would not notice.
  ASSERT_EQ(value.as_object().size(), 2u);
  EXPECT_EQ(value.find("code")->as_string(), "invalid_symbol");
  EXPECT_EQ(value.find("message")->as_string(), "不支持的行情品种代码");
}

TEST(AppError, DebugTextNamesTheRecordAndQuotesBothFields) {
  EXPECT_EQ(AppError::make("invalid_symbol", "不支持的行情品种代码").debug_text(),
            R"(AppError { code: "invalid_symbol", message: "不支持的行情品种代码" })");
  EXPECT_EQ(AppError::make("", "").debug_text(), R"(AppError { code: "", message: "" })");
}

TEST(AppError, QuoteAndBackslashAreEscapedInBothRenderings) {
  struct Case {
    // The NUL case needs a string with an explicit length, since a plain literal would end at the
    // NUL and test nothing.
    std::string message;
    std::string json_message;
    std::string debug_message;
  } cases[] = {
      {R"(say "hi")", R"(say \"hi\")", R"(say \"hi\")"},
      {R"(C:\data\x)", R"(C:\\data\\x)", R"(C:\\data\\x)"},
      {"a\nb\tc\rd", R"(a\nb\tc\rd)", R"(a\nb\tc\rd)"},
      {"bell\x07", R"(bell\u0007)", R"(bell\u{7})"},
      {"esc\x1b", R"(esc\u001b)", R"(esc\u{1b})"},
      {std::string("nul\0", 4), R"(nul\u0000)", R"(nul\0)"},
      {"'/'", "'/'", "'/'"},
  };
  for (const auto& c : cases) {
    const AppError error = AppError::make("bad_input", c.message);
    EXPECT_EQ(error.serialize(), R"({"code":"bad_input","message":")" + c.json_message + "\"}");
    EXPECT_EQ(error.debug_text(), R"(AppError { code: "bad_input", message: ")" + c.debug_message + "\" }");
    // The JSON form reads back to the same texts.
    auto back = json::read(error.serialize(), json::ReadOptions::refuse_duplicates());
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->find("message")->as_string(), c.message);
  }
}

TEST(AppError, ConstructorsKeepTheirTextsUnchanged) {
  // Outer spaces, a trailing newline and 10,000 filler characters would expose trimming or
  // truncation.
  const std::string long_message = "  provider id " + std::string(10'000, 'x') + " 已注册  \n";
  struct Case {
    AppError error;
    std::string code;
    std::string message;
  } cases[] = {
      {AppError::make("invalid_symbol", "不支持的行情品种代码"), "invalid_symbol", "不支持的行情品种代码"},
      {AppError::with_message("duplicate_provider_id", long_message), "duplicate_provider_id", long_message},
      {AppError::with_code(std::string("provider_not_found"), "x"), "provider_not_found", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.message, c.message);
    EXPECT_EQ(c.error, (AppError{c.code, c.message}));
  }
  // Equality must look at the message too, not just the code.
  EXPECT_NE(AppError::make("a", "m"), AppError::make("a", "n"));
}

}  // namespace
}  // namespace corvane_zozi_lib::contracts
