// market_data/tdx: forward adjustment ("qfq") of TDX bars for ex-rights
// events - dividends, bonus shares and rights issues (category 1) and ratio
// events (categories 11 and 12) - so that older prices compare with today's.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "contracts/bars.h"
#include "market_data/clock/civil_date.h"
#include "corvane_tdx/wire/tdx_records.h"

namespace corvane_zozi_lib::market_data::tdx {

// Every bar stamped before `time` is mapped price' = (price - offset) / ratio.
struct AdjustmentPoint {
  std::int64_t time = 0;  // 00:00 of the ex-date on the China clock, Unix seconds
  double ratio = 1.0;     // finite, > 0
  double offset = 0.0;    // finite

  bool operator==(const AdjustmentPoint&) const = default;
};

// The point of one record, or nothing when the record is dated on an
// impossible day or after `today`, is of a tag that does not adjust, gives a
// non-finite or non-positive ratio or a non-finite offset, or changes
// nothing. A ratio event's K that is not finite and positive counts as 1.
std::optional<AdjustmentPoint> adjustment_point(const corvane_tdx::ExRightsRecord& record, const clock::Date& today);

// The points of `records` in record order, records without one left out.
std::vector<AdjustmentPoint> adjustment_points(std::span<const corvane_tdx::ExRightsRecord> records,
                                               const clock::Date& today);

// Applies `points` to `bars` (ascending by time): the points are taken in
// ascending time order (record order among equal times), and each maps
// open, high, low and close of every bar stamped strictly before it. Volume
// and amount stay. A bar on the ex-date itself is not touched.
void apply_adjustment(std::span<contracts::Bar> bars, std::vector<AdjustmentPoint> points);

}  // namespace corvane_zozi_lib::market_data::tdx
