/*
 * Checks that a diagnostics line stays one parseable record: control characters in values are
 * escaped, numbers print in JSON form, and lines emitted from several threads arrive whole. The
 * formatting cases compare text in memory, while the concurrency case installs a capturing sink
 * that must be cleared before the test's locals go.
 */
#include "diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace corvane_zozi_lib::diagnostics {
namespace {

TEST(DiagnosticsLine, EscapesControlCharactersSoAValueCannotForgeALine) {
  // The NUL case passes its length, 5, because a plain C string would end at the NUL and leave the
  // \x00 escape untested.
  struct Case {
    std::string value;
    std::string expected;
  } cases[] = {
      {"SH:600000\nmarket.history.ok symbol=FAKE", "SH:600000\\nmarket.history.ok symbol=FAKE"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31m", "\\x1b[31m"},
      {"back\\slash", "back\\\\slash"},
      {"中文 ok", "中文 ok"},
  };
  for (const auto& c : cases) {
    Line line("market.realtime.render_health");
    line.text("symbol", c.value);
    EXPECT_EQ(line.str(), "market.realtime.render_health symbol=" + c.expected) << c.value;
    EXPECT_EQ(line.str().find('\n'), std::string::npos);
  }
}

TEST(DiagnosticsLine, FormatsNumbersWithTheJsonRules) {
  Line line("x.y");
  line.u64("a", 18446744073709551615ULL).i64("b", -3).f64("c", 1.5).f64("d", NAN).flag("e", true);
  EXPECT_EQ(line.str(), "x.y a=18446744073709551615 b=-3 c=1.5 d=null e=true");
}

TEST(PlainDecimal, ShortestDigitsThatReadBackWithoutAnExponent) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1e23, "100000000000000000000000"},  // not the binary expansion 99999999999999991611392
      {18446744073709551616.0, "18446744073709552000"},
      {-1234.5, "-1234.5"},
      {0.001, "0.001"},
      {100, "100"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_decimal(c.value), c.text) << c.text;
  // Every text reads back to its double.
  std::mt19937_64 random(7);
  // Random bit patterns reach exponents that hand-picked values miss. Infinities and NaN are
  // skipped, as they have no decimal digits to read back.
  for (int i = 0; i < 20000; ++i) {
    double value;
    const std::uint64_t bits = random();
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    const std::string text = plain_decimal(value);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

TEST(DiagnosticsLine, ConcurrentLinesNeverInterleave) {
  std::mutex mutex;
  std::vector<std::string> captured;
  set_sink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    captured.emplace_back(line);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) Line("test.line").i64("thread", t).i64("i", i).emit();
    });
  }
  for (auto& thread : threads) thread.join();
  // Cleared after the joins and before the assertions: the sink refers to this test's locals, and
  // a failing ASSERT returns at once.
  set_sink(nullptr);
  ASSERT_EQ(captured.size(), 8u * 500u);
  for (const auto& line : captured) {
    ASSERT_EQ(line.rfind("test.line thread=", 0), 0u) << line;
    ASSERT_EQ(line.back(), '\n');
    // The first newline must be the last byte, so two lines run together in one capture fail here.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::diagnostics
