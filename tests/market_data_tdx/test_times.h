// Times for the TDX provider tests, computed from the calendar here rather
// than with the clock under test.
#pragma once

#include <chrono>
#include <cstdint>

#include "contracts/bars.h"
#include "corvane_tdx/wire/tdx_records.h"

namespace corvane_zozi_lib::market_data::tdx::testing {

// Unix seconds of a UTC calendar time.
inline std::int64_t utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count() * 86400 + hh * 3600 + mm * 60;
}

// Unix seconds of a China standard time (UTC+8; no summer time after 1991).
inline std::int64_t china(int y, unsigned m, unsigned d, int hh = 0, int mm = 0) {
  return utc(y, m, d, hh, mm) - 8 * 3600;
}

inline contracts::Bar bar_at(std::int64_t time, double open, double high, double low, double close, double volume = 100,
                             std::optional<double> amount = 1000) {
  return contracts::Bar{time, open, high, low, close, volume, amount};
}

inline corvane_tdx::TdxBar raw_bar(std::uint16_t y, std::uint8_t m, std::uint8_t d, std::uint8_t hour,
                                   std::uint8_t minute, double close) {
  corvane_tdx::TdxBar bar;
  bar.open = close;
  bar.high = close + 0.5;
  bar.low = close - 0.5;
  bar.close = close;
  bar.volume = 10;
  bar.amount = 100;
  bar.datetime = corvane_tdx::TdxDateTime{{y, m, d}, hour, minute};
  return bar;
}

}  // namespace corvane_zozi_lib::market_data::tdx::testing
