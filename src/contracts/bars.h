// contracts: bars, probability points and quote snapshots - their two JSON
// forms (output only), the checks every provider's series and quote pass, and
// the building of a quote snapshot from a TDX quote record. Plain values and
// pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "contracts/app_error.h"
#include "contracts/market_enums.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {

// Writers come in two forms:
//  - serialize(json::Writer&): the streamed form, members in field order,
//    written as one JSON value at the writer's current position;
//  - to_value(): the value form, a json::Value whose objects already hold their
//    members in ascending byte order of the keys.
// Non-finite floats are written as null in both forms.

// One period of an OHLCV series. `time` is the period's open time in whole
// seconds since the Unix epoch.
struct Bar {
  std::int64_t time = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  std::optional<double> amount;  // absent: no "amount" member at all

  void serialize(json::Writer& out) const;
  json::Value to_value() const;

  bool operator==(const Bar&) const = default;
};

// One point of a prediction market's probability series (percent, 0 to 100).
struct ProbabilityPoint {
  std::int64_t time = 0;
  double value = 0.0;

  void serialize(json::Writer& out) const;
  json::Value to_value() const;

  bool operator==(const ProbabilityPoint&) const = default;
};

struct QuoteBookLevel {
  double price = 0.0;
  double quantity = 0.0;

  void serialize(json::Writer& out) const;
  json::Value to_value() const;

  bool operator==(const QuoteBookLevel&) const = default;
};

// The current quote of one instrument with up to five book levels a side.
struct QuoteSnapshot {
  static constexpr std::size_t kMaxLevels = 5;

  double last = 0.0;
  double previous_close = 0.0;  // "previousClose"
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double volume = 0.0;
  double amount = 0.0;
  std::uint64_t received_at = 0;     // "receivedAt": whole seconds since the epoch
  std::vector<QuoteBookLevel> bids;  // best first, prices strictly falling
  std::vector<QuoteBookLevel> asks;  // best first, prices strictly rising

  void serialize(json::Writer& out) const;
  json::Value to_value() const;

  // Whether the snapshot keeps every quote rule; the caller decides what a
  // "no" means.
  bool is_valid() const;
  static bool bids_valid(std::span<const QuoteBookLevel> bids);
  static bool asks_valid(std::span<const QuoteBookLevel> asks);

  bool operator==(const QuoteSnapshot&) const = default;
};

// Whole seconds since the Unix epoch now; 0 when the clock reads earlier.
std::uint64_t unix_seconds_now();

// Lists in either form: a JSON array of the records in list order.
void serialize_bars(json::Writer& out, std::span<const Bar> bars);
void serialize_probability_points(json::Writer& out, std::span<const ProbabilityPoint> points);
json::Value bars_to_value(std::span<const Bar> bars);
json::Value probability_points_to_value(std::span<const ProbabilityPoint> points);

// Checks of a series in list order; the first failure is returned as is.
// Bars: time against the previous bar first, then the bar's values.
// Points: the value first, then time against the previous point.
Result<Unit, AppError> validate_bars(std::span<const Bar> bars, bool prices_must_be_positive);
Result<Unit, AppError> validate_probability_points(std::span<const ProbabilityPoint> points);

}  // namespace corvane_zozi_lib::contracts
