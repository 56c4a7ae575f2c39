/*
 * Turns ex-rights records into price mappings and applies them to bars in place. adjustment_points
 * passes each record through adjustment_point, which drops those that give no usable mapping;
 * apply_adjustment then runs the points over the bars that precede them. A bar older than several
 * events is mapped once per event, oldest event first, so the mappings compose.
 */
#include "market_data/tdx/adjustment.h"

#include <algorithm>
#include <cmath>

#include "market_data/clock/clock.h"

namespace corvane_zozi_lib::market_data::tdx {

namespace {
// An event closer than this to the identity changes no price.
constexpr double kNoChange = 1e-12;
}  // namespace

std::optional<AdjustmentPoint> adjustment_point(const corvane_tdx::ExRightsRecord& record, const clock::Date& today) {
  const std::optional<clock::Date> date = clock::Date::from_ymd(record.date.year, record.date.month, record.date.day);
  if (!date || *date > today) return std::nullopt;

  double cash = 0.0;          // D: cash per 10 shares
  double rights_price = 0.0;  // P
  double bonus = 0.0;         // B: bonus shares per 10
  double rights = 0.0;        // R: rights shares per 10
  double factor = 1.0;        // F
  switch (record.tag) {
    case corvane_tdx::ExRightsTag::Dividend:
      cash = record.value1;
      rights_price = record.value2;
      bonus = record.value3;
      rights = record.value4;
      break;
    case corvane_tdx::ExRightsTag::Ratio:
      factor = std::isfinite(record.value1) && record.value1 > 0.0 ? record.value1 : 1.0;
      break;
    default:
      return std::nullopt;
  }
  // With 10 bonus shares and 5 cash per 10 shares, the ratio is 2 and the offset 0.5, so an older
  // price of 20.5 becomes (20.5 - 0.5) / 2 = 10.
  const double ratio = (1.0 + bonus / 10.0 + rights / 10.0) * factor;
  if (!std::isfinite(ratio)) return std::nullopt;
  const double offset = cash / 10.0 - rights_price * rights / 10.0;
  if (!std::isfinite(offset)) return std::nullopt;
  // apply_adjustment divides by the ratio, so zero and negative values must stop here.
  if (!(ratio > 0.0)) return std::nullopt;
  if (std::fabs(offset) < kNoChange && std::fabs(ratio - 1.0) < kNoChange) return std::nullopt;
  return AdjustmentPoint{clock::local_to_unix({*date, 0}), ratio, offset};
}

std::vector<AdjustmentPoint> adjustment_points(std::span<const corvane_tdx::ExRightsRecord> records,
                                               const clock::Date& today) {
  std::vector<AdjustmentPoint> points;
  points.reserve(records.size());
  for (const auto& record : records) {
    if (auto point = adjustment_point(record, today)) points.push_back(*point);
  }
  return points;
}

void apply_adjustment(std::span<contracts::Bar> bars, std::vector<AdjustmentPoint> points) {
  // The order changes the result: price 10 through offset 1, ratio 1 and then offset 0, ratio 2
  // gives 4.5, while the reverse order gives 4.
  std::stable_sort(points.begin(), points.end(),
                   [](const AdjustmentPoint& a, const AdjustmentPoint& b) { return a.time < b.time; });
  for (const AdjustmentPoint& point : points) {
    // Bars are ascending, so the ones before the point are a prefix.
    auto end = std::partition_point(bars.begin(), bars.end(),
                                    [&](const contracts::Bar& bar) { return bar.time < point.time; });
    for (auto bar = bars.begin(); bar != end; ++bar) {
      bar->open = (bar->open - point.offset) / point.ratio;
      bar->high = (bar->high - point.offset) / point.ratio;
      bar->low = (bar->low - point.offset) / point.ratio;
      bar->close = (bar->close - point.offset) / point.ratio;
    }
  }
}

}  // namespace corvane_zozi_lib::market_data::tdx
