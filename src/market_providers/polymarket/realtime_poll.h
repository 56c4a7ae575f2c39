// market_providers/polymarket: live data of one outcome token by polling -
// there is no stream. One detached thread per subscription reads the
// midpoint, the order book and the last trade about every two seconds and
// hands status, point, depth and trade events to the sink; point, depth and
// trade events are numbered 1, 2, 3 ... without gaps, a trade is sent only
// when its price or side changed. The thread ends by itself once the
// current request id moves off its request (checked at the top of every
// cycle and after every 250 ms slice of the pause), so a stop ends it
// within a quarter of a second of its current reads. Sink failures are
// ignored. Thread-safe: the only shared value it reads is the request id.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/result.h"
#include "contracts/app_error.h"
#include "market_adapter/provider.h"
#include "market_providers/polymarket/history.h"

namespace corvane_zozi_lib::market_providers::polymarket {

inline constexpr std::chrono::milliseconds kPauseSlice{250};
inline constexpr int kPauseSlices = 8;

// What a poller reads the time and waits with; tests replace them.
struct PollHooks {
  SecondsClock now = system_seconds;
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
};

// The pause between two cycles: at once when the request is already stale,
// otherwise up to 8 slices of 250 ms, leaving after the slice in which the
// request went stale.
void wait_next_cycle(const market_adapter::RealtimeRequest& request, const PollHooks& hooks = {});

// The thread body: "connecting", then cycles until the request is stale.
void run_polymarket_poll(const market_adapter::RealtimeRequest& request, market_adapter::RealtimeSink& sink,
                         const PollHooks& hooks = {});

// The realtime facet's start: runs the poll on a new detached thread and
// answers at once; realtime_state_unavailable when no thread can be made.
Result<Unit, contracts::AppError> realtime(market_adapter::RealtimeRequest request,
                                           std::shared_ptr<market_adapter::RealtimeSink> sink);

}  // namespace corvane_zozi_lib::market_providers::polymarket
