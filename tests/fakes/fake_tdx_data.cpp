/*
 * Produces deterministic market data and encodes it as reply bodies. The constructor builds a
 * weekday calendar, oldest day first, with weeks and months as index ranges over it, plus two
 * fixed tables of securities and listings. Prices come from level(), a pure function of security
 * and minute slot; bars, trades and quotes are all derived from it and therefore agree with one
 * another. The *_body functions use no member state and turn such rows into little-endian fields
 * and variable-length integers. describe() tells the same facts in prose and has to be kept in
 * step with the tables.
 */
#include "fakes/fake_tdx_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace corvane_zozi_lib::fakes {
namespace {

// Slots are numbered through the whole calendar without gaps for nights or lunch, so the day at
// index 2 starts at slot 480.
constexpr std::int64_t kSlotsPerDay = 240;  // one-minute slots, 09:31 to 11:30 and 13:01 to 15:00

// Days since 1970-01-01 of a proleptic Gregorian date and back.
std::int64_t days_from_civil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

FakeDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. Day 0 has doe 135080, so (135080 - 92 + 3 - 0)
  // / 365 is 369; doy is then 306 and mp 10, which leads back to 1 January 1970.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  return {y, m, d};
}

// 0 = Monday.
int weekday(std::int64_t days) { return static_cast<int>(((days % 7) + 7 + 3) % 7); }

// A stateless scrambler: the same input gives the same output, so any bar or trade can be computed
// alone and in any order. Overflow is intended and well defined on unsigned values.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Low byte first whatever the host's order: 0x1234 is written as 34 12.
void put_u16(TdxBytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(TdxBytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_f32(TdxBytes& out, float value) {
  std::uint32_t bits;
  // Copies the bit pattern, since reading a float through an integer pointer is undefined; put_u32
  // then fixes the byte order.
  std::memcpy(&bits, &value, sizeof bits);
  put_u32(out, bits);
}

void put_code(TdxBytes& out, std::string_view code) {
  // The field is always six bytes: a shorter code is filled with '0' on the right ("12" becomes
  // "120000") and a longer one is cut.
  for (std::size_t i = 0; i < 6; ++i) out.push_back(i < code.size() ? static_cast<std::uint8_t>(code[i]) : '0');
}

// Minutes since midnight at which the bar ending after `slots_into_day`
// one-minute slots is stamped (11:30 ends the morning, 15:00 the day).
int stamp_minute(std::int64_t slots_into_day) {
  // 570 is 09:30 and 780 is 13:00. Slot count 120 gives 690 (11:30), 121 gives 781 (13:01) and 240
  // gives 900 (15:00).
  return slots_into_day <= 120 ? 570 + static_cast<int>(slots_into_day) : 780 + static_cast<int>(slots_into_day - 120);
}

// Valid for periods 0 to 4 only; callers test that before calling.
std::int64_t minutes_of(std::uint8_t period) {
  static constexpr std::int64_t kMinutes[5] = {1, 5, 15, 30, 60};
  return kMinutes[period];
}

}  // namespace

std::uint16_t fake_packed_date(const FakeDate& date) {
  // The year since 2004 sits above bit 11 and month * 100 + day below it, where the largest value,
  // 1231, fits. 2024-03-15 becomes 20 * 2048 + 315 = 41275. Sixteen bits leave room for the years
  // 2004 to 2035.
  return static_cast<std::uint16_t>(((date.year - 2004) << 11) | (date.month * 100 + date.day));
}

std::uint32_t fake_yyyymmdd(const FakeDate& date) {
  return static_cast<std::uint32_t>(date.year * 10000 + date.month * 100 + date.day);
}

// The first byte carries a continuation bit (0x80), the sign (0x40) and the low six bits; later
// bytes carry a continuation bit and seven bits each, low bits first. For -100 the low six bits
// are 36 and 1 remains, so the bytes are E4 01. Zero is a single 00 byte.
void fake_put_varint(TdxBytes& out, std::int64_t value) {
  // Negating in unsigned arithmetic also handles the smallest int64, whose magnitude does not fit
  // a signed value.
  std::uint64_t magnitude =
      value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::uint8_t first = magnitude & 0x3F;
  if (value < 0) first |= 0x40;
  magnitude >>= 6;
  if (magnitude != 0) first |= 0x80;
  out.push_back(first);
  while (magnitude != 0) {
    std::uint8_t next = magnitude & 0x7F;
    magnitude >>= 7;
    if (magnitude != 0) next |= 0x80;
    out.push_back(next);
  }
}

FakeTdxData::FakeTdxData(std::size_t days) {
  // At least one day is kept, so dates_ is never empty and its front and back can be used freely.
  days = std::clamp<std::size_t>(days, 1, kMaxDays);
  std::int64_t day = days_from_civil(kLastDay.year, kLastDay.month, kLastDay.day);
  // Walks back from kLastDay, so a larger count adds older days. Slots are numbered from the
  // oldest day, though, so changing the count also moves the price path relative to the dates.
  while (dates_.size() < days) {
    if (weekday(day) < 5) dates_.push_back(civil_from_days(day));
    --day;
  }
  std::reverse(dates_.begin(), dates_.end());

  std::int64_t previous_week = -1;
  int previous_month = -1;
  for (std::size_t i = 0; i < dates_.size(); ++i) {
    const FakeDate& d = dates_[i];
    const std::int64_t days_since = days_from_civil(d.year, d.month, d.day);
    // Numbers a week by its Monday, so days of one week share a value. Day 7 (1970-01-08, a
    // Thursday) has Monday 4 and week 0; the next Monday, day 11, has week 1.
    const std::int64_t week = (days_since - weekday(days_since)) / 7;
    // Each range is half-open: it starts empty at i, and the next line extends its end past the
    // current day. The first and last weeks may be partial, and months work the same way.
    if (week != previous_week) weeks_.push_back({i, i});
    weeks_.back().second = i + 1;
    previous_week = week;
    // Keeps equal months of different years apart: December 2023 is 24288 and January 2024 is
    // 24289.
    const int month = d.year * 12 + d.month;
    if (month != previous_month) months_.push_back({i, i});
    months_.back().second = i + 1;
    previous_month = month;
  }

  // Price levels and ticks are in thousandths, so 10000 with tick 10 means 10.000 moving in steps
  // of 0.01. The last number seeds the security's noise and phase; giving two securities the same
  // one would make their patterns match.
  securities_ = {
      {1, "600000", "stock", "SH stock", 10000, 10, 0x600000},
      {1, "600036", "stock", "SH stock", 35000, 10, 0x600036},
      {0, "000001", "stock", "SZ stock", 12000, 10, 0x000001},
      {1, "000001", "index", "SH index", 3000000, 10, 0x1000001},
      {1, "510300", "etf", "SH ETF", 4000, 1, 0x510300},
      {2, "830799", "stock", "BJ stock", 20000, 10, 0x830799},
  };

  // Names in GBK, each shown in UTF-8 after it.
  listings_ = {
      {0, "399001", "\xC9\xEE\xD6\xA4\xB3\xC9\xD6\xB8"},          // 深证成指
      {0, "000001", "\xC6\xBD\xB0\xB2\xD2\xF8\xD0\xD0"},          // 平安银行
      {0, "300750", "\xC4\xFE\xB5\xC2\xCA\xB1\xB4\xFA"},          // 宁德时代
      {0, "159901", "\xC9\xEE\x31\x30\x30\x45\x54\x46", 100, 3},  // 深100ETF
      {0, "000004", "\x2A\x53\x54\xB9\xFA\xBB\xAA"},              // *ST国华
      {0, "002594", "\xB1\xC8\xD1\xC7\xB5\xCF"},                  // 比亚迪
      {0, "200011", "\xC9\xEE\xCE\xEF\xD2\xB5\x42"},              // 深物业B (a B share)
      {0, "131810", "R-001", 10, 3},                              // a repo
      {1, "600519", "\xB9\xF3\xD6\xDD\xC3\xA9\xCC\xA8"},          // 贵州茅台
      {1, "000001", "\xC9\xCF\xD6\xA4\xD6\xB8\xCA\xFD"},          // 上证指数
      {1, "600000", "\xC6\xD6\xB7\xA2\xD2\xF8\xD0\xD0"},          // 浦发银行
      {1, "510300", "300ETF", 100, 3},
      {1, "688981", "\xD6\xD0\xD0\xBE\xB9\xFA\xBC\xCA"},         // 中芯国际
      {1, "600900", "\xB3\xA4\xBD\xAD\xB5\xE7\xC1\xA6"},         // 长江电力
      {1, "000300", "\xBB\xA6\xC9\xEE\x33\x30\x30"},             // 沪深300
      {1, "900901", "\xD4\xC6\xC8\xFC\x42\xB9\xC9", 100, 3},     // 云赛B股 (a B share)
      {1, "019547", "\x32\x33\xB9\xFA\xD5\xAE\x31\x34", 10, 3},  // 23国债14 (a bond)
      {2, "830799", "\xB0\xAC\xC8\xDA\xC8\xED\xBC\xFE"},         // 艾融软件
      {2, "899050", "\xB1\xB1\xD6\xA4\x35\x30"},                 // 北证50
  };
}

// Needs both market and code, since 000001 is a stock in market 0 and an index in market 1. The
// pointer refers into securities_ and is null when nothing matches.
const FakeSecurity* FakeTdxData::find(std::uint8_t market, std::string_view code) const {
  for (const FakeSecurity& security : securities_) {
    if (security.market == market && security.code == code) return &security;
  }
  return nullptr;
}

std::size_t FakeTdxData::bar_count(std::uint8_t period) const {
  // Periods 0 to 4 are minute bars, for example 240 / 15 = 16 a day for period 2; 5, 6 and 7 are
  // days, weeks and months. Any other period has no bars, which makes bars() return an empty list.
  if (period <= 4) return days() * static_cast<std::size_t>(kSlotsPerDay / minutes_of(period));
  if (period == 5) return days();
  if (period == 6) return weeks_.size();
  if (period == 7) return months_.size();
  return 0;
}

std::int64_t FakeTdxData::level(const FakeSecurity& security, std::int64_t slot) const {
  const double x = static_cast<double>(slot) + static_cast<double>(security.salt % 9973) * 17.0;
  const double two_pi = 2.0 * std::numbers::pi;
  const double wave = 0.08 * std::sin(two_pi * x / (kSlotsPerDay * 97.0)) +
                      0.03 * std::sin(two_pi * x / (kSlotsPerDay * 13.3)) + 0.004 * std::sin(two_pi * x / 47.0);
  const auto ticks =
      std::llround(static_cast<double>(security.base) * (1.0 + wave) / static_cast<double>(security.tick));
  // Moves the price by -2 to +2 ticks. The remainder is made signed before 2 is subtracted, as an
  // unsigned result would wrap. Counting in whole ticks keeps the price a multiple of the tick.
  const auto jitter = static_cast<std::int64_t>(mix(security.salt ^ static_cast<std::uint64_t>(slot)) % 5) - 2;
  return (ticks + jitter) * security.tick;
}

// Aggregates the slots from first_slot up to, but not including, end_slot. Each slot runs from its
// own level to the next slot's, so a bar's close equals the open of the bar that follows.
FakeBar FakeTdxData::slots_bar(const FakeSecurity& security, std::int64_t first_slot, std::int64_t end_slot) const {
  FakeBar bar;
  std::int64_t previous = level(security, first_slot);
  bar.open = previous;
  bar.high = previous;
  bar.low = previous;
  // Summed as doubles and narrowed once at the end, so long bars do not gather float rounding at
  // every minute.
  double shares = 0;
  double amount = 0;
  for (std::int64_t slot = first_slot; slot < end_slot; ++slot) {
    const std::int64_t next = level(security, slot + 1);
    // Depends on the security and slot but not on the bar's length, so a minute has the same
    // extremes and volume in every period. That is what makes longer bars exact aggregates of the
    // shorter ones. Different bit ranges feed the high, the low and the volume.
    const std::uint64_t noise = mix(security.salt * 31 + static_cast<std::uint64_t>(slot));
    const std::int64_t high = std::max(previous, next) + security.tick * static_cast<std::int64_t>(noise % 3);
    const std::int64_t low = std::min(previous, next) - security.tick * static_cast<std::int64_t>((noise >> 8) % 3);
    bar.high = std::max(bar.high, high);
    bar.low = std::min(bar.low, low);
    const double volume = 100.0 * static_cast<double>(1 + (noise >> 16) % 40);
    shares += volume;
    // The mean of both prices in thousandths, hence the division by 2000: 100 shares between 10000
    // and 10020 add 1001.
    amount += volume * static_cast<double>(previous + next) / 2000.0;
    previous = next;
  }
  bar.close = previous;
  bar.volume = static_cast<float>(shares);
  bar.amount = static_cast<float>(amount);
  return bar;
}

// Returns a half-open range of day indexes. The index must be below bar_count(period), as weeks_
// and months_ are read without a check.
std::pair<std::size_t, std::size_t> FakeTdxData::day_range(std::uint8_t period, std::size_t index) const {
  if (period == 6) return weeks_[index];
  if (period == 7) return months_[index];
  return {index, index + 1};
}

// Maps a bar index, 0 being the oldest, to its slots and time stamp. For period 2 and index 20
// there are 16 bars a day, so day is 1, within is 4 and the slots are 300 to 314; the stamp is 645
// minutes, 10:45.
FakeBar FakeTdxData::bar(const FakeSecurity& security, std::uint8_t period, std::size_t index) const {
  FakeBar bar;
  if (period <= 4) {
    const std::int64_t minutes = minutes_of(period);
    const std::int64_t per_day = kSlotsPerDay / minutes;
    const auto day = static_cast<std::int64_t>(index) / per_day;
    const std::int64_t within = static_cast<std::int64_t>(index) % per_day;
    const std::int64_t first = day * kSlotsPerDay + within * minutes;
    bar = slots_bar(security, first, first + minutes);
    bar.date = dates_[static_cast<std::size_t>(day)];
    const int minute_of_day = stamp_minute((within + 1) * minutes);
    bar.hour = minute_of_day / 60;
    bar.minute = minute_of_day % 60;
  } else {
    const auto [first_day, end_day] = day_range(period, index);
    bar = slots_bar(security, static_cast<std::int64_t>(first_day) * kSlotsPerDay,
                    static_cast<std::int64_t>(end_day) * kSlotsPerDay);
    bar.volume = bar.volume / 100.0f;  // lots of 100 shares
    // end_day is exclusive, so the bar carries the date of the last day it covers.
    bar.date = dates_[end_day - 1];
    bar.hour = 15;
    bar.minute = 0;
  }
  if (security.wide()) {
    // The period is shifted well above the index so that equal indexes in different periods get
    // different values. Both extras stay below 1000.
    const std::uint64_t noise = mix(security.salt ^ (static_cast<std::uint64_t>(period) << 40) ^ index);
    bar.extra1 = static_cast<std::uint16_t>(noise % 1000);
    bar.extra2 = static_cast<std::uint16_t>((noise >> 20) % 1000);
  }
  return bar;
}

// start counts back from the newest bar, while the result runs from oldest to newest. With 100
// bars, start 10 and count 20, end is 90 and begin is 70, giving indexes 70 to 89.
std::vector<FakeBar> FakeTdxData::bars(const FakeSecurity& security, std::uint8_t period, std::size_t start,
                                       std::size_t count) const {
  std::vector<FakeBar> out;
  const std::size_t total = bar_count(period);
  if (start >= total) return out;
  const std::size_t end = total - start;
  // Comparing first keeps the unsigned subtraction from wrapping when more bars are asked for than
  // remain; the result is then shorter.
  const std::size_t begin = end > count ? end - count : 0;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) out.push_back(bar(security, period, i));
  return out;
}

std::vector<FakeExRights> FakeTdxData::ex_rights(const FakeSecurity& security) const {
  const std::size_t n = days();
  // Multiplies before dividing to keep the fraction: 1/5 of 1000 days is index 200. Fractions
  // below one keep the index inside dates_, but in a very short calendar several records can share
  // a date.
  auto at = [&](std::size_t numerator, std::size_t denominator) { return dates_[n * numerator / denominator]; };
  if (security.market == 1 && security.code == "600000") {
    return {
        {at(1, 5), 1, {3.0f, 0.0f, 0.0f, 0.0f}},   // cash 3 per 10
        {at(2, 5), 1, {2.0f, 0.0f, 3.0f, 0.0f}},   // cash 2 and bonus 3 per 10
        {at(1, 2), 13, {0.5f, 0.0f, 0.7f, 0.0f}},  // not an adjustment event
        {at(3, 5), 11, {0.0f, 0.0f, 1.1f, 0.0f}},  // ratio 1.1
        {at(4, 5), 1, {0.0f, 5.0f, 0.0f, 3.0f}},   // rights 3 per 10 at 5.00
        {at(9, 10), 1, {1.5f, 0.0f, 0.0f, 0.0f}},  // cash 1.5 per 10
    };
  }
  if (security.market == 1 && security.code == "510300") return {{at(1, 3), 1, {0.5f, 0.0f, 0.0f, 0.0f}}};
  if (security.market == 0 && security.code == "000001") return {{at(1, 2), 1, {2.3f, 0.0f, 0.0f, 0.0f}}};
  return {};
}

std::vector<FakeTrade> FakeTdxData::trades(const FakeSecurity& security) const {
  std::vector<FakeTrade> rows;
  if (security.kind == "index") return rows;
  const std::int64_t first_slot = static_cast<std::int64_t>(days() - 1) * kSlotsPerDay;
  // Converts thousandths to the quote's own unit: a divisor of 100 gives scale 10, so 10250
  // becomes 1025.
  const std::int64_t scale = 1000 / security.quote_divisor();
  rows.reserve(kTradesPerSecurity);
  for (std::size_t r = 0; r < kTradesPerSecurity; ++r) {
    // Two rows share each minute and hence the same price; volume, count and side come from
    // per-row noise and can differ.
    const auto slot = static_cast<std::int64_t>(r / 2);
    const std::uint64_t noise = mix(security.salt * 7 + r);
    FakeTrade row;
    // Stamped with the start of the minute, while bars carry its end: slot 0 is 09:30 here, and
    // slot 120 is 13:00.
    row.minute = static_cast<std::uint16_t>(slot < 120 ? 570 + slot : 780 + (slot - 120));
    row.price = level(security, first_slot + slot) / scale;
    row.volume = 1 + static_cast<std::int64_t>(noise % 300);
    row.count = 1 + static_cast<std::int64_t>((noise >> 12) % 15);
    row.side = static_cast<std::uint8_t>((noise >> 24) % 3);
    rows.push_back(row);
  }
  return rows;
}

FakeQuote FakeTdxData::quote(const FakeSecurity& security) const {
  // Built from the last daily bar, so the volume is already in lots.
  const FakeBar today = bar(security, 5, days() - 1);
  const std::int64_t scale = 1000 / security.quote_divisor();
  FakeQuote q;
  q.market = security.market;
  q.code = security.code;
  q.price = today.close / scale;
  // The price path has no overnight gap, so the level at the last day's first slot is also the
  // previous day's close. It therefore equals the open, and it exists even with a single day in
  // the calendar.
  q.last_close = level(security, static_cast<std::int64_t>(days() - 1) * kSlotsPerDay) / scale;
  q.open = today.open / scale;
  q.high = today.high / scale;
  q.low = today.low / scale;
  q.volume = static_cast<std::int64_t>(today.volume);
  q.amount = today.amount;
  if (security.kind != "index") {
    // One tick in quote units, 10 / 10 = 1 for a tick of 10 at scale 10. A tick smaller than the
    // scale would truncate to 0 and put all five levels at the same price.
    const std::int64_t step = security.tick / scale;
    for (int i = 0; i < 5; ++i) {
      const std::uint64_t noise = mix(security.salt * 13 + static_cast<std::uint64_t>(i));
      q.bid_price[i] = q.price - step * (i + 1);
      q.ask_price[i] = q.price + step * (i + 1);
      q.bid_volume[i] = 10 + static_cast<std::int64_t>(noise % 500);
      q.ask_volume[i] = 10 + static_cast<std::int64_t>((noise >> 16) % 500);
    }
  }
  return q;
}

// Prices are chained differences: a bar's open is relative to the previous close, and its close,
// high and low to its own open. The first open is relative to 0 and so absolute. As each bar opens
// at the previous close, consecutive bars write 0 there. The count field has 16 bits, so a page
// must hold at most 65535 bars.
TdxBytes FakeTdxData::bars_body(const std::vector<FakeBar>& bars, std::uint8_t period, bool wide) {
  TdxBytes out;
  out.reserve(2 + bars.size() * 32);
  put_u16(out, static_cast<std::uint16_t>(bars.size()));
  std::int64_t base = 0;
  for (const FakeBar& bar : bars) {
    if (period <= 4) {
      put_u16(out, fake_packed_date(bar.date));
      // Minutes since midnight, so 10:45 is written as 645.
      put_u16(out, static_cast<std::uint16_t>(bar.hour * 60 + bar.minute));
    } else {
      put_u32(out, fake_yyyymmdd(bar.date));
    }
    fake_put_varint(out, bar.open - base);
    fake_put_varint(out, bar.close - bar.open);
    fake_put_varint(out, bar.high - bar.open);
    fake_put_varint(out, bar.low - bar.open);
    // Set after the four differences, as the next bar's open is measured from this close.
    base = bar.close;
    put_f32(out, bar.volume);
    put_f32(out, bar.amount);
    if (wide) {
      put_u16(out, bar.extra1);
      put_u16(out, bar.extra2);
    }
  }
  return out;
}

TdxBytes FakeTdxData::quotes_body(const std::vector<FakeQuote>& quotes) {
  TdxBytes out;
  put_u16(out, 0);
  put_u16(out, static_cast<std::uint16_t>(quotes.size()));
  for (const FakeQuote& q : quotes) {
    out.push_back(q.market);
    put_code(out, q.code);
    put_u16(out, 0);
    // Written in full; the other prices of the record, including the five levels below, are
    // differences from it and can be negative.
    fake_put_varint(out, q.price);
    fake_put_varint(out, q.last_close - q.price);
    fake_put_varint(out, q.open - q.price);
    fake_put_varint(out, q.high - q.price);
    fake_put_varint(out, q.low - q.price);
    fake_put_varint(out, 14500000);  // unused by clients: a clock-like value
    fake_put_varint(out, -q.price);  // unused
    fake_put_varint(out, q.volume);
    fake_put_varint(out, 37);  // unused: the last deal's volume
    put_f32(out, q.amount);
    // The two parts add up to the whole volume even when it is odd: 7 is split into 3 and 4.
    for (std::int64_t unused : {q.volume / 2, q.volume - q.volume / 2, std::int64_t{0}, std::int64_t{0}})
      fake_put_varint(out, unused);
    for (int i = 0; i < 5; ++i) {
      fake_put_varint(out, q.bid_price[i] - q.price);
      fake_put_varint(out, q.ask_price[i] - q.price);
      fake_put_varint(out, q.bid_volume[i]);
      fake_put_varint(out, q.ask_volume[i]);
    }
    put_u16(out, 1);
    for (int i = 0; i < 4; ++i) fake_put_varint(out, i);
    put_u16(out, 0);
    put_u16(out, 0);
  }
  return out;
}

// The header repeats the market and code and is written even without records, so an unknown
// security still gets a well-formed reply with count 0. Each record repeats them again before its
// date, category and values.
TdxBytes FakeTdxData::ex_rights_body(std::uint8_t market, std::string_view code,
                                     const std::vector<FakeExRights>& records) {
  TdxBytes out;
  put_u16(out, 1);
  out.push_back(market);
  put_code(out, code);
  put_u16(out, static_cast<std::uint16_t>(records.size()));
  for (const FakeExRights& record : records) {
    out.push_back(market);
    put_code(out, code);
    out.push_back(0);
    put_u32(out, fake_yyyymmdd(record.date));
    out.push_back(record.category);
    for (float value : record.values) put_f32(out, value);
  }
  return out;
}

TdxBytes FakeTdxData::transactions_body(const std::vector<FakeTrade>& rows) {
  TdxBytes out;
  put_u16(out, static_cast<std::uint16_t>(rows.size()));
  std::int64_t previous = 0;
  for (const FakeTrade& row : rows) {
    put_u16(out, row.minute);
    // The difference from the row before, and from 0 for the first. In rows made by trades() the
    // second row of a minute writes 0, since both have the same price.
    fake_put_varint(out, row.price - previous);
    previous = row.price;
    fake_put_varint(out, row.volume);
    fake_put_varint(out, row.count);
    out.push_back(row.side);
    out.push_back(0);
  }
  return out;
}

// Keeps the table's order, so pages cut from the result stay consistent between requests. The
// table is separate from securities_: 399001 is listed but has no bars, while 600036 has bars but
// is not listed.
std::vector<FakeListing> FakeTdxData::listings(std::uint8_t market) const {
  std::vector<FakeListing> out;
  for (const FakeListing& listing : listings_) {
    if (listing.market == market) out.push_back(listing);
  }
  return out;
}

TdxBytes FakeTdxData::security_count_body(std::uint16_t count) {
  TdxBytes out;
  put_u16(out, count);
  return out;
}

TdxBytes FakeTdxData::security_list_body(const std::vector<FakeListing>& page) {
  TdxBytes out;
  put_u16(out, static_cast<std::uint16_t>(page.size()));
  for (const FakeListing& listing : page) {
    put_code(out, listing.code);
    put_u16(out, listing.volume_unit);
    // The name field is always eight bytes, enough for four two-byte GBK characters; shorter names
    // are filled with zero bytes and longer ones cut.
    for (std::size_t i = 0; i < 8; ++i) {
      out.push_back(i < listing.name_gbk.size() ? static_cast<std::uint8_t>(listing.name_gbk[i]) : 0);
    }
    put_u32(out, 0);
    out.push_back(listing.decimal_point);
    put_f32(out, 10.0f);  // the previous close; clients do not read it
    put_u32(out, 0);
  }
  return out;
}

TdxBytes FakeTdxData::setup_body() {
  TdxBytes out(42, 0);
  // A fixed, repeatable pattern; values wrap at 256, so the last byte, 41 * 7 = 287, becomes 31.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
  return out;
}

// The calendar, the securities and the counts are computed, but the ex-rights, quote and
// trading-hour sentences are plain text, so a change to ex_rights(), quote() or trades() needs a
// matching edit here.
std::string FakeTdxData::describe() const {
  auto date = [](const FakeDate& d) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
    return std::string(text);
  };
  std::string text;
  text += "Calendar: " + std::to_string(days()) + " trading days, every Monday to Friday (no holidays), from " +
          date(dates_.front()) + " to " + date(dates_.back()) + ".\n";
  text += "Securities (market number, code, kind, price level):\n";
  for (const FakeSecurity& s : securities_) {
    const char* venue = s.market == 0 ? "SZ" : (s.market == 1 ? "SH" : "BJ");
    char level[32];
    // Levels are stored in thousandths, so 4000 is shown as 4.000.
    std::snprintf(level, sizeof level, "%.3f", static_cast<double>(s.base) / 1000.0);
    text += std::string("  ") + venue + ":" + s.code + "  market " + std::to_string(s.market) + "  " + s.kind +
            "  around " + level + (s.wide() ? "  (bars in the wide form)" : "") + "\n";
  }
  text += "Bars: every security has every period: " + std::to_string(bar_count(0)) + " x 1-minute, " +
          std::to_string(bar_count(1)) + " x 5-minute, " + std::to_string(bar_count(2)) + " x 15-minute, " +
          std::to_string(bar_count(3)) + " x 30-minute, " + std::to_string(bar_count(4)) +
          " x 60-minute (stamped 10:30, 11:30, 14:00, 15:00), " + std::to_string(bar_count(5)) + " daily, " +
          std::to_string(bar_count(6)) + " weekly (dated the week's last trading day) and " +
          std::to_string(bar_count(7)) +
          " monthly (dated the month's last trading day).\n"
          "  Prices follow one smooth deterministic path per security, sampled each minute; every longer bar\n"
          "  is the exact aggregate of its minutes (open, highest high, lowest low, close, summed volume and\n"
          "  amount). Minute volumes are shares, daily and longer volumes lots of 100. Requests page from the\n"
          "  newest bar backwards (start = bars skipped); fewer bars come back past the oldest one.\n";
  text +=
      "Ex-rights: SH:600000 has six records at 1/5, 2/5, 1/2, 3/5, 4/5 and 9/10 of the calendar:\n"
      "  cash 3 per 10; cash 2 and bonus 3 per 10; category 13 (no adjustment); ratio 1.1 (category 11);\n"
      "  rights 3 per 10 at 5.00; cash 1.5 per 10. SZ:000001: cash 2.3 per 10 at 1/2. SH:510300: cash 0.5\n"
      "  per 10 at 1/3. Others: none.\n";
  text +=
      "Quotes: the last day's close as the price, the previous close, the day's open/high/low, volume in\n"
      "  lots, amount; five bid and ask levels one tick apart (none for the index). Raw prices are\n"
      "  hundredths, thousandths for SH:510300.\n";
  text += "Recent trades: " + std::to_string(kTradesPerSecurity) +
          " rows per stock or ETF, two per minute 09:30-11:29 and 13:00-14:59 of the last day,\n"
          "  sides 0, 1 and 2; none for the index. start counts back from the newest row.\n";
  text += "Security lists: " + std::to_string(listings(0).size()) + " SZ, " + std::to_string(listings(1).size()) +
          " SH and " + std::to_string(listings(2).size()) +
          " BJ entries with GBK names: stocks, ETFs and indices,\n"
          "  a B share on SZ and SH, a repo on SZ and a bond on SH; pages of --list-page entries from start.\n";
  text += "Unknown securities: no bars, no quote record, no trades, an ex-rights reply without records.\n";
  return text;
}

}  // namespace corvane_zozi_lib::fakes
