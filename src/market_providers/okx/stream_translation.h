// market_providers/okx: what the two OKX WebSocket sessions hand each other
// and the translation of one matched push into realtime events - "books5"
// into depth, candle rows into bars, "trades-all" rows into trades and the
// bars built from them, with swap contract sizes turned into base-asset
// quantities. Called on a session thread; the live-bar state shared by the
// two commands of one start is guarded by its own lock, held only for one
// merge or update, never while emitting.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "contracts/bars.h"
#include "contracts/realtime_events.h"
#include "json/value.h"
#include "market_adapter/provider.h"
#include "market_adapter/realtime_event.h"
#include "market_providers/okx/rest_operations.h"

namespace corvane_zozi_lib::market_providers::okx {

enum class SessionChannel : std::uint8_t { public_channel, business_channel };

// "Public" or "Business", as written in the session log lines.
std::string_view channel_label(SessionChannel channel);

// The forming bar of one realtime start, merged from candle rows and trades.
struct LiveBarState {
  std::mutex mutex;
  std::optional<std::int64_t> candle_time;  // bar time of the last candle row applied
  std::optional<contracts::Bar> bar;        // the live bar as last emitted
  std::int64_t last_trade_ms = 0;           // last trade applied to `bar`
  bool closed = false;                      // the last candle row for `bar` was final
};

// One subscription handed to one session.
struct SessionCommand {
  market_adapter::RealtimeRequest subscription;
  std::shared_ptr<market_adapter::RealtimeSink> sink;
  std::shared_ptr<const ContractSpec> contract;  // swaps only
  std::shared_ptr<LiveBarState> bar_state;       // shared by both commands of a start
  std::chrono::steady_clock::time_point issued_at;
  OkxMarket market = OkxMarket::spot;
};

// Translates a push that matched `command`'s subscription and emits its
// events in order, numbering them from `sequence` (advanced here). Stops at
// the first failure (events emitted before it stay emitted). A book whose
// only fault is being crossed (OKX sends those before the open) is skipped
// with a diagnostic line and is not an error.
Result<Unit, AppError> translate_push(SessionChannel channel, const SessionCommand& command, const json::Value& push,
                                      std::uint64_t& sequence);

market_adapter::RealtimeEvent make_event(const SessionCommand& command, std::optional<std::uint64_t> sequence,
                                         market_adapter::RealtimeEventBody body);

// Base-asset quantity of a size: spot as it is; swap contracts through the
// contract value and multiplier (divided by the price for quote-valued
// contracts). Swap failures: no spec, unmappable currency, a result that is
// not finite and positive.
Result<double, AppError> swap_quantity(OkxMarket market, double size, double price, const ContractSpec* contract);

// Applies one trade to the live bar: the bar after it, or nothing when the
// trade is invalid, older than the last one, of an earlier period or of a
// closed bar.
std::optional<contracts::Bar> update_trade_bar(LiveBarState& state, contracts::Resolution resolution,
                                               std::int64_t ts_ms, double price, double quantity);

// "seqId" as a decimal string; absent (or not a string) gives nothing.
Result<std::optional<std::int64_t>, AppError> read_seq_id(const json::Value& object);

}  // namespace corvane_zozi_lib::market_providers::okx
