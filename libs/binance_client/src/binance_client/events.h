// binance_client: the events of a combined-stream connection - aggregate
// trades, klines and 20-level book snapshots, checked against the
// connection's current subscription - and the live-bar merge that keeps the
// forming bar current from trades between kline messages.
//
// read_stream_event reads until it has an event, the read slice passes
// (idle) or something fails; pings are answered as it reads, control replies
// and envelopes of streams not subscribed (a previous subscription's, say)
// are skipped. parse_stream_text is the same decision for one text message,
// without a socket. Neither keeps state; the merge state belongs to its
// caller. A connection is read by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "binance_client/klines.h"
#include "binance_client/stream.h"

namespace binance_client {

inline constexpr std::size_t kMaxDepthLevels = 20;

struct AggregateTrade {
  std::string symbol;
  std::int64_t event_time = 0;
  std::int64_t trade_time = 0;
  std::int64_t aggregate_trade_id = 0;
  std::int64_t first_trade_id = 0;
  std::int64_t last_trade_id = 0;
  double price = 0.0;
  double quantity = 0.0;
  bool buyer_is_maker = false;
};

struct KlineEvent {
  std::string symbol;
  std::int64_t event_time = 0;
  Kline kline;
  std::int64_t first_trade_id = -1;
  std::int64_t last_trade_id = -1;
  bool closed = false;
  KlineInterval interval = KlineInterval::m1;
};

struct DepthSnapshot {
  std::string symbol;
  std::int64_t last_update_id = 0;
  std::vector<std::pair<double, double>> bids;  // (price, quantity), as received
  std::vector<std::pair<double, double>> asks;
};

using StreamEvent = std::variant<AggregateTrade, KlineEvent, DepthSnapshot>;

// What decides which envelopes count.
struct SubscriptionView {
  bool subscribed = false;
  std::string_view symbol;  // upper case
  KlineInterval interval = KlineInterval::m1;
};

struct StreamRead {
  enum class Kind { event, idle } kind = Kind::idle;
  std::optional<StreamEvent> event;
};

Result<StreamRead, Error> read_stream_event(MarketStream& stream);

// One text message: the event, nothing when it is skipped, or the error.
Result<std::optional<StreamEvent>, Error> parse_stream_text(const SubscriptionView& subscription,
                                                            std::string_view text);

Result<std::pair<double, double>, Error> parse_depth_level(const corvane_zozi_lib::json::Value& level,
                                                           std::string_view side_key);

struct LiveBar {
  std::optional<Kline> bar;
  std::optional<std::int64_t> last_kline_event_time;
  std::optional<std::int64_t> last_aggregate_trade_id;
  bool paused = false;
};

struct LiveBarUpdate {
  enum class Kind { none, from_trade, from_kline, error } kind = Kind::none;
  Kline bar;
  std::int64_t event_time = 0;
  bool closed = false;
  std::string error;
};

LiveBarUpdate apply_kline_to_live_bar(LiveBar& state, const StreamEvent& event);

}  // namespace binance_client
