/*
 * Writes bars, probability points and quotes as JSON and checks that their numbers and order make
 * sense. Each record has a streamed writer and a value builder, and the list functions call these
 * record by record. The checks are separate from the writers: nothing is validated during output,
 * so a caller that needs clean data runs validate_bars, validate_probability_points or
 * QuoteSnapshot::is_valid itself. A series check stops at the first bad record and returns its
 * AppError, while the quote check gives only yes or no.
 */
#include "contracts/bars.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace corvane_zozi_lib::contracts {

namespace {

// Keeps the members in the order given and does not sort, so callers must list the keys in
// ascending byte order. Elements of an initializer list are const, so each value is copied into
// the object, not moved.
json::Value member_object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object object;
  object.reserve(members.size());
  for (const auto& [key, value] : members) object.emplace_back(key, value);
  return json::Value(std::move(object));
}

void serialize_levels(json::Writer& out, const std::vector<QuoteBookLevel>& levels) {
  out.begin_array();
  for (const QuoteBookLevel& level : levels) level.serialize(out);
  out.end_array();
}

json::Value levels_to_value(const std::vector<QuoteBookLevel>& levels) {
  json::Array array;
  array.reserve(levels.size());
  for (const QuoteBookLevel& level : levels) array.push_back(level.to_value());
  return json::Value(std::move(array));
}

// Level rules shared by both book sides; `better` says whether a price may
// follow the previous one (strictly falling bids, strictly rising asks).
template <typename Better>
bool levels_valid(std::span<const QuoteBookLevel> levels, Better better) {
  // An empty side passes; a sixth level fails the whole side.
  if (levels.size() > QuoteSnapshot::kMaxLevels) return false;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const QuoteBookLevel& level = levels[i];
    // A price must be above zero, whereas a quantity of exactly 0 is accepted.
    if (!std::isfinite(level.price) || !(level.price > 0.0)) return false;
    if (!std::isfinite(level.quantity) || level.quantity < 0.0) return false;
    // The first level has no predecessor to compare with. Both comparisons are strict, so bids of
    // 10.2 then 10.1 pass, but 10.1 twice fails on either side.
    if (i > 0 && !better(level.price, levels[i - 1].price)) return false;
  }
  return true;
}

// Without the positive flag, zero and negative prices pass and only NaN and infinities are
// refused.
bool price_ok(double price, bool positive) { return std::isfinite(price) && (!positive || price > 0.0); }

bool bar_values_ok(const Bar& bar, bool positive) {
  if (!price_ok(bar.open, positive) || !price_ok(bar.high, positive) || !price_ok(bar.low, positive) ||
      !price_ok(bar.close, positive)) {
    return false;
  }
  if (!std::isfinite(bar.volume) || bar.volume < 0.0) return false;
  // An absent amount is fine; one that is present follows the same rule as the volume, finite and
  // not negative.
  if (bar.amount && (!std::isfinite(*bar.amount) || *bar.amount < 0.0)) return false;
  // The high must reach the top of the open-close range and the low its bottom. With open 10 and
  // close 12, a high of 11 fails, and so does a low of 10.5.
  if (bar.high < std::max(bar.open, bar.close)) return false;
  if (bar.low > std::min(bar.open, bar.close)) return false;
  if (bar.low > bar.high) return false;
  return true;
}

AppError invalid_ohlc() { return AppError::make("invalid_ohlc", "K 线价格或成交量不合法"); }

}  // namespace

void Bar::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("time").i64(time);
  out.key("open").f64(open);
  out.key("high").f64(high);
  out.key("low").f64(low);
  out.key("close").f64(close);
  out.key("volume").f64(volume);
  if (amount) out.key("amount").f64(*amount);
  out.end_object();
}

// Members are added in key order, not field order, which is why the optional amount is handled
// first here but last in serialize. A new member must go in at its sorted place.
json::Value Bar::to_value() const {
  json::Object object;
  object.reserve(7);
  if (amount) object.emplace_back("amount", json::Value(*amount));
  object.emplace_back("close", json::Value(close));
  object.emplace_back("high", json::Value(high));
  object.emplace_back("low", json::Value(low));
  object.emplace_back("open", json::Value(open));
  object.emplace_back("time", json::Value(time));
  object.emplace_back("volume", json::Value(volume));
  return json::Value(std::move(object));
}

void ProbabilityPoint::serialize(json::Writer& out) const {
  out.begin_object().key("time").i64(time).key("value").f64(value).end_object();
}

json::Value ProbabilityPoint::to_value() const {
  return member_object({{"time", json::Value(time)}, {"value", json::Value(value)}});
}

void QuoteBookLevel::serialize(json::Writer& out) const {
  out.begin_object().key("price").f64(price).key("quantity").f64(quantity).end_object();
}

json::Value QuoteBookLevel::to_value() const {
  return member_object({{"price", json::Value(price)}, {"quantity", json::Value(quantity)}});
}

void QuoteSnapshot::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("last").f64(last);
  out.key("previousClose").f64(previous_close);
  out.key("open").f64(open);
  out.key("high").f64(high);
  out.key("low").f64(low);
  out.key("volume").f64(volume);
  out.key("amount").f64(amount);
  out.key("receivedAt").u64(received_at);
  out.key("bids");
  serialize_levels(out, bids);
  out.key("asks");
  serialize_levels(out, asks);
  out.end_object();
}

// member_object does not sort, so this list has to stay in byte order by hand; serialize follows
// the field order instead.
json::Value QuoteSnapshot::to_value() const {
  return member_object({
      {"amount", json::Value(amount)},
      {"asks", levels_to_value(asks)},
      {"bids", levels_to_value(bids)},
      {"high", json::Value(high)},
      {"last", json::Value(last)},
      {"low", json::Value(low)},
      {"open", json::Value(open)},
      {"previousClose", json::Value(previous_close)},
      {"receivedAt", json::Value(received_at)},
      {"volume", json::Value(volume)},
  });
}

bool QuoteSnapshot::bids_valid(std::span<const QuoteBookLevel> bids) {
  return levels_valid(bids, [](double price, double previous) { return price < previous; });
}

bool QuoteSnapshot::asks_valid(std::span<const QuoteBookLevel> asks) {
  return levels_valid(asks, [](double price, double previous) { return price > previous; });
}

bool QuoteSnapshot::is_valid() const {
  // Must come before the sign checks: a NaN compares false with everything, so v < 0.0 further
  // down would let it through.
  for (double v : {last, previous_close, open, high, low, volume, amount}) {
    if (!std::isfinite(v)) return false;
  }
  // These two must be strictly positive, while the other prices, the volume and the amount may be
  // 0.
  if (!(last > 0.0) || !(previous_close > 0.0)) return false;
  for (double v : {open, high, low, volume, amount}) {
    if (v < 0.0) return false;
  }
  // unix_seconds_now returns 0 when the clock is not past the epoch, so a quote stamped with that
  // value is refused here.
  if (received_at == 0) return false;
  // A venue that has no high or low yet reports 0 for it.
  if (high != 0.0 && low != 0.0 && high < low) return false;
  return bids_valid(bids) && asks_valid(asks);
}

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A negative count cast straight to unsigned would wrap to a huge time; -5 would become 2^64 -
  // 5.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

void serialize_bars(json::Writer& out, std::span<const Bar> bars) {
  out.begin_array();
  for (const Bar& bar : bars) bar.serialize(out);
  out.end_array();
}

void serialize_probability_points(json::Writer& out, std::span<const ProbabilityPoint> points) {
  out.begin_array();
  for (const ProbabilityPoint& point : points) point.serialize(out);
  out.end_array();
}

json::Value bars_to_value(std::span<const Bar> bars) {
  json::Array array;
  array.reserve(bars.size());
  for (const Bar& bar : bars) array.push_back(bar.to_value());
  return json::Value(std::move(array));
}

json::Value probability_points_to_value(std::span<const ProbabilityPoint> points) {
  json::Array array;
  array.reserve(points.size());
  for (const ProbabilityPoint& point : points) array.push_back(point.to_value());
  return json::Value(std::move(array));
}

// Comparing neighbours is enough to prove the whole series strictly rising. The code depends on
// the neighbour alone: times 60, 120, 60 give out_of_order, although 60 did occur before, and 60,
// 60 give duplicate_time. An empty series passes.
Result<Unit, AppError> validate_bars(std::span<const Bar> bars, bool prices_must_be_positive) {
  for (std::size_t i = 0; i < bars.size(); ++i) {
    if (i > 0) {
      if (bars[i].time == bars[i - 1].time) {
        return make_err(AppError::make("duplicate_time", "K 线时间不能重复"));
      }
      if (bars[i].time < bars[i - 1].time) {
        return make_err(AppError::make("out_of_order", "K 线必须按时间升序排列"));
      }
    }
    if (!bar_values_ok(bars[i], prices_must_be_positive)) return make_err(invalid_ohlc());
  }
  return Unit{};
}

Result<Unit, AppError> validate_probability_points(std::span<const ProbabilityPoint> points) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double value = points[i].value;
    // Both ends are allowed, and the scale is percent, so 0.5 means half a percent. The finite
    // test is needed for NaN, which neither comparison would catch.
    if (!std::isfinite(value) || value < 0.0 || value > 100.0) {
      return make_err(AppError::make("invalid_probability", "预测市场概率必须在 0% 到 100% 之间"));
    }
    // Reached only with a good value: a point of 101 that also repeats the previous time is
    // reported as invalid_probability, not duplicate_time.
    if (i > 0) {
      if (points[i].time == points[i - 1].time) {
        return make_err(AppError::make("duplicate_time", "概率时间不能重复"));
      }
      if (points[i].time < points[i - 1].time) {
        return make_err(AppError::make("out_of_order", "概率数据必须按时间升序排列"));
      }
    }
  }
  return Unit{};
}

}  // namespace corvane_zozi_lib::contracts
