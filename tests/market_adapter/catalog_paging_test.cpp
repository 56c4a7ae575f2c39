/*
 * Checks how one page is cut from a provider's whole catalog. Each test picks the size of a fake
 * catalog, asks for a page through the fixture, and compares the symbols, the next cursor or the
 * error. The fake counts its catalog calls, which tells refusals before the fetch from those after
 * it: limit and cursor syntax need no catalog, while an offset past the end shows only once the
 * length is known. A cursor is a decimal offset in text form, absent for the first page and after
 * the last one.
 */
#include "market_adapter/catalog_paging.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "fake_providers/fake_providers.h"
#include "market_providers/builtin.h"

namespace corvane_zozi_lib::market_adapter {
namespace {

using fake_providers::FakeFacets;
using fake_providers::FakeProvider;
using fake_providers::Operation;

// GoogleTest builds a new fixture for each test, so the fetch count starts from zero and no test
// sees another's catalog.
class CatalogPaging : public ::testing::Test {
 protected:
  CatalogPaging() : fake_(market_providers::binance_spot_descriptor(), FakeFacets{true, true, true}) {}

  Result<CatalogPage, AppError> page(std::optional<std::string> cursor, std::uint64_t limit, std::size_t catalog_size) {
    // Set on each request, so one test can ask for pages of differently sized catalogs.
    fake_.set_catalog_size(catalog_size);
    return page_catalog(CatalogPageRequest{"binance_spot", "BINANCE", std::move(cursor), limit},
                        static_cast<const CatalogFacet&>(fake_));
  }

  std::uint64_t fetches() const { return fake_.calls(Operation::catalog); }

  // The instrument at catalog position `i` of the fake's catalog.
  static std::string symbol_at(std::size_t i) { return "BINANCE:C" + std::to_string(i); }

  FakeProvider fake_;
};

TEST_F(CatalogPaging, LimitOutsideOneToThousandIsRefusedBeforeFetching) {
  // 0 and 1001 are the nearest values outside the range; the largest integer covers a limit that
  // would overflow if added to an offset.
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1001}, std::numeric_limits<std::uint64_t>::max()}) {
    auto result = page(std::nullopt, limit, 10);
    ASSERT_FALSE(result.ok()) << limit;
    EXPECT_EQ(result.error(), AppError::make("catalog_page_invalid", "目录分页大小超出安全范围"));
  }
  EXPECT_EQ(fetches(), 0u);
  // Both ends of the range are accepted. With 2000 entries neither page is the last, so the next
  // cursor is 0 + limit.
  for (std::uint64_t limit : {1u, 1000u}) {
    auto result = page(std::nullopt, limit, 2000);
    ASSERT_TRUE(result.ok()) << limit;
    EXPECT_EQ(result->symbols.size(), limit);
    EXPECT_EQ(result->next_cursor, std::to_string(limit));
  }
}

TEST_F(CatalogPaging, MalformedCursorsAreRefusedBeforeFetching) {
  // 18446744073709551616 is one more than 64 bits can hold. The lone wide digit is a Unicode
  // character of several bytes, not the ASCII digit 1.
  for (const char* cursor :
       {"", "+5", "-1", " 5", "5 ", "5a", "0x10", "１", "18446744073709551616", "99999999999999999999"}) {
    auto result = page(std::string(cursor), 10, 10);
    ASSERT_FALSE(result.ok()) << cursor;
    EXPECT_EQ(result.error(), AppError::make("catalog_cursor_invalid", "目录分页游标无效")) << cursor;
  }
  EXPECT_EQ(fetches(), 0u);
}

TEST_F(CatalogPaging, CursorIsADecimalOffsetWithLeadingZerosAllowed) {
  // "007" is offset 7, so a limit of 2 takes entries 7 and 8 of the ten. The next cursor is 7 + 2
  // = 9, written without leading zeros.
  auto result = page(std::string("007"), 2, 10);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->symbols.size(), 2u);
  EXPECT_EQ(result->symbols[0].symbol, symbol_at(7));
  EXPECT_EQ(result->next_cursor, "9");

  // Parsed directly, because page() would refuse so large an offset as past the end. The
  // zero-padded text below has the same value, so the bound is on the value and not on the number
  // of digits.
  auto max = parse_catalog_cursor(std::string("18446744073709551615"));
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(*max, std::numeric_limits<std::uint64_t>::max());
  auto zeros = parse_catalog_cursor(std::string("00000000000000000000000000018446744073709551615"));
  ASSERT_TRUE(zeros.ok());
  EXPECT_EQ(*zeros, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(CatalogPaging, WalksACatalogPageByPage) {
  struct Step {
    std::optional<std::string> cursor;
    std::size_t first, count;
    std::optional<std::string> next;
  };
  // Of 250 entries, offset 200 leaves 50, so the third page is short and ends the walk. Cursor "0"
  // gives the same page as no cursor.
  const Step steps[] = {
      {std::nullopt, 0, 100, "100"}, {"100", 100, 100, "200"}, {"200", 200, 50, std::nullopt}, {"0", 0, 100, "100"}};
  for (const Step& step : steps) {
    auto result = page(step.cursor, 100, 250);
    ASSERT_TRUE(result.ok()) << step.cursor.value_or("<none>");
    ASSERT_EQ(result->symbols.size(), step.count);
    for (std::size_t i = 0; i < step.count; ++i) EXPECT_EQ(result->symbols[i].symbol, symbol_at(step.first + i));
    EXPECT_EQ(result->next_cursor, step.next);
  }
}

TEST_F(CatalogPaging, LastFullPageHasNoNextCursor) {
  // 100 + 100 equals the size exactly: the page is full and still the last. A next cursor of "200"
  // would lead the caller to an out-of-range error.
  auto result = page(std::string("100"), 100, 200);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->symbols.size(), 100u);
  EXPECT_EQ(result->symbols.back().symbol, symbol_at(199));
  EXPECT_FALSE(result->next_cursor.has_value());
}

TEST_F(CatalogPaging, OffsetPastTheEndIsRefusedAfterFetching) {
  // The last valid offset is 249, so 250 is the first one refused. The largest value plus the
  // limit of 1000 would wrap around to 999, inside the catalog, if the two were simply added.
  for (const char* cursor : {"250", "251", "18446744073709551615"}) {
    const auto before = fetches();
    auto result = page(std::string(cursor), 1000, 250);
    ASSERT_FALSE(result.ok()) << cursor;
    EXPECT_EQ(result.error(), AppError::make("catalog_cursor_invalid", "目录分页游标已超出结果范围"));
    EXPECT_EQ(fetches(), before + 1);
  }
}

TEST_F(CatalogPaging, EmptyCatalogGivesAnEmptyLastPageOnlyAtOffsetZero) {
  // Offset 0 is accepted although it equals the size, the one exception to the rule that an offset
  // lies below it. Without it, a provider with no instruments would answer the first request with
  // an error.
  auto first = page(std::nullopt, 10, 0);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->symbols.empty());
  EXPECT_FALSE(first->next_cursor.has_value());
  auto later = page(std::string("1"), 10, 0);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message, "目录分页游标已超出结果范围");
}

TEST_F(CatalogPaging, FetchErrorsAndTheRequestPassThrough) {
  const auto failure = AppError::make("market_data_unavailable", "down");
  // Replaces the fake's answer with a failure, which has to reach the caller with code and message
  // unchanged.
  fake_.on_catalog(
      [&](const CatalogRequest&) -> Result<std::vector<contracts::Instrument>, AppError> { return make_err(failure); });
  auto result = page(std::nullopt, 10, 10);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), failure);
  auto seen = fake_.last_catalog_request();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->provider_id, "binance_spot");
  EXPECT_EQ(seen->venue, "BINANCE");
}

}  // namespace
}  // namespace corvane_zozi_lib::market_adapter
