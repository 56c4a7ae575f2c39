/*
 * Plans a history download, collects its pages and turns the raw records into the bars of the
 * answer, without doing any network work itself. fetch_plan picks the period, the record target
 * and the aggregation; a PageCollector sized for that target then alternates next() and add()
 * until next() returns nothing. prepare_bars converts, sorts, repairs and validates the collected
 * records, and finish_bars aggregates and trims them. The same request and plan must go to both of
 * these, since the plan says what the records are and the request what they should become.
 */
#include "market_data/tdx/history_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "market_data/history/tdx_bars.h"
#include "market_data/tdx/aggregation.h"

namespace corvane_zozi_lib::market_data::tdx {

namespace {

using contracts::Bar;
using contracts::Resolution;
using corvane_tdx::TdxPeriod;

constexpr std::uint64_t kMaxTarget = std::numeric_limits<std::uint16_t>::max();

// a x b + c, at most `limit`, without wrapping.
std::uint64_t saturating_plan(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t limit) {
  // Dividing before multiplying keeps a x b from wrapping. It needs b above zero and c no larger
  // than the limit, which the calls below respect. For 20000 x 4 + 16 with limit 65535, 65519 / 4
  // is 16379, less than 20000, so the limit is returned.
  if (a > (limit - c) / b) return limit;
  return std::min(a * b + c, limit);
}

TdxPeriod own_period(Resolution resolution) {
  switch (resolution) {
    case Resolution::m1:
      return TdxPeriod::Minute1;
    case Resolution::m5:
      return TdxPeriod::Minute5;
    case Resolution::m15:
      return TdxPeriod::Minute15;
    case Resolution::m30:
      return TdxPeriod::Minute30;
    case Resolution::m60:
    case Resolution::m120:
    case Resolution::m240:
      return TdxPeriod::Minute60;
    case Resolution::d1:
      return TdxPeriod::Day;
    case Resolution::w1:
      return TdxPeriod::Week;
    case Resolution::mo1:
      return TdxPeriod::Month;
  }
  // Reached only by a value outside the enumerators above.
  return TdxPeriod::Day;
}

}  // namespace

std::uint64_t clamp_history_count(std::uint64_t count) {
  return std::clamp(count, market_adapter::kMinHistoryCount, market_adapter::kMaxHistoryCount);
}

bool adjusts(const TdxHistoryRequest& request) {
  return request.adjustment == contracts::Adjustment::qfq && request.kind != contracts::SymbolKind::index;
}

FetchPlan fetch_plan(const TdxHistoryRequest& request) {
  FetchPlan plan;
  switch (request.resolution) {
    case Resolution::m120:
      // A full trading day has four 60-minute bars, two per session, so 100 bars of 120 minutes
      // ask for 216 records. The surplus lets finish_bars cut off the oldest buckets, where a
      // session may be incomplete.
      plan = {TdxPeriod::Minute60, Resolution::m60, saturating_plan(request.count, 2, 16, kMaxTarget),
              Aggregation::sessions};
      break;
    case Resolution::m240:
      plan = {TdxPeriod::Minute60, Resolution::m60, saturating_plan(request.count, 4, 16, kMaxTarget),
              Aggregation::sessions};
      break;
    case Resolution::w1:
    case Resolution::mo1:
      // Adjusted weeks and months are built from daily bars because an ex-date can fall inside a
      // week or month, and its point must map only the days before it. For 400 monthly bars, 24 x
      // 400 + 60 = 9660 is cut to 8000.
      if (adjusts(request)) {
        const std::uint64_t per_bar = request.resolution == Resolution::w1 ? 6 : 24;
        plan = {TdxPeriod::Day, Resolution::d1, saturating_plan(request.count, per_bar, 60, kMaxDailyForAggregates),
                Aggregation::identity};
        break;
      }
      [[fallthrough]];
    default:
      plan = {own_period(request.resolution), request.resolution, request.count, Aggregation::none};
      break;
  }
  // A count beyond the protocol's 16-bit offsets is never asked for.
  plan.target = std::min(plan.target, kMaxTarget);
  return plan;
}

double volume_multiplier(Resolution fetched) {
  return fetched == Resolution::d1 || fetched == Resolution::w1 || fetched == Resolution::mo1 ? 100.0 : 1.0;
}

PageCollector::PageCollector(std::uint64_t target)
    : target_(std::min(target, kMaxTarget)), slots_(static_cast<std::size_t>(target_)), first_(slots_.size()) {}

std::optional<PageCollector::PageAsk> PageCollector::next() const {
  // The last test keeps fetched_ below 65535, so the narrowing cast of the start offset loses
  // nothing.
  if (done_ || kept() >= target_ || fetched_ >= kMaxTarget) return std::nullopt;
  const std::uint64_t left = target_ - kept();
  return PageAsk{static_cast<std::uint16_t>(fetched_),
                 static_cast<std::uint16_t>(std::min<std::uint64_t>(left, kPageSize))};
}

void PageCollector::add(std::span<const corvane_tdx::TdxBar> records, std::uint16_t asked) {
  if (records.size() < asked) done_ = true;
  // A host that sends more than asked: only the newest `asked` are taken.
  const std::size_t room = static_cast<std::size_t>(target_ - kept());
  const std::size_t keep = std::min({records.size(), static_cast<std::size_t>(asked), room});
  // Records run oldest first within a page, so the newest ones are the tail.
  records = records.subspan(records.size() - keep);
  // Counted before the seam copy is dropped, because the host's offset moves by what it sent. With
  // a target of 1000 and pages of 800 and 200, one repeat leaves 999 kept and the next ask starts
  // at 1000 for 1 record.
  fetched_ += keep;
  // While nothing is kept, first_ equals slots_.size() and slots_[first_] would be out of range,
  // so the first page skips the comparison.
  if (!records.empty() && first_ < slots_.size() && records.back() == slots_[first_]) {
    records = records.first(records.size() - 1);
    ++seam_repeats_;
    if (records.empty()) done_ = true;
  }
  first_ -= records.size();
  std::copy(records.begin(), records.end(), slots_.begin() + static_cast<std::ptrdiff_t>(first_));
}

std::span<const corvane_tdx::TdxBar> PageCollector::records() const {
  return std::span<const corvane_tdx::TdxBar>(slots_).subspan(first_);
}

std::vector<corvane_tdx::TdxBar> PageCollector::take() && {
  // Slots at the front stay unfilled when the host ran out before the target; they must not leave
  // as default records.
  slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(first_));
  first_ = 0;
  return std::move(slots_);
}

RepairStats repair_ohlc(std::span<Bar> bars) {
  RepairStats stats;
  for (Bar& bar : bars) {
    const double hi = std::fmax(std::fmax(bar.open, bar.high), bar.close);
    const double lo = std::fmin(std::fmin(bar.open, bar.low), bar.close);
    // Plain comparison on purpose: a NaN high or low counts as changed.
    if (hi != bar.high || lo != bar.low) {
      bar.high = hi;
      bar.low = lo;
      ++stats.count;
      if (!stats.first_time) stats.first_time = bar.time;
      stats.last_time = bar.time;
    }
  }
  return stats;
}

// Comparing each time with its predecessor means a duplicate time fails as well as a step
// backwards; sorting beforehand does not remove duplicates.
Result<Unit, std::string> validate_source_bars(std::span<const Bar> bars) {
  auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Bar& bar = bars[i];
    const bool ok = positive(bar.open) && positive(bar.high) && positive(bar.low) && positive(bar.close) &&
                    std::isfinite(bar.volume) && bar.volume >= 0.0 && std::max(bar.open, bar.close) <= bar.high &&
                    bar.low <= bar.high && bar.low <= std::min(bar.open, bar.close) &&
                    (i == 0 || bar.time > bars[i - 1].time);
    if (!ok) return make_err("invalid source bar at " + std::to_string(bar.time));
  }
  return Unit{};
}

Result<PreparedBars, std::string> prepare_bars(std::span<const corvane_tdx::TdxBar> records,
                                               const TdxHistoryRequest& request, const FetchPlan& plan) {
  if (records.empty()) return make_err("empty " + std::string(contracts::wire_text(request.resolution)) + " response");
  auto converted = history::bars_from_raw(records, plan.fetched, volume_multiplier(plan.fetched));
  if (!converted) return make_err(std::move(converted).error());
  PreparedBars prepared{std::move(converted).value(), {}};
  auto by_time = [](const Bar& a, const Bar& b) { return a.time < b.time; };
  if (!std::is_sorted(prepared.bars.begin(), prepared.bars.end(), by_time)) {
    std::stable_sort(prepared.bars.begin(), prepared.bars.end(), by_time);
  }
  // Repair has to come before validation, which would otherwise reject an index bar whose high
  // lies below its close.
  if (request.kind == contracts::SymbolKind::index) prepared.repairs = repair_ohlc(prepared.bars);
  if (auto valid = validate_source_bars(prepared.bars); !valid) return make_err(std::move(valid).error());
  return prepared;
}

std::vector<Bar> finish_bars(std::vector<Bar> bars, const TdxHistoryRequest& request, const FetchPlan& plan) {
  switch (plan.aggregation) {
    case Aggregation::sessions:
      bars = aggregate_sessions(bars, request.resolution);
      break;
    case Aggregation::identity:
      bars = aggregate_identity(bars, request.resolution);
      break;
    case Aggregation::none:
      break;
  }
  // Bars are ascending, so the surplus to drop is at the front: 108 session bars for a count of
  // 100 lose their oldest 8.
  if (bars.size() > request.count) {
    bars.erase(bars.begin(), bars.end() - static_cast<std::ptrdiff_t>(request.count));
  }
  return bars;
}

// Validated bars hold no such price, but adjustment can produce one: 1.5 with offset 2 and ratio 1
// becomes -0.5. A NaN price compares false and does not count by itself.
std::uint64_t count_non_positive(std::span<const Bar> bars) {
  return static_cast<std::uint64_t>(std::count_if(bars.begin(), bars.end(), [](const Bar& bar) {
    return bar.open <= 0.0 || bar.high <= 0.0 || bar.low <= 0.0 || bar.close <= 0.0;
  }));
}

}  // namespace corvane_zozi_lib::market_data::tdx
