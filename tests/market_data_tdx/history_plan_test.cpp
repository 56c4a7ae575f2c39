/*
 * Follows a history request through the steps around the network calls. The count is clamped,
 * fetch_plan chooses which period to read and how many records, and PageCollector asks for pages
 * from the newest bar backwards and joins them in ascending order. prepare_bars then converts,
 * sorts, repairs index bars and validates, and finish_bars merges as the plan says and cuts the
 * result to the requested count. The plan has to be the same one throughout, since conversion and
 * merging both depend on it.
 */
#include "market_data/tdx/history_plan.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "test_times.h"

namespace corvane_zozi_lib::market_data::tdx {
namespace {

using contracts::Adjustment;
using contracts::Bar;
using contracts::Resolution;
using contracts::SymbolKind;
using corvane_tdx::TdxBar;
using corvane_tdx::TdxPeriod;
using testing::bar_at;
using testing::china;
using testing::raw_bar;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TdxHistoryRequest request_of(Resolution resolution, std::uint64_t count, SymbolKind kind = SymbolKind::stock,
                             Adjustment adjustment = Adjustment::none) {
  // The count is clamped here, so a test that needs a larger one must set it on the request
  // afterwards.
  TdxHistoryRequest r;
  r.count = clamp_history_count(count);
  r.resolution = resolution;
  r.kind = kind;
  r.adjustment = adjustment;
  return r;
}

TEST(HistoryCount, ClampedToTwoThroughTwelveThousand) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 2},         {1, 2},         {2, 2},
      {3, 3},         {300, 300},     {12000, 12000},
      {12001, 12000}, {50000, 12000}, {std::numeric_limits<std::uint64_t>::max(), 12000}};
  // The lower bound matters as much as the upper one: a request for 0 or 1 bars becomes 2.
  for (auto [in, out] : cases) EXPECT_EQ(clamp_history_count(in), out) << in;
}

// The first four fields describe the request and the last four the plan expected for it.
struct PlanCase {
  Resolution resolution;
  std::uint64_t count;
  SymbolKind kind;
  Adjustment adjustment;
  TdxPeriod period;
  Resolution fetched;
  std::uint64_t target;
  Aggregation aggregation;
};

TEST(FetchPlan, EveryResolution) {
  using enum Resolution;
  const SymbolKind stock = SymbolKind::stock, index = SymbolKind::index, etf = SymbolKind::etf;
  const Adjustment none = Adjustment::none, qfq = Adjustment::qfq;
  // Session rows fit 2 × count + 16 for 120 minutes and 4 × count + 16 for 240, so 100 gives 216
  // and 416. The count of 20000 is clamped to 12000 first, hence 48016. Weeks and months are built
  // from daily bars only for adjusted stocks and funds; an index or an unadjusted request reads
  // the host's own weekly or monthly bars. Daily targets for those merges stop at 8000.
  const PlanCase cases[] = {
      {m1, 300, stock, none, TdxPeriod::Minute1, m1, 300, Aggregation::none},
      {m5, 300, stock, qfq, TdxPeriod::Minute5, m5, 300, Aggregation::none},
      {m15, 300, index, none, TdxPeriod::Minute15, m15, 300, Aggregation::none},
      {m30, 300, etf, none, TdxPeriod::Minute30, m30, 300, Aggregation::none},
      {m60, 300, stock, none, TdxPeriod::Minute60, m60, 300, Aggregation::none},
      {m120, 100, stock, none, TdxPeriod::Minute60, m60, 216, Aggregation::sessions},
      {m240, 100, stock, qfq, TdxPeriod::Minute60, m60, 416, Aggregation::sessions},
      {m240, 20000, stock, none, TdxPeriod::Minute60, m60, 48016, Aggregation::sessions},
      {m120, 12000, stock, none, TdxPeriod::Minute60, m60, 24016, Aggregation::sessions},
      {d1, 300, stock, qfq, TdxPeriod::Day, d1, 300, Aggregation::none},
      {w1, 52, stock, qfq, TdxPeriod::Day, d1, 372, Aggregation::identity},
      {w1, 52, etf, qfq, TdxPeriod::Day, d1, 372, Aggregation::identity},
      {w1, 2000, stock, qfq, TdxPeriod::Day, d1, 8000, Aggregation::identity},
      {w1, 52, index, qfq, TdxPeriod::Week, w1, 52, Aggregation::none},
      {w1, 52, stock, none, TdxPeriod::Week, w1, 52, Aggregation::none},
      {mo1, 12, stock, qfq, TdxPeriod::Day, d1, 348, Aggregation::identity},
      {mo1, 12000, stock, qfq, TdxPeriod::Day, d1, 8000, Aggregation::identity},
      {mo1, 12, index, qfq, TdxPeriod::Month, mo1, 12, Aggregation::none},
      {mo1, 12, stock, none, TdxPeriod::Month, mo1, 12, Aggregation::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(contracts::wire_text(c.resolution)) + " count " + std::to_string(c.count) + " " +
                 std::string(contracts::wire_text(c.kind)) + " " + std::string(contracts::wire_text(c.adjustment)));
    const FetchPlan plan = fetch_plan(request_of(c.resolution, c.count, c.kind, c.adjustment));
    EXPECT_EQ(plan.period, c.period);
    EXPECT_EQ(plan.fetched, c.fetched);
    EXPECT_EQ(plan.target, c.target);
    EXPECT_EQ(plan.aggregation, c.aggregation);
  }
}

TEST(FetchPlan, ProductsSaturateForUnclampedCounts) {
  TdxHistoryRequest huge = request_of(Resolution::m240, 2);
  // Set past the clamp on purpose. In wrapping 64-bit arithmetic, 4 × count + 16 would come out as
  // 12 here and the plan would fetch almost nothing; the target must stop at its cap instead.
  huge.count = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(fetch_plan(huge).target, 65535u);
  huge.resolution = Resolution::m120;
  EXPECT_EQ(fetch_plan(huge).target, 65535u);
  huge.resolution = Resolution::mo1;
  huge.adjustment = Adjustment::qfq;
  EXPECT_EQ(fetch_plan(huge).target, 8000u);
}

// ---- paging ----

std::vector<TdxBar> days(int first_day, int n) {
  std::vector<TdxBar> out;
  for (int i = 0; i < n; ++i) {
    // Every 28 days count as a month, so k = 3000 gives month 108, day 5. These are not calendar
    // dates, which is fine for the collector tests, but prepare_bars refuses an impossible date.
    // Records stay distinct and ascending while the month fits in eight bits, that is up to k =
    // 7139.
    const int k = first_day + i;  // day number within 2024 (1..)
    out.push_back(raw_bar(2024, static_cast<std::uint8_t>(1 + k / 28), static_cast<std::uint8_t>(1 + k % 28), 15, 0,
                          10 + k * 0.01));
  }
  return out;
}

// Serves pages out of `series` (oldest first) the way a host pages from the
// newest bar backwards; `overlap` makes every page after the first also
// carry the oldest bar of the page before.
std::vector<PageCollector::PageAsk> drive(PageCollector& pages, const std::vector<TdxBar>& series,
                                          bool overlap = false) {
  std::vector<PageCollector::PageAsk> asks;
  while (auto ask = pages.next()) {
    asks.push_back(*ask);
    std::size_t start = ask->start;
    // Starting one bar nearer to the newest makes this page's last bar the first bar of the page
    // before.
    if (overlap && start > 0) --start;
    // Offsets count back from the newest bar. With 900 bars and an ask of 800 from offset 800, end
    // is 100 and begin is 0, so the page holds 100 bars. Both lines compare before subtracting
    // because the sizes are unsigned.
    const std::size_t end = series.size() > start ? series.size() - start : 0;
    const std::size_t begin = end > ask->count ? end - ask->count : 0;
    std::vector<TdxBar> page(series.begin() + static_cast<std::ptrdiff_t>(begin),
                             series.begin() + static_cast<std::ptrdiff_t>(end));
    // The asked count goes along with the page, as it is what lets the collector recognise a short
    // one.
    pages.add(page, ask->count);
  }
  return asks;
}

TEST(PageCollector, PagesOf800FromTheNewestBackwardsIntoOneAscendingList) {
  const auto series = days(0, 336 * 10);  // plenty
  PageCollector pages(2000);
  const auto asks = drive(pages, series);
  // 2000 records split into pages of 800, 800 and 400.
  ASSERT_EQ(asks.size(), 3u);
  EXPECT_EQ(asks[0].start, 0);
  EXPECT_EQ(asks[0].count, 800);
  EXPECT_EQ(asks[1].start, 800);
  EXPECT_EQ(asks[2].start, 1600);
  EXPECT_EQ(asks[2].count, 400);
  EXPECT_EQ(pages.fetched(), 2000u);
  const auto kept = pages.records();
  ASSERT_EQ(kept.size(), 2000u);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), series.end() - 2000));
}

TEST(PageCollector, TargetOf48016TakesSixtyOnePages) {
  const auto series = days(0, 5);
  PageCollector pages(48016);
  std::size_t asked = 0;
  while (auto ask = pages.next()) {
    ++asked;
    // A host with plenty of bars: always a full page of the same filler.
    std::vector<TdxBar> page(ask->count, series[asked % 5]);
    pages.add(page, ask->count);
  }
  EXPECT_EQ(asked, 61u);
  EXPECT_EQ(pages.fetched(), 48016u);
}

TEST(PageCollector, AShortPageEndsPaging) {
  const auto series = days(0, 900);
  PageCollector pages(2400);
  const auto asks = drive(pages, series);
  ASSERT_EQ(asks.size(), 2u);  // 800, then 100 of 800: no third request
  EXPECT_EQ(pages.records().size(), 900u);

  PageCollector empty(300);
  std::vector<TdxBar> none;
  ASSERT_TRUE(empty.next());
  // An empty page is the extreme case of a short one: it ends paging with no records, and that is
  // not yet an error at this stage.
  empty.add(none, 300);
  EXPECT_FALSE(empty.next());
  EXPECT_TRUE(empty.records().empty());
}

TEST(PageCollector, ARepeatAtTheSeamIsDroppedAndTheShortfallFetched) {
  // The second page overlaps the first by one bar; offsets count the
  // records received, so the third page follows on without a gap and asks
  // one more to make up for the dropped copy.
  const auto series = days(0, 3000);
  PageCollector pages(2000);
  const auto asks = drive(pages, series, /*overlap=*/true);
  ASSERT_EQ(asks.size(), 3u);
  EXPECT_EQ(asks[2].start, 1600);
  // After two pages 1600 records were received but 1599 kept, so 2000 - 1599 = 401 are still
  // needed. Counting offsets by kept records would start the third page at 1599 and bring in
  // another repeat.
  EXPECT_EQ(asks[2].count, 401);
  EXPECT_EQ(pages.seam_repeats(), 1u);
  EXPECT_EQ(pages.fetched(), 2001u);
  const auto kept = pages.records();
  ASSERT_EQ(kept.size(), 2000u);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), series.end() - 2000));
}

// Serves one page of `series` (oldest first) for `ask`, counted back from
// the newest bar.
std::vector<TdxBar> page_of(const std::vector<TdxBar>& series, PageCollector::PageAsk ask) {
  // There is no bounds check: the series must hold at least start + count bars, or the iterators
  // leave the vector.
  const auto end = series.end() - ask.start;
  return std::vector<TdxBar>(end - ask.count, end);
}

TEST(PageCollector, ABarArrivingBetweenPagesShiftsOneSeam) {
  auto series = days(0, 3000);
  const auto original = series;
  PageCollector pages(1600);
  auto ask = pages.next();
  pages.add(page_of(series, *ask), ask->count);
  // One new bar pushes every older one back by a place, so offset 800 now points at the bar that
  // was at 799, which the first page already delivered.
  series.push_back(raw_bar(2030, 1, 2, 15, 0, 99));  // the host's series grows by one
  ask = pages.next();
  ASSERT_EQ(ask->start, 800);
  const auto second = page_of(series, *ask);
  EXPECT_EQ(second.back(), pages.records().front());
  pages.add(second, ask->count);
  EXPECT_EQ(pages.seam_repeats(), 1u);
  ask = pages.next();
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->start, 1600);
  EXPECT_EQ(ask->count, 1);
  pages.add(page_of(series, *ask), ask->count);
  EXPECT_FALSE(pages.next());
  const auto kept = pages.records();
  ASSERT_EQ(kept.size(), 1600u);
  // Compared with the series as it was before the new bar came. The late bar is newer than the
  // first page and does not belong to this result.
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), original.end() - 1600));
}

TEST(PageCollector, APageThatOnlyRepeatsTheSeamEndsPaging) {
  const auto series = days(0, 900);
  PageCollector pages(801);
  auto ask = pages.next();
  pages.add(page_of(series, *ask), ask->count);
  ask = pages.next();
  ASSERT_EQ(ask->count, 1);
  // The only record of the page is the oldest one already kept, so the page adds nothing. Paging
  // must stop one bar short of 801, or a host that repeats itself would be asked again.
  const std::vector<TdxBar> repeat = {pages.records().front()};
  pages.add(repeat, ask->count);
  EXPECT_FALSE(pages.next());
  EXPECT_EQ(pages.records().size(), 800u);
}

TEST(PageCollector, ASeamBarWithTheSameTimeButOtherValuesIsKept) {
  auto older = days(0, 3);
  const auto newer = days(2, 3);  // starts with the same day as older's last
  // A seam repeat is a record that is equal in full, not only in time. Dropping this one would
  // hide that the host gave two prices for the same moment.
  older.back().close += 1;        // same time, other price
  PageCollector pages(6);
  pages.add(newer, 3);
  pages.add(older, 3);
  EXPECT_EQ(pages.seam_repeats(), 0u);
  EXPECT_EQ(pages.records().size(), 6u);  // the validation refuses the pair later
}

TEST(PageCollector, MoreRecordsThanAskedKeepsTheNewest) {
  const auto series = days(0, 10);
  PageCollector pages(4);
  // The page holds ten records for an ask of four. Its newest end is kept, series[6] to series[9],
  // because pages run from old to new.
  pages.add(series, 4);
  const auto kept = pages.records();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept.front(), series[6]);
  EXPECT_FALSE(pages.next());
}

// ---- repair, validation, preparation ----

TEST(RepairOhlc, IndexBarsWidenHighAndLowAndAreCounted) {
  std::vector<Bar> bars = {
      bar_at(china(2024, 1, 2, 15), 10, 9.5, 9, 10.2),    // high below close
      bar_at(china(2024, 1, 3, 15), 10, 11, 9, 10),       // fine
      bar_at(china(2024, 1, 4, 15), 10, 11, 10.5, 10.8),  // low above open
      bar_at(china(2024, 1, 5, 15), kNaN, 11, 9, 10),     // NaN open passed over
  };
  // High rises to the largest of open, high and close, and low falls to the smallest of open, low
  // and close: 9.5 becomes 10.2 in the first bar and 10.5 becomes 10 in the third. The first and
  // last times cover only the bars that were changed.
  const RepairStats stats = repair_ohlc(bars);
  EXPECT_EQ(stats.count, 2u);
  EXPECT_EQ(stats.first_time, china(2024, 1, 2, 15));
  EXPECT_EQ(stats.last_time, china(2024, 1, 4, 15));
  EXPECT_EQ(bars[0].high, 10.2);
  EXPECT_EQ(bars[0].low, 9);
  EXPECT_EQ(bars[2].low, 10);
  EXPECT_EQ(bars[3].high, 11);
  EXPECT_EQ(bars[3].low, 9);
}

TEST(ValidateSourceBars, FirstFailingBarNamesItsTime) {
  const std::int64_t t0 = china(2024, 1, 2, 15);
  const Bar good = bar_at(t0, 10, 11, 9, 10.5);
  struct Case {
    const char* name;
    Bar bad;
  };
  const Case cases[] = {
      {"zero open", bar_at(t0 + 86400, 0, 11, 9, 10)},
      {"negative low", bar_at(t0 + 86400, 10, 11, -1, 10)},
      {"NaN close", bar_at(t0 + 86400, 10, 11, 9, kNaN)},
      {"infinite high", bar_at(t0 + 86400, 10, kInf, 9, 10)},
      {"negative volume", bar_at(t0 + 86400, 10, 11, 9, 10, -1)},
      {"NaN volume", bar_at(t0 + 86400, 10, 11, 9, 10, kNaN)},
      {"high below close", bar_at(t0 + 86400, 10, 10.5, 9, 10.8)},
      {"high below low", bar_at(t0 + 86400, 10, 9, 9.5, 9)},
      {"low above open", bar_at(t0 + 86400, 10, 11, 10.2, 10.5)},
      {"same time", bar_at(t0, 10, 11, 9, 10)},
      {"earlier time", bar_at(t0 - 86400, 10, 11, 9, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third bar is invalid as well, with zero prices and a time before the first, so the error
    // shows that checking stops at the first failure. Times must rise strictly, which is why an
    // equal time is refused too.
    const std::vector<Bar> bars = {good, c.bad, bar_at(t0 - 5, 0, 0, 0, 0)};
    auto result = validate_source_bars(bars);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "invalid source bar at " + std::to_string(c.bad.time));
  }
  Bar no_amount = bar_at(t0 + 86400, 10, 11, 9, 10);
  no_amount.amount = -5;  // the amount is not looked at
  const std::vector<Bar> fine = {good, no_amount};
  EXPECT_TRUE(validate_source_bars(fine).ok());
}

TEST(PrepareBars, ConvertsWithTheFetchedPeriodAndLotVolumes) {
  const auto request = request_of(Resolution::d1, 10);
  const std::vector<TdxBar> raw = {raw_bar(2024, 1, 3, 15, 0, 10), raw_bar(2024, 1, 2, 15, 0, 11)};
  // The input runs from new to old, so the order below comes from the sort. The raw volume is 10
  // lots, which makes 1000 shares.
  auto prepared = prepare_bars(raw, request, fetch_plan(request));
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  ASSERT_EQ(prepared->bars.size(), 2u);
  // Sorted ascending; daily volume in lots of 100.
  EXPECT_EQ(prepared->bars[0].time, china(2024, 1, 2, 15));
  EXPECT_EQ(prepared->bars[0].close, 11);
  EXPECT_EQ(prepared->bars[1].time, china(2024, 1, 3, 15));
  EXPECT_EQ(prepared->bars[0].volume, 1000);

  // A 240-minute request is served from 60-minute bars, and conversion goes by that fetched
  // period: the bar keeps its 10:30 stamp and its volume stays at 10.
  const auto minute = request_of(Resolution::m240, 10);
  const std::vector<TdxBar> hourly = {raw_bar(2024, 1, 2, 10, 30, 10)};
  auto prepared_minute = prepare_bars(hourly, minute, fetch_plan(minute));
  ASSERT_TRUE(prepared_minute.ok());
  EXPECT_EQ(prepared_minute->bars[0].time, china(2024, 1, 2, 10, 30));
  EXPECT_EQ(prepared_minute->bars[0].volume, 10);

  // Without adjustment the host's own weekly bar is read. It is dated Friday, January 5, and must
  // move to the Monday to agree with weeks merged from daily bars.
  const auto weekly = request_of(Resolution::w1, 10);
  const std::vector<TdxBar> week = {raw_bar(2024, 1, 5, 15, 0, 10)};
  auto prepared_week = prepare_bars(week, weekly, fetch_plan(weekly));
  ASSERT_TRUE(prepared_week.ok());
  EXPECT_EQ(prepared_week->bars[0].time, china(2024, 1, 1, 15));  // Monday
}

TEST(PrepareBars, Failures) {
  const auto daily = request_of(Resolution::d1, 10);
  EXPECT_EQ(prepare_bars({}, daily, fetch_plan(daily)).error(), "empty 1D response");
  const auto m120 = request_of(Resolution::m120, 10);
  // The text names the resolution asked for, 120, and not the 60-minute period that was read.
  EXPECT_EQ(prepare_bars({}, m120, fetch_plan(m120)).error(), "empty 120 response");

  const std::vector<TdxBar> impossible = {raw_bar(2023, 2, 30, 15, 0, 10)};
  EXPECT_EQ(prepare_bars(impossible, daily, fetch_plan(daily)).error(),
            "invalid bar date " + impossible[0].datetime.debug_fmt());

  // Sorting puts the two bars side by side but does not merge them, so validation refuses the
  // second for not being later.
  const std::vector<TdxBar> twice = {raw_bar(2024, 1, 2, 15, 0, 10), raw_bar(2024, 1, 2, 15, 0, 11)};
  EXPECT_EQ(prepare_bars(twice, daily, fetch_plan(daily)).error(),
            "invalid source bar at " + std::to_string(china(2024, 1, 2, 15)));
}

TEST(PrepareBars, OnlyIndexBarsAreRepaired) {
  TdxBar broken = raw_bar(2024, 1, 2, 15, 0, 10);
  broken.open = 10;
  broken.high = 9.5;
  broken.low = 9;
  broken.close = 10.2;
  const std::vector<TdxBar> raw = {broken};
  const auto index = request_of(Resolution::d1, 10, SymbolKind::index);
  // Repair has to run before validation. The high of 9.5 lies below the close of 10.2, so the same
  // record is refused when it belongs to a stock.
  auto repaired = prepare_bars(raw, index, fetch_plan(index));
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_EQ(repaired->bars[0].high, 10.2);
  EXPECT_EQ(repaired->repairs.count, 1u);
  const auto stock = request_of(Resolution::d1, 10);
  EXPECT_FALSE(prepare_bars(raw, stock, fetch_plan(stock)).ok());
}

TEST(FinishBars, AggregatesByPlanThenKeepsTheNewestCount) {
  std::vector<Bar> daily;
  for (int d = 1; d <= 28; ++d) daily.push_back(bar_at(china(2024, 2, d, 15), 10 + d, 11 + d, 9 + d, 10 + d));
  const auto plain = request_of(Resolution::d1, 5);
  const auto five = finish_bars(daily, plain, fetch_plan(plain));
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five.front().time, china(2024, 2, 24, 15));
  EXPECT_EQ(five.back().time, china(2024, 2, 28, 15));

  // The adjustment is what makes the plan read and merge daily bars here; an unadjusted weekly
  // request would leave them as they are.
  const auto weekly = request_of(Resolution::w1, 2, SymbolKind::stock, Adjustment::qfq);
  // February's bars touch five weeks, and the cut to two comes after merging. Cutting first would
  // leave only the 27th and 28th, a single partial week. The last close is 10 + 28 = 38.
  const auto weeks = finish_bars(daily, weekly, fetch_plan(weekly));
  ASSERT_EQ(weeks.size(), 2u);
  EXPECT_EQ(weeks[0].time, china(2024, 2, 19, 15));
  EXPECT_EQ(weeks[1].time, china(2024, 2, 26, 15));
  EXPECT_EQ(weeks[1].close, 38);
}

TEST(CountNonPositive, AnyPriceAtOrBelowZero) {
  const std::vector<Bar> bars = {
      bar_at(1, 1, 1, 1, 1),
      bar_at(2, 0, 1, 0, 1),
      bar_at(3, 1, 1, -0.5, 1),
      bar_at(4, 2, 3, 1, 2),
  };
  // Bars are counted, not prices: the second has both a zero open and a zero low and still counts
  // once.
  EXPECT_EQ(count_non_positive(bars), 2u);
}

}  // namespace
}  // namespace corvane_zozi_lib::market_data::tdx
