// market_providers/binance: the realtime facet of "binance_spot" and
// "binance_usdm". start_streams returns at once; detached, unnamed threads
// (spot: one; USD-M: a depth thread, then a stream thread) take a connection
// from their kind's stream slot - re-targeting the idle connection an
// earlier subscription left there, or opening a new one - read events, merge
// trades into the forming bar and hand trades, bars, depth snapshots and
// status changes to the sink, reconnecting with a growing wait after
// failures, until the current request id moves on. They then unsubscribe
// and leave the connection in its slot for the next subscription; one
// parked there unread for more than 20 s is closed instead of reused.
//
// A StreamHub holds the three slots (one per stream kind) and where streams
// connect; a provider keeps one for its whole life. Thread-safe: a slot's
// lock is held only to take or put back its connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "binance_client/stream.h"
#include "contracts/app_error.h"
#include "market_adapter/provider.h"

namespace corvane_zozi_lib::market_providers::binance {

inline constexpr std::chrono::seconds kParkedConnectionLimit{20};

struct StreamSlot {
  std::mutex mutex;
  std::condition_variable released;
  std::optional<binance_client::MarketStream> connection;
  std::chrono::steady_clock::time_point parked_at;
  bool busy = false;
};

struct StreamHub {
  binance_client::StreamConfig config;
  // A connection parked longer than this is closed instead of re-used.
  std::chrono::milliseconds parked_limit = kParkedConnectionLimit;
  StreamSlot slots[3];  // by binance_client::StreamKind
};

// Starts the subscription's threads; fails only when a thread cannot be
// created (realtime_state_unavailable).
Result<Unit, contracts::AppError> start_streams(const market_adapter::RealtimeRequest& request,
                                                std::shared_ptr<market_adapter::RealtimeSink> sink,
                                                binance_client::Market market, std::shared_ptr<StreamHub> hub);

}  // namespace corvane_zozi_lib::market_providers::binance
