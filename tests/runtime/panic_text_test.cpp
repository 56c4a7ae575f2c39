/*
 * Checks the text made from a failed task. debug_quoted escapes a string into a quoted literal,
 * panic_message extracts text from a stored exception, and panic_description joins the two with
 * the task number. A thrown value without usable text gives nullopt, which leads to the short form
 * without a message.
 */
#include "runtime/panic_text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace corvane_zozi_lib::runtime {
namespace {

using namespace std::string_literals;

TEST(DebugQuoted, EscapesLikeADebugString) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The s suffix keeps the text after the embedded NUL, where a plain literal would be cut off.
  // For ill-formed input, e8 a1 is a valid beginning of a sequence and gives one replacement,
  // while ed cannot be followed by a0, so each of those three bytes gives its own.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nnext\r\tend", R"("line\nnext\r\tend")"},
      {"nul\0here"s, R"("nul\0here")"},
      {"esc\x1b[0m", R"("esc\u{1b}[0m")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"c1\xc2\x85", R"("c1\u{85}")"},
      {"'single'", R"("'single'")"},
      {"行情 ok", "\"行情 ok\""},
      {"emoji \xf0\x9f\x93\x88", "\"emoji \xf0\x9f\x93\x88\""},
      // Ill-formed UTF-8: each maximal bad subpart becomes one U+FFFD.
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"cut\xe8\xa1", "\"cut\xef\xbf\xbd\""},
      {"cut\xe8\xa1x", "\"cut\xef\xbf\xbdx\""},
      {"sur\xed\xa0\x80", "\"sur\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"over\xc0\xaf", "\"over\xef\xbf\xbd\xef\xbf\xbd\""},
      {"big\xf4\x90\x80\x80", "\"big\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quoted(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(PanicMessage, TextComesFromExceptionsAndStringsOnly) {
  struct Case {
    const char* name;
    std::exception_ptr thrown;
    std::optional<std::string> expected;
  };
  // An empty what() yields an empty string, which is distinct from no text; a null C string must
  // be caught before it is read.
  const Case cases[] = {
      {"std::exception", std::make_exception_ptr(std::runtime_error("boom")), "boom"},
      {"empty what()", std::make_exception_ptr(std::logic_error("")), ""},
      {"std::string", std::make_exception_ptr(std::string("text")), "text"},
      {"C string", std::make_exception_ptr(static_cast<const char*>("c text")), "c text"},
      {"null C string", std::make_exception_ptr(static_cast<const char*>(nullptr)), std::nullopt},
      {"int", std::make_exception_ptr(42), std::nullopt},
      {"nothing thrown", std::exception_ptr(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(panic_message(c.thrown), c.expected) << c.name;
  }
}

TEST(PanicDescription, FormsWithAndWithoutText) {
  EXPECT_EQ(panic_description(12, std::string("quote \" and\nline")),
            R"(task 12 panicked with message "quote \" and\nline")");
  EXPECT_EQ(panic_description(3, std::nullopt), "task 3 panicked");
  // The largest 64-bit id shows that the number is printed unsigned and in full.
  EXPECT_EQ(cancelled_description(18446744073709551615ull), "task 18446744073709551615 was cancelled");
}

}  // namespace
}  // namespace corvane_zozi_lib::runtime
