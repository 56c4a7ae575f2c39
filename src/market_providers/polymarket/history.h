// market_providers/polymarket: the probability history of one outcome token
// - a window sized from the resolution and count, one request to the
// order-book service's price history (and a single retry over the whole
// history after a 400), one point per resolution bucket (the last of a
// bucket wins), the newest `count` kept. Also the bucket arithmetic the
// realtime poller shares. Blocking; at most two requests per call; safe
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/result.h"
#include "contracts/app_error.h"
#include "contracts/market_enums.h"
#include "contracts/market_replies.h"
#include "market_adapter/provider.h"
#include "market_providers/polymarket/wire_types.h"

namespace corvane_zozi_lib::market_providers::polymarket {

// The bucket span of a resolution in seconds ("1M" counts a flat 30 days for
// the window and the fidelity).
std::int64_t resolution_seconds(contracts::Resolution resolution);

// The start of the bucket holding `t` (seconds): fixed spans from the epoch,
// weeks from Monday 00:00 UTC, calendar months in UTC (t unchanged when its
// month is outside the calendar's range). Floors toward minus infinity.
std::int64_t bucket_start_secs(std::int64_t t, contracts::Resolution resolution);

// The window of a request: start = now - count * span with count clamped to
// 2..12000, saturating at the signed 64-bit range.
std::int64_t window_start(std::int64_t now, std::uint64_t count, contracts::Resolution resolution);

// The points of a reply: usable ones (p finite within 0..1) bucketed, the
// last of each bucket in reply order winning, ascending, the newest
// `keep` kept.
std::vector<contracts::ProbabilityPoint> bucket_points(const std::vector<RawProbabilityPoint>& raw,
                                                       contracts::Resolution resolution, std::size_t keep);

// Whole seconds since the Unix epoch (0 before it).
using SecondsClock = std::function<std::int64_t()>;
std::int64_t system_seconds();

// The provider's history operation. `now` is the clock of the window (the
// system clock unless a test gives another).
Result<contracts::HistoryResponse, contracts::AppError> history(const market_adapter::HistoryRequest& request,
                                                                const SecondsClock& now = system_seconds);

}  // namespace corvane_zozi_lib::market_providers::polymarket
