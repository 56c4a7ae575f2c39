/*
 * Checks the limits shared by the format readers: the byte budget on reads, the JSON form and size
 * of output cells, rows and replies, and the parameters accepted for SQLite. The reader tests wrap
 * an in-memory source that can be shortened or marked as changed after opening, then look at the
 * error code and at what the reader remembers. The output tests compare written JSON text, mostly
 * at a limit and just past it. Budget state lives in the reader and in the running total passed to
 * push_row, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/writer.h"
#include "test_sources.h"
#include "user_data/formats/budgeted_reader.h"
#include "user_data/formats/output_values.h"
#include "user_data/formats/parameters.h"

namespace corvane_zozi_lib::user_data::formats {
namespace {

using testing::MemorySource;

// Sorted keys let the tests compare against fixed strings, whatever order the members were added
// in.
std::string text(const json::Value& value) { return json::write(value, json::KeyOrder::sorted); }

std::shared_ptr<BudgetedReader> reader_over(std::shared_ptr<MemorySource> source, LivenessCallback live = {}) {
  return std::make_shared<BudgetedReader>(std::move(source), std::move(live));
}

TEST(BudgetedReader, BudgetCountsEveryRequestedByteAndStaysExhausted) {
  auto source = std::make_shared<MemorySource>(std::string(4096, 'x'));
  auto reader = reader_over(source);
  std::vector<std::uint8_t> buffer(1024);
  // Requests count by their length, not by what the file returned.
  std::vector<std::uint8_t> big(kReadBudgetBytes - 1024);
  // This read and the next add up to exactly kReadBudgetBytes. The source holds just 4096 bytes,
  // so counting returned bytes would stay far below the budget.
  ASSERT_TRUE(budgeted_read(*reader, 0, big));
  ASSERT_TRUE(budgeted_read(*reader, 0, buffer));
  EXPECT_EQ(reader->bytes_requested(), kReadBudgetBytes);
  std::uint8_t one = 0;
  auto over = budgeted_read(*reader, 0, std::span(&one, 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "data_io_budget");
  // A second one-byte read shows that the refusal lasts and is not a one-time answer.
  auto later = budgeted_read(*reader, 0, std::span(&one, 1));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "data_io_budget");
  EXPECT_EQ(reader->first_failure(), "data_io_budget");
}

// A read that could never fit is refused without being charged, which is why the counter is still
// zero afterwards.
TEST(BudgetedReader, SingleReadAboveBudgetLeavesCounterUntouched) {
  auto reader = reader_over(std::make_shared<MemorySource>("abc"));
  std::vector<std::uint8_t> huge(kReadBudgetBytes + 1);
  auto result = budgeted_read(*reader, 0, huge);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "data_io_budget");
  EXPECT_EQ(reader->bytes_requested(), 0u);
}

TEST(BudgetedReader, ReadAtBoundsAndEarlyEnd) {
  auto source = std::make_shared<MemorySource>("0123456789");
  auto reader = reader_over(source);
  auto whole = read_at(*reader, 2, 8);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->begin(), whole->end()), "23456789");
  const int reads_before = source->reads();
  // Offset 2 plus 9 bytes ends at 11, past the 10-byte source. The unchanged read count proves the
  // range is checked before the source is touched.
  auto past = read_at(*reader, 2, 9);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "data_budget_exceeded");
  EXPECT_EQ(source->reads(), reads_before);
  // The largest offset plus 2 wraps round to 1 in 64 bits, so a plain check of the sum against the
  // size would let it through.
  auto wrap = read_at(*reader, std::numeric_limits<std::uint64_t>::max(), 2);
  ASSERT_FALSE(wrap);
  EXPECT_EQ(wrap.error(), "data_budget_exceeded");
  source->truncate(5);  // shortened after open
  auto shortened = read_at(*reader, 0, 10);
  ASSERT_FALSE(shortened);
  EXPECT_EQ(shortened.error(), "data_file_changed");
}

// The order of the steps matters: nothing has failed at first, so the fallback is returned. Then
// the recorded failure wins over the fallback, and at last the cancelled callback wins over both.
TEST(BudgetedReader, FailurePrecedenceLivenessThenFirstFailureThenFallback) {
  auto source = std::make_shared<MemorySource>("0123456789");
  bool cancelled = false;
  auto reader = reader_over(source, [&]() -> Result<Unit, Code> {
    if (cancelled) return make_err(Code("data_cancelled"));
    return Unit{};
  });
  EXPECT_EQ(read_failure(*reader, "data_invalid_parquet"), "data_invalid_parquet");
  source->mark_changed();
  auto changed = read_at(*reader, 0, 4);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "data_file_changed");
  EXPECT_EQ(read_failure(*reader, "data_invalid_parquet"), "data_file_changed");
  record_first_error(*reader, "data_io_budget");  // the first failure is never replaced
  EXPECT_EQ(reader->first_failure(), "data_file_changed");
  cancelled = true;
  EXPECT_EQ(read_failure(*reader, "data_invalid_parquet"), "data_cancelled");
}

// The limit is 2^53 - 1 on either side of zero, the largest range in which a double holds each
// integer exactly. The 128-bit input covers the full signed and unsigned 64-bit ranges and values
// beyond them.
TEST(OutputValues, IntegersWithinSafeRangeAreNumbersOthersText) {
  struct Case {
    __int128 value;
    const char* json;
  } cases[] = {
      {9007199254740991, "9007199254740991"},
      {-9007199254740991, "-9007199254740991"},
      {9007199254740992, R"({"type":"integer","value":"9007199254740992"})"},
      {std::numeric_limits<std::int64_t>::min(), R"({"type":"integer","value":"-9223372036854775808"})"},
      {static_cast<__int128>(std::numeric_limits<std::uint64_t>::max()),
       R"({"type":"integer","value":"18446744073709551615"})"},
      {-(static_cast<__int128>(1) << 100), R"({"type":"integer","value":"-1267650600228229401496703205376"})"},
      {0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(integer_value(c.value)), c.json);
}

// 9007199254740992.0 is 2^53, the first magnitude refused. Infinity and NaN get a separate code,
// so callers can tell them from numbers that are merely too large.
TEST(OutputValues, NumbersMustBeFiniteAndPrecise) {
  EXPECT_TRUE(check_number(9007199254740991.0));
  EXPECT_TRUE(check_number(0.1));
  EXPECT_TRUE(check_number(-0.5));
  EXPECT_EQ(check_number(9007199254740992.0).error(), "data_numeric_precision");
  EXPECT_EQ(check_number(1e300).error(), "data_numeric_precision");
  EXPECT_EQ(check_number(INFINITY).error(), "data_nonfinite_value");
  EXPECT_EQ(check_number(NAN).error(), "data_nonfinite_value");
}

TEST(OutputValues, BlobsAreLowerHexUpTo32KiB) {
  const std::uint8_t bytes[] = {0x00, 0xAB};
  EXPECT_EQ(text(blob_value(bytes).value()), R"({"type":"binary","value":"00ab"})");
  // An empty blob still gives a binary object with empty text, not null.
  EXPECT_EQ(text(blob_value({}).value()), R"({"type":"binary","value":""})");
  std::vector<std::uint8_t> max(kMaxBinaryCellBytes), over(kMaxBinaryCellBytes + 1);
  EXPECT_TRUE(blob_value(max));
  EXPECT_EQ(blob_value(over).error(), "data_output_limit");
}

TEST(OutputValues, RowBudgetAcceptsExactFirstRowThenRefuses) {
  json::Array rows;
  std::uint64_t total = 0;
  // ["xxx…"] is the string plus four bytes of quotes and brackets.
  json::Array row{json::Value(std::string(kMaxRowsTextBytes - 4, 'x'))};
  // The first row fills the budget to the byte and passes. The following [1] is refused, and rows
  // must still hold one entry, so a refused row is not appended.
  ASSERT_TRUE(push_row(rows, row, total));
  EXPECT_EQ(total, kMaxRowsTextBytes);
  auto next = push_row(rows, json::Array{json::Value(1)}, total);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "data_output_limit");
  EXPECT_EQ(rows.size(), 1u);
  // The string alone is kMaxRowTextBytes long, so its quotes and brackets take the row four bytes
  // over, even with no earlier rows and a zero total.
  json::Array huge{json::Value(std::string(kMaxRowTextBytes, 'y'))};
  std::uint64_t fresh = 0;
  json::Array none;
  EXPECT_EQ(push_row(none, huge, fresh).error(), "data_output_limit");
}

// A reply's limit is on its written text: exactly 4 MiB passes, one byte more
// is refused, whether the rows are at their budget or small beside a long
// member.
TEST(OutputValues, ReplyLimitIsTheWrittenLengthToTheByte) {
  // The first rows use the whole rows budget: ["xxx…"] and [null].
  for (const std::uint64_t row_text : {kMaxRowsTextBytes - 6, std::uint64_t{12}}) {
    json::Array rows;
    std::uint64_t total = 0;
    ASSERT_TRUE(push_row(rows, json::Array{json::Value(std::string(row_text - 4, 'x'))}, total));
    // [null] is six bytes, so the first case adds up to (kMaxRowsTextBytes - 6) + 6, the whole
    // rows budget. The second case totals 18 bytes.
    ASSERT_TRUE(push_row(rows, json::Array{json::Value(nullptr)}, total));
    // Each padding letter adds one byte to the written text, so the reply's length can be set
    // exactly.
    auto reply_of = [&](std::size_t padding) {
      json::Object reply;
      reply.emplace_back("truncated", json::Value(false));
      reply.emplace_back("rows", json::Value(rows));
      reply.emplace_back("columns", json::Value(json::Array{json::Value("x"), json::Value("é\n")}));
      reply.emplace_back("revision", json::Value(std::string(padding, 'r')));
      return json::Value(std::move(reply));
    };
    // The fixed part is measured, not worked out by hand, so the two-byte é and the escaped
    // newline count as they are written.
    const std::size_t bare = text(reply_of(0)).size();
    ASSERT_LT(bare, kMaxReplyBytes);
    const std::size_t fill = kMaxReplyBytes - bare;
    ASSERT_EQ(text(reply_of(fill)).size(), kMaxReplyBytes);
    EXPECT_TRUE(check_reply(reply_of(fill))) << row_text;
    EXPECT_EQ(check_reply(reply_of(fill + 1)).error(), "data_output_limit") << row_text;
    // Far from the limit the reply comes back as given.
    EXPECT_EQ(text(check_reply(reply_of(3)).value()), text(reply_of(3)));
  }
}

TEST(SqliteParameters, OnlyNullsSafeNumbersAndShortStrings) {
  // The accepted values sit on the limits: both safe integer ends and a string of 16384 bytes.
  // 1e300 / 1e290 is about 1e10, a double well inside the range.
  const std::vector<json::Value> good = {json::Value(nullptr),
                                         json::Value(std::uint64_t{9007199254740991}),
                                         json::Value(std::int64_t{-9007199254740991}),
                                         json::Value(0.5),
                                         json::Value(1e300 / 1e290),
                                         json::Value(std::string(16384, 'x'))};
  EXPECT_TRUE(check_parameters(good));
  for (const json::Value& bad :
       {json::Value(true), json::Value(json::Array{}), json::Value(json::Object{}),
        json::Value(std::uint64_t{9007199254740992}), json::Value(std::int64_t{-9007199254740992}),
        json::Value(9007199254740992.0), json::Value(INFINITY), json::Value(std::string(16385, 'x'))}) {
    // Each bad value is tested alone, so a refusal can only come from that value.
    EXPECT_FALSE(check_parameters(std::vector<json::Value>{bad})) << json::write(bad);
  }
  // Nulls are accepted as values, so only the count decides here: 128 pass and 129 do not.
  EXPECT_FALSE(check_parameters(std::vector<json::Value>(129, json::Value(nullptr))));
  EXPECT_TRUE(check_parameters(std::vector<json::Value>(128, json::Value(nullptr))));
}

}  // namespace
}  // namespace corvane_zozi_lib::user_data::formats
