// market_data/clock: the China trading clock - wall-clock time at UTC+8, with
// the summer time (UTC+9) that China kept from 1986 to 1991 - and the
// conversions between it and Unix time. Stateless pure functions; safe from
// any thread. Calendar arithmetic is in civil_date.h, the conversion of raw
// TDX transactions in tdx_trades.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "market_data/clock/civil_date.h"

namespace corvane_zozi_lib::market_data::clock {

inline constexpr std::int32_t kStandardOffset = 28800;  // UTC+8
inline constexpr std::int32_t kDaylightOffset = 32400;  // UTC+9

// One year of summer time, by local date: from the start date at 03:00 until
// just before 02:00 on the end date.
struct DaylightSavingPeriod {
  unsigned start_month;
  unsigned start_day;
  std::int64_t year;
  unsigned end_month;
  unsigned end_day;
};

inline constexpr std::array<DaylightSavingPeriod, 6> DAYLIGHT_SAVING_PERIODS = {{
    {5, 4, 1986, 9, 14},
    {4, 12, 1987, 9, 13},
    {4, 17, 1988, 9, 11},
    {4, 16, 1989, 9, 17},
    {4, 15, 1990, 9, 16},
    {4, 14, 1991, 9, 15},
}};

// A wall-clock time in China, with no zone attached. second_of_day is
// normally 0..86399; the conversions below accept any value and simply
// compare and add it.
struct LocalDateTime {
  Date date;
  std::int64_t second_of_day = 0;
};

// The UTC offset China time had at that wall-clock time: kStandardOffset or
// kDaylightOffset. The hour skipped when the clocks went forward counts as
// standard time, the hour repeated when they went back as summer time.
std::int32_t local_offset(const LocalDateTime& local);

// Unix seconds of a wall-clock time: days since 1970-01-01 * 86400 + seconds
// of the day - local_offset. Cannot overflow for any Date and a second of
// the day within +-10^18.
std::int64_t local_to_unix(const LocalDateTime& local);

// The China calendar date of a Unix instant; absent when that date lies
// outside the Date range.
std::optional<Date> local_date(std::int64_t unix_seconds);

}  // namespace corvane_zozi_lib::market_data::clock
