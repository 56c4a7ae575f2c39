// Reference values from std::chrono's calendar (years -32767..32767), an
// implementation independent of the code under test.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane_zozi_lib::market_data::clock::testing {

inline std::int64_t chrono_days(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

// Unix seconds of a UTC date and time.
inline std::int64_t utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return chrono_days(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
}

}  // namespace corvane_zozi_lib::market_data::clock::testing
