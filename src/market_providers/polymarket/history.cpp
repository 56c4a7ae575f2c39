/*
 * Builds the probability history of one token: history() sizes a time window, asks the
 * price-history endpoint for it, and folds the reply into one percentage per resolution bucket.
 * The window and bucket arithmetic works in whole seconds and saturates at the 64-bit limits, so
 * an extreme clock value cannot wrap. bucket_start_secs() also stamps the realtime poller's
 * points, so a live point falls on the same bucket time as a historical one. Failures at any step
 * come back as an AppError, and a reply without a usable point counts as one.
 */
#include "market_providers/polymarket/history.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "market_data/clock/civil_date.h"
#include "market_data/history/bar_buckets.h"
#include "market_providers/polymarket/client.h"

namespace corvane_zozi_lib::market_providers::polymarket {

namespace {

using contracts::AppError;
using contracts::Resolution;
using market_data::clock::Date;
using market_data::clock::floor_div;
using market_data::clock::floor_mod;

using market_adapter::kMaxHistoryCount;
using market_adapter::kMinHistoryCount;
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kSecondsPerWeek = 604800;
constexpr std::int64_t kEpochToMonday = 259200;  // 1970-01-01 was a Thursday

// With b > 0 the true result can only lie below the range, so an overflow gives the minimum;
// otherwise it gives the maximum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// A 400 can arrive in either arm of the outcome, as a reply or as an error that carries a status,
// so both are checked.
bool is_bad_request(const HttpOutcome& outcome) {
  return outcome ? outcome->status == 400 : outcome.error().status == 400;
}

}  // namespace

// The fallback is 2592000 seconds and serves the window and the fidelity; bucket_start_secs()
// handles months by calendar before it would get here.
std::int64_t resolution_seconds(Resolution resolution) {
  return market_data::history::fixed_bucket_seconds(resolution).value_or(30 * kSecondsPerDay);
}

std::int64_t bucket_start_secs(std::int64_t t, Resolution resolution) {
  switch (resolution) {
    case Resolution::w1:
      // (t + 3 days) mod 1 week without overflow: the two remainders added.
      return saturating_sub(t, floor_mod(floor_mod(t, kSecondsPerWeek) + kEpochToMonday, kSecondsPerWeek));
    case Resolution::mo1: {
      // Floor division puts a time before the epoch on its own day: t = -1 is day -1, 1969-12-31,
      // and its bucket is 1969-12-01.
      const auto day = Date::from_days(floor_div(t, kSecondsPerDay));
      if (!day) return t;
      const auto first = Date::from_ymd(day->year(), day->month(), 1);
      if (!first) return t;
      return first->days_since_epoch() * kSecondsPerDay;
    }
    default: {
      const std::int64_t span = resolution_seconds(resolution);
      // The floored remainder keeps negative times in the bucket below them: t = -1 with a span of
      // 60 gives 59, so the start is -60.
      return saturating_sub(t, floor_mod(t, span));
    }
  }
}

std::int64_t window_start(std::int64_t now, std::uint64_t count, Resolution resolution) {
  // Clamping comes before the cast, so a huge unsigned count cannot turn negative; a count of 0
  // becomes 2.
  const auto n = static_cast<std::int64_t>(std::clamp(count, kMinHistoryCount, kMaxHistoryCount));
  return saturating_sub(now, saturating_mul(n, resolution_seconds(resolution)));
}

std::vector<contracts::ProbabilityPoint> bucket_points(const std::vector<RawProbabilityPoint>& raw,
                                                       Resolution resolution, std::size_t keep) {
  // The ordered map gives one entry per bucket in ascending time, and overwriting an entry is what
  // lets the last point of a bucket win.
  std::map<std::int64_t, double> buckets;
  for (const RawProbabilityPoint& point : raw) {
    if (!std::isfinite(point.p) || point.p < 0.0 || point.p > 1.0) continue;
    buckets.insert_or_assign(bucket_start_secs(point.t, resolution), point.p * 100.0);
  }
  auto first = buckets.begin();
  // The size test keeps the unsigned subtraction from wrapping. With 5 buckets and keep = 3, the
  // two oldest are passed over.
  if (buckets.size() > keep) std::advance(first, buckets.size() - keep);
  std::vector<contracts::ProbabilityPoint> out;
  out.reserve(static_cast<std::size_t>(std::distance(first, buckets.end())));
  for (auto it = first; it != buckets.end(); ++it) out.push_back(contracts::ProbabilityPoint{it->first, it->second});
  return out;
}

std::int64_t system_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

Result<contracts::HistoryResponse, AppError> history(const market_adapter::HistoryRequest& request,
                                                     const SecondsClock& now_clock) {
  if (request.adjustment != contracts::Adjustment::none) {
    return make_err(AppError::make("unsupported_adjustment", "预测市场不支持复权"));
  }
  const auto started = std::chrono::steady_clock::now();
  auto bases = endpoints();
  if (!bases) return make_err(std::move(bases).error());
  const auto colon = request.symbol.find(':');
  // Only the first colon splits the symbol, so the token may hold further ones; a symbol without a
  // colon gives an empty token.
  const std::string token = colon == std::string::npos ? std::string() : request.symbol.substr(colon + 1);
  const std::int64_t now = now_clock();
  const std::uint64_t keep = std::clamp(request.count, kMinHistoryCount, kMaxHistoryCount);
  // Fidelity is sent in minutes: a span of 3600 seconds becomes "60".
  const std::string fidelity = std::to_string(resolution_seconds(request.resolution) / 60);

  auto client = http_client();
  if (!client) return make_err(std::move(client).error());
  const std::string url = bases->clob + "/prices-history";
  HttpOutcome outcome = send_get(**client, url,
                                 {{"market", token},
                                  {"startTs", std::to_string(window_start(now, request.count, request.resolution))},
                                  {"endTs", std::to_string(now)},
                                  {"fidelity", fidelity}});
  if (is_bad_request(outcome)) {
    // The service refuses some windows; the whole history is the one retry.
    outcome = send_get(**client, url, {{"market", token}, {"interval", "max"}, {"fidelity", fidelity}});
  }
  auto reply = read_response(outcome, &read_price_history_response);
  if (!reply) return make_err(std::move(reply).error());

  contracts::HistoryResponse response;
  // The retry asks for no window and can return far more than was requested, so the trim to `keep`
  // is what holds the reply to the count.
  response.points = bucket_points(reply->history, request.resolution, static_cast<std::size_t>(keep));
  if (response.points.empty()) {
    return make_err(AppError::make("empty_history", "Polymarket 没有返回可用的概率历史"));
  }
  response.symbol = request.symbol;
  response.series_kind = contracts::MarketSeriesKind::probability;
  response.diagnostics.source = std::string(kSource);
  response.diagnostics.host = bases->host;
  // Measured on the steady clock from before the endpoint lookup, so it includes the retry and the
  // parsing, and system clock changes do not disturb it.
  response.diagnostics.latency_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return response;
}

}  // namespace corvane_zozi_lib::market_providers::polymarket
