// market_data/clock: the raw bar and transaction records of a TDX reply, as
// the TDX quote client decodes them, and the conversion of transactions into
// recent trades on the trading clock. Plain values and pure functions; safe
// from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "contracts/market_replies.h"
#include "market_data/clock/civil_date.h"

namespace corvane_zozi_lib::market_data::clock {

// A calendar date as TDX sends it; nothing checks the ranges when it is
// decoded, so February 30 or month 0 can arrive here.
struct TdxDate {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;

  // "TdxDate { year: 2024, month: 2, day: 30 }"
  std::string debug_fmt() const;
  bool operator==(const TdxDate&) const = default;
};

// A China wall-clock date and time of a bar, likewise unchecked.
struct TdxDateTime {
  TdxDate date;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;

  // "TdxDateTime { date: TdxDate { ... }, hour: 15, minute: 0 }"
  std::string debug_fmt() const;
  bool operator==(const TdxDateTime&) const = default;
};

// One raw bar: prices already scaled to the currency unit, volume and amount
// as sent (the volume of daily and longer bars is in lots of 100).
struct TdxBar {
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  double amount = 0.0;
  TdxDateTime datetime;

  bool operator==(const TdxBar&) const = default;
};

// One raw transaction of today's tape.
struct TdxTrade {
  std::uint16_t minute = 0;  // minutes since local midnight
  std::int64_t price = 0;    // hundredths of the currency unit (thousandths for ETFs)
  std::int64_t volume = 0;
  std::int64_t count = 0;    // number of transactions merged into this row
  std::uint8_t side = 0;     // 0 buy, 1 sell, anything else no side
  std::uint8_t flag = 0;     // sent after the side; carries nothing we use

  bool operator==(const TdxTrade&) const = default;
};

// Recent trades from the raw transactions of one reply, in reply order.
// trade_date is the China date the tape belongs to; prices are divided by
// price_divisor (100 for stocks, 1000 for ETFs). A row whose minute is 1440
// or more is dropped, but still counts in the position that makes each
// tradeId unique (tradeTimeMs * 1000 + position). Never fails.
std::vector<contracts::RecentTrade> trades_from_transactions(std::span<const TdxTrade> transactions,
                                                             const Date& trade_date, double price_divisor);

}  // namespace corvane_zozi_lib::market_data::clock
