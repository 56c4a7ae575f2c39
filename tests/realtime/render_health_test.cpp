// report_realtime_render_health through the dispatcher: one escaped line in
// a fixed pair order, floats in plain decimal; and the plain decimal form.
#include <gtest/gtest.h>

#include <limits>

#include "realtime_support.h"

namespace corvane_zozi_lib::realtime::testing {
namespace {

// Captures the diagnostic lines while alive.
class CapturedLines {
 public:
  // The sink captures its own shared_ptr to the box instead of `this`, so the mutex and the text
  // stay valid for as long as a copy of the sink exists, even past the destructor.
  CapturedLines() {
    diagnostics::set_sink([box = box_](std::string_view line) {
      std::lock_guard lock(box->mutex);
      box->text.append(line);
    });
  }
  ~CapturedLines() { diagnostics::set_sink(nullptr); }
  // Copies the text out under the lock, because the sink may append from another thread while the
  // test reads.
  std::string text() const {
    std::lock_guard lock(box_->mutex);
    return box_->text;
  }

 private:
  struct Box {
    std::mutex mutex;
    std::string text;
  };
  // The initializer runs before the constructor body, which already copies this pointer into the
  // sink.
  std::shared_ptr<Box> box_ = std::make_shared<Box>();
};

// Builds a complete set of arguments. Every count and age has its own value, so two swapped fields
// would show up in the expected line. The two millisecond figures come in as json::Value so that
// callers can choose between a whole number, a fraction and a parsed literal.
json::Value report(std::string_view symbol, json::Value max_queue_ms, json::Value max_frame_ms) {
  json::Value args =
      J(R"({"requestId":1700000000000000,"resolution":"15","barsReceived":1,"barsApplied":2,"barsCoalesced":3,)"
        R"("depthReceived":4,"tradesReceived":5,"marketRenders":6,"maxEventAgeMs":7,"maxArrivalGapMs":8,)"
        R"("maxApplyGapMs":9,"fallbackFlushes":10})");
  // These members land at the end of the object, while the line prints symbol second; the output
  // order therefore cannot come from the order of the arguments.
  args.push_member("symbol", json::Value(symbol));
  args.push_member("maxQueueMs", std::move(max_queue_ms));
  args.push_member("maxFrameMs", std::move(max_frame_ms));
  return args;
}

TEST(RenderHealth, OneLineWithThePairsInOrder) {
  RealtimeHarness h;
  CapturedLines lines;
  expect_null(
      h.harness().call("report_realtime_render_health", report("sh600000", json::Value(16.7), json::Value(17.0))));
  EXPECT_EQ(lines.text(),
            "market.realtime.render_health request_id=1700000000000000 symbol=sh600000 resolution=15 "
            "bars_received=1 bars_applied=2 bars_coalesced=3 depth_received=4 trades_received=5 market_renders=6 "
            "fallback_flushes=10 max_queue_ms=16.7 max_event_age_ms=7 max_frame_ms=17 max_arrival_gap_ms=8 "
            "max_apply_gap_ms=9\n");
  // The reported id 1700000000000000 is only printed: the current id stays 0.
  EXPECT_EQ(h.current(), 0u);  // no other effect
  EXPECT_EQ(h.log().size(), 0u);
}

TEST(RenderHealth, SymbolIsWrittenAsReceivedButCannotForgeALine) {
  struct Case {
    std::string symbol;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"BINANCE:BTC USDT", "BINANCE:BTC USDT"},
      {"", ""},
      {"x\nmarket.realtime.render_health request_id=1", "x\\nmarket.realtime.render_health request_id=1"},
      {"a\r\nb\tc\\d\x01", "a\\r\\nb\\tc\\\\d\\x01"},
  };
  RealtimeHarness h;
  for (const auto& c : cases) {
    // A fresh capture for each case, so that the count of line breaks below covers one report
    // only.
    CapturedLines lines;
    expect_null(h.harness().call("report_realtime_render_health", report(c.symbol, json::Value(1.0), json::Value(2))));
    const std::string text = lines.text();
    // A line break inside the symbol must come out as a backslash and an n, which leaves the
    // terminating one as the only real break.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find(" symbol=" + c.written + " resolution=15 "), std::string::npos) << text;
  }
}

TEST(RenderHealth, FloatsInPlainDecimal) {
  struct Case {
    const char* literal;  // as the page sends it
    const char* written;
  };
  // Both figures get the same literal. For 18446744073709551616 the 17 digits 18446744073709552
  // are enough to read back the same double, and three zeros fill it up to 20 places.
  const std::vector<Case> cases = {
      {"3.0", "3"},
      {"3", "3"},
      {"12.5", "12.5"},
      {"0.25", "0.25"},
      {"16.7", "16.7"},
      {"-0.5", "-0.5"},
      {"0", "0"},
      {"1e-7", "0.0000001"},
      {"1e21", "1000000000000000000000"},
      {"123456789.125", "123456789.125"},
      // The shortest digits that read back, not the binary expansion.
      {"18446744073709551616", "18446744073709552000"},
      {"1e23", "100000000000000000000000"},
  };
  RealtimeHarness h;
  for (const auto& c : cases) {
    CapturedLines lines;
    expect_null(h.harness().call("report_realtime_render_health", report("S", J(c.literal), J(c.literal))));
    const std::string text = lines.text();
    // The trailing space closes the match; without it an expected "3" would also accept "3.5".
    EXPECT_NE(text.find(std::string(" max_queue_ms=") + c.written + " "), std::string::npos) << c.literal << text;
    EXPECT_NE(text.find(std::string(" max_frame_ms=") + c.written + " "), std::string::npos) << c.literal << text;
  }
}

TEST(RenderHealth, BadFiguresWriteNoLine) {
  RealtimeHarness h;
  CapturedLines lines;
  // Each entry spoils one field of a valid report. Counts and maxEventAgeMs must be whole numbers,
  // so 1.5 and 2.5 fail there, although maxQueueMs accepts fractions.
  const std::vector<std::pair<const char*, json::Value>> bad = {
      {"resolution", json::Value("2")},     {"resolution", json::Value(2)},   {"barsReceived", json::Value(1.5)},
      {"fallbackFlushes", json::Value(-1)}, {"maxQueueMs", json::Value("1")}, {"maxEventAgeMs", json::Value(2.5)},
  };
  for (const auto& [key, value] : bad) {
    json::Value args = report("S", json::Value(1.0), json::Value(1.0));
    for (auto& [k, v] : args.as_object()) {
      if (k == key) v = value;
    }
    EXPECT_TRUE(h.harness().call("report_realtime_render_health", args).is_input_failure()) << key;
  }
  // The capture spans the whole loop, so one check covers every refused report.
  EXPECT_EQ(lines.text(), "");
}

TEST(PlainDecimal, ShortestTextWithoutExponent) {
  // The smallest subnormal is about 4.94e-324 and its shortest form is 5e-324, which puts 323
  // zeros between the point and the 5.
  const double min_subnormal = std::numeric_limits<double>::denorm_min();
  const std::string tiny = plain_decimal(min_subnormal);
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
  const std::string huge = plain_decimal(std::numeric_limits<double>::max());
  // The largest double, 1.7976931348623157e308, has 309 digits before the point: the 17
  // significant ones, then zeros.
  EXPECT_EQ(huge.size(), 309u);
  EXPECT_EQ(huge.substr(0, 17), "17976931348623157");
  EXPECT_EQ(huge.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(plain_decimal(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(plain_decimal(-0.0), "-0");
  EXPECT_EQ(plain_decimal(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(plain_decimal(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(plain_decimal(-std::numeric_limits<double>::infinity()), "-inf");
}

}  // namespace
}  // namespace corvane_zozi_lib::realtime::testing
