/*
 * Turns raw TDX bars into Bar records whose times come from China local date and time.
 * bars_from_raw passes each record to to_bar, which validates the date and then takes the time
 * either from bucket_identity, for weeks and months, or from the record's own hour and minute.
 * Failures travel back as text, and no state is kept between calls.
 */
#include "market_data/history/tdx_bars.h"

#include <cmath>

#include "market_data/clock/clock.h"

namespace corvane_zozi_lib::market_data::history {

namespace {
// Weekly and monthly bars are stamped at the close of the trading day.
constexpr std::int64_t kAggregateBarSecond = 15 * 3600;
}  // namespace

using contracts::Resolution;

std::optional<std::int64_t> bucket_identity(const clock::Date& date, Resolution resolution) {
  std::optional<clock::Date> period_start;
  if (resolution == Resolution::w1) {
    // Steps back by the weekday's distance from Monday: Wednesday 2024-01-03 has distance 2 and
    // gives 2024-01-01.
    period_start =
        clock::Date::from_days(date.days_since_epoch() - clock::weekday_from_monday(date.days_since_epoch()));
  } else if (resolution == Resolution::mo1) {
    period_start = clock::Date::from_ymd(date.year(), date.month(), 1);
  }
  // Covers both a resolution without a bucket here and a start date that could not be built.
  if (!period_start) return std::nullopt;
  return clock::local_to_unix({*period_start, kAggregateBarSecond});
}

Result<contracts::Bar, std::string> to_bar(const corvane_tdx::TdxBar& raw, Resolution resolution,
                                           double volume_multiplier) {
  const corvane_tdx::TdxDateTime& when = raw.datetime;
  const std::optional<clock::Date> date = clock::Date::from_ymd(when.date.year, when.date.month, when.date.day);
  if (!date) return make_err("invalid bar date " + when.debug_fmt());

  contracts::Bar bar;
  if (resolution == Resolution::w1 || resolution == Resolution::mo1) {
    const std::optional<std::int64_t> time = bucket_identity(*date, resolution);
    if (!time) return make_err("invalid aggregate bar time " + when.debug_fmt());
    bar.time = *time;
  } else {
    // Daily bars take this branch too. 09:35 becomes 9 * 3600 + 35 * 60 = 34500 seconds into the
    // China day.
    if (when.hour >= 24 || when.minute >= 60) return make_err("invalid bar time " + when.debug_fmt());
    bar.time = clock::local_to_unix({*date, when.hour * 3600 + when.minute * 60});
  }
  bar.open = raw.open;
  bar.high = raw.high;
  bar.low = raw.low;
  bar.close = raw.close;
  bar.volume = raw.volume * volume_multiplier;
  if (std::isfinite(raw.amount)) bar.amount = raw.amount;
  return bar;
}

Result<std::vector<contracts::Bar>, std::string> bars_from_raw(std::span<const corvane_tdx::TdxBar> raw,
                                                               Resolution resolution, double volume_multiplier) {
  std::vector<contracts::Bar> bars;
  bars.reserve(raw.size());
  for (const corvane_tdx::TdxBar& record : raw) {
    Result<contracts::Bar, std::string> bar = to_bar(record, resolution, volume_multiplier);
    // The bars converted so far are discarded, so a caller gets a complete reply or an error.
    if (!bar) return make_err(std::move(bar).error());
    bars.push_back(*bar);
  }
  return bars;
}

}  // namespace corvane_zozi_lib::market_data::history
