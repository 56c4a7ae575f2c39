#include "market_data/tdx/aggregation.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "market_data/clock/clock.h"
#include "market_data/history/tdx_bars.h"

namespace corvane_zozi_lib::market_data::tdx {

namespace {

using contracts::Bar;
using contracts::Resolution;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMorningOpen = 9 * 60 + 30;  // minutes of the day
constexpr std::int64_t kMorningClose = 11 * 60 + 30;
constexpr std::int64_t kAfternoonOpen = 13 * 60;
constexpr std::int64_t kAfternoonClose = 15 * 60;
constexpr std::int64_t kMorningBarSecond = kMorningClose * 60;
constexpr std::int64_t kCloseBarSecond = kAfternoonClose * 60;

// Folds `next` into `into`. A NaN kept high or low gives way to the new one.
void merge(Bar& into, const Bar& next) {
  into.high = std::fmax(into.high, next.high);
  into.low = std::fmin(into.low, next.low);
  into.close = next.close;
  into.volume += next.volume;
  if (into.amount && next.amount) {
    *into.amount += *next.amount;
  } else {
    into.amount.reset();
  }
}

// Bars are ascending, so a bucket's bars are consecutive and the last bucket
// opened is the only one a bar can join: one comparison instead of a map.
template <typename Key, typename KeyOf, typename TimeOf>
std::vector<Bar> bucket(std::span<const Bar> bars, KeyOf key_of, TimeOf time_of) {
  std::vector<Bar> out;
  out.reserve(bars.size() / 2 + 1);
  std::optional<Key> open_key;
  for (const Bar& bar : bars) {
    const std::optional<Key> key = key_of(bar);
    if (!key) continue;
    if (open_key && *open_key == *key) {
      merge(out.back(), bar);
      continue;
    }
    const std::optional<std::int64_t> time = time_of(*key);
    if (!time) continue;
    Bar started = bar;
    started.time = *time;
    out.push_back(started);
    open_key = key;
  }
  return out;
}

struct SessionKey {
  std::int64_t day = 0;  // days since 1970-01-01 of the China date
  bool afternoon = false;

  bool operator==(const SessionKey&) const = default;
};

}  // namespace

std::vector<Bar> aggregate_sessions(std::span<const Bar> hourly, Resolution resolution) {
  if (resolution != Resolution::m120 && resolution != Resolution::m240) return {hourly.begin(), hourly.end()};
  const bool halves = resolution == Resolution::m120;
  auto key_of = [halves](const Bar& bar) -> std::optional<SessionKey> {
    const std::optional<clock::Date> date = clock::local_date(bar.time);
    if (!date) return std::nullopt;
    const std::int64_t midnight_offset = clock::local_offset({*date, 0});
    const std::int64_t minute =
        clock::floor_div(bar.time + midnight_offset - date->days_since_epoch() * kSecondsPerDay, 60);
    const bool morning = minute >= kMorningOpen && minute <= kMorningClose;
    const bool afternoon = minute >= kAfternoonOpen && minute <= kAfternoonClose;
    if (!morning && !afternoon) return std::nullopt;
    return SessionKey{date->days_since_epoch(), halves && afternoon};
  };
  auto time_of = [halves](const SessionKey& key) -> std::optional<std::int64_t> {
    const std::optional<clock::Date> date = clock::Date::from_days(key.day);
    if (!date) return std::nullopt;
    const bool morning_bar = halves && !key.afternoon;
    return clock::local_to_unix({*date, morning_bar ? kMorningBarSecond : kCloseBarSecond});
  };
  return bucket<SessionKey>(hourly, key_of, time_of);
}

std::vector<Bar> aggregate_identity(std::span<const Bar> daily, Resolution resolution) {
  if (resolution != Resolution::w1 && resolution != Resolution::mo1) return {daily.begin(), daily.end()};
  // The bucket's own first day identifies it: Monday of the ISO week (which
  // fixes ISO year and week), or the 1st of the month.
  auto key_of = [resolution](const Bar& bar) -> std::optional<std::int64_t> {
    const std::optional<clock::Date> date = clock::local_date(bar.time);
    if (!date) return std::nullopt;
    if (resolution == Resolution::w1) {
      return date->days_since_epoch() - clock::weekday_from_monday(date->days_since_epoch());
    }
    return date->days_since_epoch() - (date->day() - 1);
  };
  auto time_of = [resolution](std::int64_t first_day) -> std::optional<std::int64_t> {
    const std::optional<clock::Date> date = clock::Date::from_days(first_day);
    if (!date) return std::nullopt;
    return history::bucket_identity(*date, resolution);
  };
  return bucket<std::int64_t>(daily, key_of, time_of);
}

}  // namespace corvane_zozi_lib::market_data::tdx
