/*
 * Checks how bars, probability points and quote snapshots are written and how they are judged
 * valid. The writer tests send fixed records through the streaming form and the value form, singly
 * and through the list functions, and compare the text with golden files. The validation tests are
 * tables whose cases give an input and the expected verdict. Bars and points are refused at their
 * first fault with a code and message, so those tables also fix the order in which the rules
 * apply. A snapshot answers only yes or no, so its cases start from a good one and alter it.
 */
#include "contracts/bars.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "golden_files.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {
namespace {

// NaN makes every ordered comparison false, so a rule such as "below zero is refused" does not
// catch it by itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The texts are compared byte for byte, so the final newline of the stored file has to go before
// the comparison.
std::string golden(const std::string& name) {
  return testing::read_golden("bars", name, testing::FinalNewline::dropped);
}

// Builds the expected list text from single records, independently of the list functions. The
// writer appends to the string it was given, so the text is complete once the array has been
// closed.
template <typename Record>
std::string streamed(const std::vector<Record>& records) {
  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  for (const Record& record : records) record.serialize(writer);
  writer.end_array();
  return out;
}

// Does the same for the value form: each record becomes a value of its own and the array is
// assembled here, so a fault in a list function cannot hide in its own expectation.
template <typename Record>
json::Value as_value(const std::vector<Record>& records) {
  json::Array array;
  for (const Record& record : records) array.push_back(record.to_value());
  return json::Value(std::move(array));
}

// The value form must already hold its keys in byte order, so writing it as
// stored and writing it sorted give the same text.
void expect_value_form(const json::Value& value, const std::string& expected) {
  EXPECT_EQ(json::write(value), expected);
  EXPECT_EQ(json::write(value, json::KeyOrder::sorted), expected);
}

// Fields run time, open, high, low, close, volume, amount. The second bar covers a time before the
// epoch, very small and very large numbers and an absent amount. The third covers NaN, both
// infinities and negative zero; JSON has no number for the first two kinds, so the golden files
// settle how they are written. Its amount is present but NaN, which is a different case from an
// absent one.
const std::vector<Bar> kGoldenBars = {
    {1700000000, 10.5, 11.0, 10.0, 10.75, 12345.0, 130000.5},
    {-86400, 0.00001, 1e16, 1e-6, 999999999999999.9, 0.0, std::nullopt},
    {0, kNaN, kInf, -kInf, 1.5, -0.0, kNaN},
};

// The second quote has empty sides, an infinite amount and the largest unsigned 64-bit time,
// 18446744073709551615. That time would change if it passed through a signed integer or a double.
const std::vector<QuoteSnapshot> kGoldenQuotes = {
    {12.34,
     12.0,
     12.1,
     12.5,
     11.9,
     1234500.0,
     15234567.89,
     1700000000,
     {{12.33, 100.0}, {12.32, 2500.5}},
     {{12.35, 300.0}}},
    {1.0, 2.0, 0.0, 0.0, 0.0, 0.0, kInf, std::numeric_limits<std::uint64_t>::max(), {}, {}},
};

TEST(BarsWriters, BothFormsMatchTheGoldenFiles) {
  // Bars and quotes have one golden file per form. Points share a single file between both forms,
  // so their streamed keys must already come out in byte order.
  EXPECT_EQ(streamed(kGoldenBars), golden("bars_streamed.json"));
  expect_value_form(as_value(kGoldenBars), golden("bars_value.json"));

  std::string list;
  json::Writer writer(list);
  // The list function must produce exactly what the hand-built array around single records
  // produced.
  serialize_bars(writer, kGoldenBars);
  EXPECT_EQ(list, golden("bars_streamed.json"));
  expect_value_form(bars_to_value(kGoldenBars), golden("bars_value.json"));

  const std::vector<ProbabilityPoint> points = {{1700000000, 0.0}, {1700000060, 100.0}, {-1, 12.345}, {5, kNaN}};
  EXPECT_EQ(streamed(points), golden("points.json"));
  expect_value_form(as_value(points), golden("points.json"));
  // The writer still refers to this string and goes on appending to it. Without the clear, the
  // text would be the bars array followed by the points array. Reuse also relies on the writer
  // being ready for a new top-level value once an array is closed.
  list.clear();
  serialize_probability_points(writer, points);
  EXPECT_EQ(list, golden("points.json"));
  expect_value_form(probability_points_to_value(points), golden("points.json"));

  EXPECT_EQ(streamed(kGoldenQuotes), golden("quotes_streamed.json"));
  expect_value_form(as_value(kGoldenQuotes), golden("quotes_value.json"));
}

TEST(BarsWriters, AbsentAmountIsLeftOutAndNeverNull) {
  // The other fields are plain numbers, so nothing but the empty amount can affect the outcome.
  const Bar bar{60, 1.0, 1.0, 1.0, 1.0, 0.0, std::nullopt};
  const std::string value_text = json::write(bar.to_value());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. In byte order "amount" comes before "close", so "close" leads only when the amount is
  // gone.
  EXPECT_EQ(value_text.rfind("{\"close\":", 0), 0u) << value_text;
  EXPECT_EQ(value_text.find("amount"), std::string::npos);
  EXPECT_EQ(bar.to_value().find("amount"), nullptr);
}

// One row of the validation table. The message is compared as well as the code, so changing the
// wording of an error breaks these rows.
struct BarsCase {
  std::string name;
  std::vector<Bar> bars;
  // Passed on as the second argument of validate_bars; when true, a price of zero or below is
  // refused.
  bool positive;
  std::string code;  // empty: passes
  std::string message;
};

// A bar with four equal prices, zero volume and no amount meets every price rule, so a case built
// on it fails only through what it changes.
Bar flat(std::int64_t time, double price = 10.0) { return {time, price, price, price, price, 0.0, std::nullopt}; }

// Takes the bar by value and returns the changed copy, which lets a case be written inline in the
// table.
Bar with(Bar bar, const std::function<void(Bar&)>& change) {
  change(bar);
  return bar;
}

// The list is judged bar by bar. Within a bar, its time is compared with the previous one before
// its prices are looked at, so a repeated time wins over a NaN close in the same bar. Across bars
// the earlier one wins: with times 1, 2, 1 and a negative volume in the second, the answer is
// invalid_ohlc, because the third time is never reached.
TEST(ValidateBars, FirstFailureInListOrder) {
  const std::string ohlc = "K 线价格或成交量不合法";
  const std::vector<BarsCase> cases = {
      {"empty list", {}, true, "", ""},
      {"flat bar, zero volume, no amount", {flat(1)}, true, "", ""},
      {"close 0 with positive prices",
       {with(flat(1),
             [](Bar& b) {
               // The low has to drop along with the close. A close of 0 under a low of 10 would
               // break the range rule, and the case would no longer show the effect of the
               // positive-price flag.
               b.close = 0.0;
               b.low = 0.0;
             })},
       true,
       "invalid_ohlc",
       ohlc},
      {"close 0 without positive prices",
       {with(flat(1),
             [](Bar& b) {
               // The same bar as in the case above, with open and high at 10 and low and close at
               // 0. Its range is consistent, so only the flag decides between refusal and
               // acceptance.
               b.close = 0.0;
               b.low = 0.0;
             })},
       false,
       "",
       ""},
      {"negative prices allowed without P", {{1, -2.0, -1.0, -3.0, -2.5, 5.0, std::nullopt}}, false, "", ""},
      {"negative price refused with P", {{1, -2.0, -1.0, -3.0, -2.5, 5.0, std::nullopt}}, true, "invalid_ohlc", ohlc},
      {"high below open", {{1, 10.0, 9.0, 9.0, 9.5, 1.0, std::nullopt}}, true, "invalid_ohlc", ohlc},
      {"high below close", {{1, 9.0, 9.5, 9.0, 10.0, 1.0, std::nullopt}}, false, "invalid_ohlc", ohlc},
      {"low above open", {{1, 9.0, 11.0, 9.5, 10.0, 1.0, std::nullopt}}, false, "invalid_ohlc", ohlc},
      {"low above open and close", {{1, 10.0, 10.0, 10.5, 10.0, 1.0, std::nullopt}}, false, "invalid_ohlc", ohlc},
      {"NaN open", {with(flat(1), [](Bar& b) { b.open = kNaN; })}, false, "invalid_ohlc", ohlc},
      {"NaN close", {with(flat(1), [](Bar& b) { b.close = kNaN; })}, true, "invalid_ohlc", ohlc},
      {"infinite high", {with(flat(1), [](Bar& b) { b.high = kInf; })}, false, "invalid_ohlc", ohlc},
      {"NaN volume", {with(flat(1), [](Bar& b) { b.volume = kNaN; })}, false, "invalid_ohlc", ohlc},
      {"negative volume", {with(flat(1), [](Bar& b) { b.volume = -1.0; })}, false, "invalid_ohlc", ohlc},
      {"negative amount", {with(flat(1), [](Bar& b) { b.amount = -0.5; })}, false, "invalid_ohlc", ohlc},
      {"NaN amount", {with(flat(1), [](Bar& b) { b.amount = kNaN; })}, false, "invalid_ohlc", ohlc},
      {"amount -0.0 passes", {with(flat(1), [](Bar& b) { b.amount = -0.0; })}, true, "", ""},
      {"amount 0 passes", {with(flat(1), [](Bar& b) { b.amount = 0.0; })}, true, "", ""},
      {"duplicate time", {flat(100), flat(100)}, true, "duplicate_time", "K 线时间不能重复"},
      {"duplicate time reported before broken prices",
       {flat(100), with(flat(100), [](Bar& b) { b.close = kNaN; })},
       true,
       "duplicate_time",
       "K 线时间不能重复"},
      {"out of order", {flat(200), flat(100)}, true, "out_of_order", "K 线必须按时间升序排列"},
      {"time compared as signed", {flat(-5), flat(3)}, true, "", ""},
      {"signed extremes out of order",
       {flat(std::numeric_limits<std::int64_t>::max()), flat(std::numeric_limits<std::int64_t>::min())},
       true,
       "out_of_order",
       "K 线必须按时间升序排列"},
      {"first bad bar wins over a later order fault",
       {flat(1), with(flat(2), [](Bar& b) { b.volume = -1.0; }), flat(1)},
       true,
       "invalid_ohlc",
       ohlc},
      {"first bar checked alone", {with(flat(5), [](Bar& b) { b.high = 1.0; }), flat(1)}, true, "invalid_ohlc", ohlc},
      {"rising series passes", {flat(1), flat(2, 11.0), flat(3, 12.0)}, true, "", ""},
  };
  for (const BarsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_bars(c.bars, c.positive);
    if (c.code.empty()) {
      // The streamed part is evaluated only when the check fails, so the error is not read from a
      // successful result.
      EXPECT_TRUE(result.ok()) << result.error().code;
    } else {
      // Stops the test here if validation passed, since the next line reads the error.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), AppError::make(c.code, c.message));
    }
  }
}

// Points check the value before the time, the reverse of bars. With 50 and then 150 both at time
// 5, the second point is a duplicate and also out of range, and the range error is reported. An
// earlier point still wins over a later one: times 1, 1, 3 with a last value of 200 give
// duplicate_time.
TEST(ValidateProbabilityPoints, ValueBeforeTime) {
  const std::string probability = "预测市场概率必须在 0% 到 100% 之间";
  struct Case {
    std::string name;
    std::vector<ProbabilityPoint> points;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "", ""},
      {"both ends included", {{1, 0.0}, {2, 100.0}}, "", ""},
      {"just above 100", {{1, 100.0001}}, "invalid_probability", probability},
      {"below 0", {{1, -0.001}}, "invalid_probability", probability},
      {"NaN", {{1, kNaN}}, "invalid_probability", probability},
      {"infinite", {{1, kInf}}, "invalid_probability", probability},
      {"value tested before time", {{5, 50.0}, {5, 150.0}}, "invalid_probability", probability},
      {"duplicate time", {{5, 50.0}, {5, 60.0}}, "duplicate_time", "概率时间不能重复"},
      {"out of order", {{6, 50.0}, {5, 60.0}}, "out_of_order", "概率数据必须按时间升序排列"},
      {"first fault wins", {{1, 10.0}, {1, 20.0}, {3, 200.0}}, "duplicate_time", "概率时间不能重复"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_probability_points(c.points);
    if (c.code.empty()) {
      EXPECT_TRUE(result.ok()) << result.error().code;
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), AppError::make(c.code, c.message));
    }
  }
}

// Bids fall from 12.33 to 12.32, and the low, last and high stand in order, so the unchanged
// snapshot passes each rule tested below.
QuoteSnapshot good_snapshot() {
  return {12.34, 12.0, 12.1, 12.5, 11.9, 1000.0, 12340.0, 1700000000, {{12.33, 1.0}, {12.32, 2.0}}, {{12.35, 3.0}}};
}

// The result is a plain bool that does not say which rule refused. A refusal case therefore has to
// leave the rest of the snapshot acceptable, or it would pass for the wrong reason.
TEST(QuoteSnapshotIsValid, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(QuoteSnapshot&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](QuoteSnapshot&) {}, true},
      {"NaN last", [](QuoteSnapshot& q) { q.last = kNaN; }, false},
      {"infinite amount", [](QuoteSnapshot& q) { q.amount = kInf; }, false},
      {"NaN low", [](QuoteSnapshot& q) { q.low = kNaN; }, false},
      {"last 0", [](QuoteSnapshot& q) { q.last = 0.0; }, false},
      {"previous close 0", [](QuoteSnapshot& q) { q.previous_close = 0.0; }, false},
      {"open, high, low, volume, amount all 0",
       [](QuoteSnapshot& q) { q.open = q.high = q.low = q.volume = q.amount = 0.0; }, true},
      {"negative open", [](QuoteSnapshot& q) { q.open = -0.01; }, false},
      {"negative volume", [](QuoteSnapshot& q) { q.volume = -1.0; }, false},
      {"received at 0", [](QuoteSnapshot& q) { q.received_at = 0; }, false},
      {"high 0 below low",
       [](QuoteSnapshot& q) {
         // A zero high is exempt from the comparison with the low, so 0 against 12 is accepted.
         // With both set, as in 11 against 12 further down, the snapshot is refused.
         q.high = 0.0;
         q.low = 12.0;
       },
       true},
      {"low 0",
       [](QuoteSnapshot& q) {
         // The open of 12.1 and the last of 12.34 now lie above the high of 11, and the snapshot
         // still passes, so neither is held to the range.
         q.high = 11.0;
         q.low = 0.0;
       },
       true},
      {"high below low",
       [](QuoteSnapshot& q) {
         q.high = 11.0;
         q.low = 12.0;
       },
       false},
      {"equal bid prices",
       [](QuoteSnapshot& q) {
         // Bid prices must fall strictly. The step from 10.2 to 10.1 is fine, but the repeated
         // 10.1 is refused.
         q.bids = {{10.2, 1.0}, {10.1, 1.0}, {10.1, 1.0}};
       },
       false},
      {"rising bids",
       [](QuoteSnapshot& q) {
         q.bids = {{10.1, 1.0}, {10.2, 1.0}};
       },
       false},
      {"six bids",
       [](QuoteSnapshot& q) {
         // The six prices fall correctly, so only the depth limit can refuse them; the next case
         // shows that five are allowed.
         q.bids = {{6, 1}, {5, 1}, {4, 1}, {3, 1}, {2, 1}, {1, 1}};
       },
       false},
      {"five bids",
       [](QuoteSnapshot& q) {
         q.bids = {{5, 1}, {4, 1}, {3, 1}, {2, 1}, {1, 1}};
       },
       true},
      {"bid price 0",
       [](QuoteSnapshot& q) {
         q.bids = {{0.0, 1.0}};
       },
       false},
      {"bid quantity NaN",
       [](QuoteSnapshot& q) {
         q.bids = {{10.0, kNaN}};
       },
       false},
      {"bid quantity 0",
       [](QuoteSnapshot& q) {
         // A quantity may be zero although a price may not, as the bid price case above shows.
         q.bids = {{10.0, 0.0}};
       },
       true},
      {"rising asks",
       [](QuoteSnapshot& q) {
         q.asks = {{10.3, 1.0}, {10.4, 1.0}};
       },
       true},
      {"falling asks",
       [](QuoteSnapshot& q) {
         q.asks = {{10.4, 1.0}, {10.3, 1.0}};
       },
       false},
      {"negative ask quantity",
       [](QuoteSnapshot& q) {
         q.asks = {{10.4, -1.0}};
       },
       false},
      {"sides not compared with each other or with last",
       [](QuoteSnapshot& q) {
         // A bid of 50 against an ask of 1 is a crossed book, and both are far from the last
         // price. Each side is checked only within itself.
         q.bids = {{50.0, 1.0}};
         q.asks = {{1.0, 1.0}};
       },
       true},
      {"empty sides",
       [](QuoteSnapshot& q) {
         q.bids.clear();
         q.asks.clear();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new snapshot, so changes do not carry over from one to the next.
    QuoteSnapshot snapshot = good_snapshot();
    c.change(snapshot);
    EXPECT_EQ(snapshot.is_valid(), c.valid);
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::contracts
