/*
 * Runs the threads that feed one realtime subscription to its sink. start_streams fills a
 * Subscription and gives each thread its own copy; the thread takes the slot of its stream kind
 * through a SlotGuard, gets a connection from acquire_stream and reads events until the request id
 * changes, the sink refuses an event or the connection fails. Failure closes the connection and
 * leads through back_off to a new attempt. Threads of one kind take turns: the slot stays busy for
 * as long as one of them runs, so a successor waits until its predecessor has let go.
 */
#include "market_providers/binance/streams.h"

#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "binance_client/events.h"
#include "contracts/bars.h"
#include "diagnostics/diagnostics.h"
#include "market_data/history/bar_buckets.h"
#include "realtime/stream_thread.h"

namespace corvane_zozi_lib::market_providers::binance {
namespace {

using binance_client::MarketStream;
using binance_client::StreamKind;
using Clock = std::chrono::steady_clock;
using contracts::AppError;

// Longest pause between two looks at the request id while waiting for a busy slot.
constexpr std::chrono::milliseconds kSlotWait{50};
constexpr std::chrono::milliseconds kBackoffStep{100};
constexpr std::chrono::seconds kFreshnessEvery{10};

// Everything a detached thread needs, held by value or shared pointer, so the state cell, sink and
// hub outlive the caller that started it.
struct Subscription {
  std::string symbol;  // "VENUE:CODE"
  std::string code;
  std::string provider_id;
  std::shared_ptr<const market_adapter::RealtimeRequestIdCell> state;
  std::uint64_t request_id = 0;
  contracts::Resolution resolution = contracts::Resolution::m1;
  std::shared_ptr<market_adapter::RealtimeSink> sink;
  StreamKind kind = StreamKind::spot;
  std::shared_ptr<StreamHub> hub;

  // True for any id other than our own, not just a higher one, and also when there is no state
  // cell. The threads poll this; nothing wakes them when the id changes.
  bool moved_on() const { return !state || state->load(std::memory_order_acquire) != request_id; }
  // Converts by number, so the values of Resolution and KlineInterval must stay aligned.
  binance_client::KlineInterval interval() const {
    return static_cast<binance_client::KlineInterval>(static_cast<std::uint8_t>(resolution));
  }
  // The kind's numeric value is the index, so it must stay below the three slots of the hub.
  StreamSlot& slot() const { return hub->slots[static_cast<std::size_t>(kind)]; }

  contracts::RealtimeEventHeader header(std::optional<std::uint64_t> sequence) const {
    return contracts::RealtimeEventHeader{request_id, provider_id, symbol, resolution, sequence};
  }
  // Returns the line unsent so that callers can add fields; they must finish it with emit().
  diagnostics::Line line(std::string_view event, bool with_resolution = true) const {
    diagnostics::Line l(event);
    l.u64("request_id", request_id).text("provider", provider_id).text("symbol", symbol);
    if (with_resolution) l.text("resolution", contracts::wire_text(resolution));
    return l;
  }
  // False means the sink did not accept the event. The stream loops end on that, except for the
  // "connecting" and "reconnecting" statuses, whose result is ignored.
  bool emit(market_adapter::RealtimeEvent event) const { return sink->emit(std::move(event)).ok(); }
};

std::string one_decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// A system clock set before 1970 gives 0 rather than a negative time.
std::int64_t wall_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The slot held by one thread; puts its connection back when released.
class SlotGuard {
 public:
  // Keeps a reference into the hub, so the Subscription that owns the hub pointer must outlive the
  // guard. Nothing is taken until take() succeeds.
  explicit SlotGuard(const Subscription& sub) : slot_(sub.slot()) {}
  // Covers the returns that don't call release() themselves; after an explicit release this does
  // nothing.
  ~SlotGuard() { release(); }

  // Waits for the slot; false when the subscription moved on meanwhile.
  bool take(const Subscription& sub) {
    std::unique_lock lock(slot_.mutex);
    // The wait is bounded because a changed request id does not signal the condition variable;
    // without the timeout a superseded thread could sleep until the slot is freed.
    while (slot_.busy) {
      if (sub.moved_on()) return false;
      slot_.released.wait_for(lock, kSlotWait);
    }
    // From here the busy flag, not the mutex, reserves the slot, so the lock is not held during
    // network reads.
    slot_.busy = true;
    held_ = true;
    connection = std::move(slot_.connection);
    // Moving from an optional leaves it engaged with a moved-from value; the reset makes the slot
    // really empty.
    slot_.connection.reset();
    parked_at = slot_.parked_at;
    return true;
  }

  void release() {
    if (!held_) return;
    std::lock_guard lock(slot_.mutex);
    // An empty connection is put back as well, which tells the next holder to open a new one.
    slot_.connection = std::move(connection);
    connection.reset();
    slot_.parked_at = Clock::now();
    slot_.busy = false;
    held_ = false;
    // Wakes all the waiters; one takes the slot, the others see it busy again or find that they
    // have moved on.
    slot_.released.notify_all();
  }

  std::optional<MarketStream> connection;
  Clock::time_point parked_at;

 private:
  StreamSlot& slot_;
  bool held_ = false;
};

// A connection for the subscription: the slot's idle one re-targeted, or a
// new one. Ok(true) when re-used.
Result<bool, std::string> acquire_stream(SlotGuard& guard, const Subscription& sub) {
  if (guard.connection) {
    // Age counts from the last release, so 21 s in the slot closes the connection and 19 s lets it
    // be re-targeted, with the default limit.
    if (Clock::now() - guard.parked_at > sub.hub->parked_limit) {
      // Unread for too long: the venue has likely dropped it for unanswered pings.
      guard.connection.reset();
    } else {
      auto switched = binance_client::switch_subscription(*guard.connection, sub.code, sub.interval());
      if (switched) return true;
      sub.line("market.realtime.subscription_reuse_failed")
          .text("socket", binance_client::stream_kind_text(sub.kind))
          .text("error", switched.error().text())
          .emit();
      // A connection that failed to switch is in an unknown state, so it is closed and the code
      // below opens a fresh one; the caller sees an error only if that fails too.
      guard.connection.reset();
    }
  }
  const auto& config = sub.hub->config;
  Result<MarketStream, binance_client::Error> opened =
      sub.kind == StreamKind::spot
          ? binance_client::open_spot_stream(sub.code, sub.interval(), sub.state, sub.request_id, config)
      : sub.kind == StreamKind::usd_margined_market
          ? binance_client::open_usdm_market_stream(sub.code, sub.interval(), sub.state, sub.request_id, config)
          : binance_client::open_usdm_public_stream(sub.code, sub.interval(), sub.state, sub.request_id, config);
  if (!opened) return make_err(opened.error().text());
  guard.connection = std::move(opened).value();
  return false;
}

// n x 10 sleeps of 100 ms; false as soon as the subscription moved on.
bool back_off(const Subscription& sub, std::uint64_t n) {
  // For n = 2 this is 20 short sleeps, about two seconds in all, so a changed request id is
  // noticed within about 100 ms. The check after the loop covers a change during the last sleep.
  for (std::uint64_t i = 0; i < n * 10; ++i) {
    if (sub.moved_on()) return false;
    std::this_thread::sleep_for(kBackoffStep);
  }
  return !sub.moved_on();
}

// Starting from 1 the factors run 1, 2, 4, 8, 15 and then stay at 15, so waits level off at about
// 15 seconds.
std::uint64_t next_wait(std::uint64_t n) { return n >= 8 ? 15 : 2 * n; }

void log_reconnecting(const Subscription& sub, const std::string& error) {
  sub.line("market.realtime.reconnecting").text("error", error).emit();
  sub.emit({contracts::RealtimeStatusEvent{sub.header(std::nullopt), "reconnecting", error}});
}

// The venue's update id becomes the sequence, while the event time is the local clock at sending.
// Returns false when the sink refuses the event.
bool send_depth(const Subscription& sub, const binance_client::DepthSnapshot& depth) {
  contracts::RealtimeDepthEvent event;
  event.header = sub.header(static_cast<std::uint64_t>(depth.last_update_id));
  event.event_time_ms = wall_ms();
  for (const auto& [price, quantity] : depth.bids) event.bids.push_back({price, quantity});
  for (const auto& [price, quantity] : depth.asks) event.asks.push_back({price, quantity});
  return sub.emit({std::move(event)});
}

void first_depth_line(const Subscription& sub, const binance_client::DepthSnapshot& depth) {
  sub.line("market.realtime.first_depth", false)
      .u64("bids", depth.bids.size())
      .u64("asks", depth.asks.size())
      .i64("update_id", depth.last_update_id)
      .emit();
}

// t0 is taken before acquire_stream, so the time includes a failed re-use followed by a new
// connection.
void switch_line(const Subscription& sub, bool reused, Clock::time_point t0) {
  sub.line("market.realtime.subscription_switch")
      .text("socket", binance_client::stream_kind_text(sub.kind))
      .flag("connection_reused", reused)
      .text("switch_ms", one_decimal(std::chrono::duration<double, std::milli>(Clock::now() - t0).count()))
      .emit();
}

// Leaves the connection unsubscribed in the guard (or closes it).
void unsubscribe_for_reuse(SlotGuard& guard) {
  if (!guard.connection) return;
  // If unsubscribing fails, the connection is closed so that the next holder does not inherit one
  // in doubt.
  if (!binance_client::unsubscribe_current(*guard.connection)) guard.connection.reset();
}

// The outer loop runs once per connection attempt, the inner one once per read. Returns through
// stop() log the end and release the slot; bare returns after a refused emit leave the release to
// the guard's destructor, with the connection still subscribed.
void run_stream(Subscription sub) {
  sub.emit({contracts::RealtimeStatusEvent{sub.header(std::nullopt), "connecting", std::nullopt}});
  SlotGuard guard(sub);
  if (!guard.take(sub)) return;
  auto stop = [&] {
    sub.line("market.realtime.stopped").emit();
    guard.release();
  };
  // The id may have changed just as the slot came free; stopping here hands the parked connection
  // on untouched.
  if (sub.moved_on()) return stop();

  // The wait factor and the kline sequence live outside the loop so that they carry over from one
  // connection to the next.
  std::uint64_t n = 1;
  std::uint64_t last_kline_sequence = 0;
  binance_client::LiveBar live;
  std::uint64_t pauses = 0, recoveries = 0, skipped = 0;
  Clock::time_point fresh_at;
  bool first_bar = false, first_trade_bar = false, first_depth = false;

  while (true) {
    const auto t0 = Clock::now();
    auto acquired = acquire_stream(guard, sub);
    if (!acquired) {
      if (sub.moved_on()) return stop();
      log_reconnecting(sub, acquired.error());
      if (!back_off(sub, n)) return stop();
      n = next_wait(n);
      continue;
    }
    switch_line(sub, *acquired, t0);
    // The forming bar starts empty on each connection, so nothing from before a break is merged
    // into it.
    live = {};
    pauses = recoveries = skipped = 0;
    // Dating the last report ten seconds back lets the first trade or kline with a positive event
    // time write a freshness line at once.
    fresh_at = Clock::now() - kFreshnessEvery;
    sub.line("market.realtime.connected").emit();
    if (!sub.emit({contracts::RealtimeStatusEvent{sub.header(std::nullopt), "connected", std::nullopt}})) return;
    first_bar = first_trade_bar = first_depth = false;

    // Reads until the connection fails; returns the wait factor to use, or
    // nothing when the thread is to stop (true) or end (false).
    std::optional<std::string> failure;
    bool reset_wait = false;
    while (true) {
      if (sub.moved_on()) {
        unsubscribe_for_reuse(guard);
        return stop();
      }
      auto read = binance_client::read_stream_event(*guard.connection);
      if (!read) {
        failure = read.error().text();
        break;
      }
      if (read->kind == binance_client::StreamRead::Kind::idle) continue;
      // Goes back to the check at the top of the loop, which unsubscribes and stops, and the event
      // just read is dropped.
      if (sub.moved_on()) continue;
      const binance_client::StreamEvent& event = *read->event;

      const auto* trade = std::get_if<binance_client::AggregateTrade>(&event);
      const auto* kline = std::get_if<binance_client::KlineEvent>(&event);
      const auto* depth = std::get_if<binance_client::DepthSnapshot>(&event);
      if (Clock::now() - fresh_at >= kFreshnessEvery && (trade || kline)) {
        const std::int64_t event_time = trade ? trade->event_time : kline->event_time;
        // Without a usable time no line is written and fresh_at stays as it is, so the next trade
        // or kline tries again. The lag compares two clocks and can be negative if the local one
        // runs behind.
        if (event_time > 0) {
          const std::int64_t now = wall_ms();
          const std::int64_t lag = now - event_time;
          sub.line("market.realtime.freshness", false)
              .i64("lag_ms", lag)
              .u64("calibration_pauses", pauses)
              .u64("calibration_recoveries", recoveries)
              .u64("aggregate_trades_skipped", skipped)
              .emit();
          pauses = recoveries = skipped = 0;
          fresh_at = Clock::now();
        }
      }
      std::optional<std::uint64_t> kline_sequence;
      if (trade) {
        contracts::RealtimeTradeEvent t;
        t.header = sub.header(static_cast<std::uint64_t>(trade->aggregate_trade_id));
        t.trade_id = trade->aggregate_trade_id;
        t.first_trade_id = trade->first_trade_id;
        t.last_trade_id = trade->last_trade_id;
        t.trade_time_ms = trade->trade_time;
        t.bar_time = market_data::history::bar_time(trade->trade_time, sub.resolution).value_or(0);
        t.price = trade->price;
        t.quantity = trade->quantity;
        // When the buyer was the maker, the seller took the resting order, so the trade counts as
        // a sell.
        t.side = trade->buyer_is_maker ? "sell" : "buy";
        if (!sub.emit({std::move(t)})) return;
      } else if (kline) {
        if (kline->event_time >= 0) {
          const auto e = static_cast<std::uint64_t>(kline->event_time);
          // Keeps kline sequences rising when event times repeat or go back: after 1000, another
          // event at 1000 gets 1001, and one at 1005 gets 1005. At the largest value it stays put
          // instead of wrapping to 0.
          last_kline_sequence = e > last_kline_sequence ? e
                                : last_kline_sequence == std::numeric_limits<std::uint64_t>::max()
                                    ? last_kline_sequence
                                    : last_kline_sequence + 1;
          kline_sequence = last_kline_sequence;
        }
      } else if (depth) {
        if (!send_depth(sub, *depth)) return;
        if (!first_depth) {
          first_depth_line(sub, *depth);
          first_depth = true;
        }
      }

      // Read before the call because apply_kline_to_live_bar may change the flag; comparing both
      // values counts each pause and each recovery once.
      const bool was_paused = live.paused;
      auto update = binance_client::apply_kline_to_live_bar(live, event);
      if (update.kind == binance_client::LiveBarUpdate::Kind::error) {
        failure = update.error;
        // The connection did deliver data, so the retry starts again from the shortest wait.
        reset_wait = true;
        break;
      }
      if (!was_paused && live.paused) ++pauses;
      if (was_paused && !live.paused) ++recoveries;
      if (update.kind == binance_client::LiveBarUpdate::Kind::none) {
        // A trade that leads to no bar has still gone to the sink as a trade event; only its
        // effect on the bar is counted as skipped.
        if (trade) ++skipped;
        n = 1;
        continue;
      }
      const bool from_trade = update.kind == binance_client::LiveBarUpdate::Kind::from_trade;
      // Guards the + 1 below against signed overflow. The bar time is the end of the bar in
      // seconds, as in the history bars.
      if (update.bar.close_time == std::numeric_limits<std::int64_t>::max()) {
        failure = "币安 K 线时间溢出";
        reset_wait = true;
        break;
      }
      contracts::Bar bar{(update.bar.close_time + 1) / 1000,
                         update.bar.open,
                         update.bar.high,
                         update.bar.low,
                         update.bar.close,
                         update.bar.volume,
                         update.bar.quote_volume};
      // A bar that fails validation is not sent; the connection is dropped and the live bar
      // rebuilt on a new one.
      if (auto valid = contracts::validate_bars(std::span<const contracts::Bar>(&bar, 1), true); !valid) {
        failure = valid.error().message;
        reset_wait = true;
        break;
      }
      if (sub.moved_on()) continue;
      contracts::RealtimeBarEvent b;
      // Bars made from trades carry the aggregate trade id, bars from klines the sequence worked
      // out above. The two number ranges are unrelated, so compare sequences only within the same
      // source.
      b.header =
          sub.header(from_trade ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(trade->aggregate_trade_id))
                                : kline_sequence);
      b.bar = bar;
      b.closed = update.closed;
      b.event_time_ms = update.event_time;
      b.source = from_trade ? "aggTrade" : "kline";
      if (!sub.emit({std::move(b)})) return;
      if (!first_bar) {
        sub.line("market.realtime.first_bar")
            .text("source", from_trade ? "aggTrade" : "kline")
            .i64("bar_time", bar.time)
            .i64("event_time_ms", update.event_time)
            .flag("closed", update.closed)
            .emit();
        first_bar = true;
      }
      if (from_trade && !first_trade_bar) {
        sub.line("market.realtime.first_aggregate_trade").i64("event_time_ms", update.event_time).emit();
        first_trade_bar = true;
      }
      // A delivered bar proves the connection works, so a later failure waits about one second
      // again.
      n = 1;
    }
    // Each break out of the read loop sets failure first, which makes this dereference valid; a
    // new break must do the same.
    log_reconnecting(sub, *failure);
    // Closed before the wait, so if the subscription moves on meanwhile, the slot gets no broken
    // connection back.
    guard.connection.reset();
    if (reset_wait) n = 1;
    if (!back_off(sub, n)) return stop();
    n = next_wait(n);
    if (sub.moved_on()) return stop();
  }
}

// Follows the pattern of run_stream but sends only depth snapshots to the sink; its connection
// trouble goes to the log and not out as status events.
void run_depth_stream(Subscription sub) {
  SlotGuard guard(sub);
  if (!guard.take(sub)) return;
  auto stop = [&] {
    sub.line("market.realtime.depth_stopped", false).emit();
    guard.release();
  };
  std::uint64_t n = 1;
  if (sub.moved_on()) return stop();
  while (true) {
    const auto t0 = Clock::now();
    auto acquired = acquire_stream(guard, sub);
    if (!acquired) {
      if (sub.moved_on()) return stop();
      sub.line("market.realtime.depth_reconnecting", false).text("error", acquired.error()).emit();
      if (!back_off(sub, n)) return stop();
      n = next_wait(n);
      continue;
    }
    switch_line(sub, *acquired, t0);
    bool first_depth = false;
    while (true) {
      if (sub.moved_on()) {
        unsubscribe_for_reuse(guard);
        return stop();
      }
      auto read = binance_client::read_stream_event(*guard.connection);
      if (read && read->kind == binance_client::StreamRead::Kind::idle) continue;
      if (read) {
        if (const auto* depth = std::get_if<binance_client::DepthSnapshot>(&*read->event)) {
          if (sub.moved_on() || !send_depth(sub, *depth)) return;  // the guard puts it back subscribed
          if (!first_depth) {
            first_depth_line(sub, *depth);
            first_depth = true;
          }
          continue;
        }
        // Anything but a depth snapshot is treated like a read failure: the connection is closed
        // and opened anew.
        sub.line("market.realtime.depth_unexpected_event", false).emit();
      } else {
        sub.line("market.realtime.depth_reconnecting", false).text("error", read.error().text()).emit();
      }
      guard.connection.reset();
      // After a connection was established the wait is a fixed second; n = 2 then makes a failed
      // reopening wait two.
      if (!back_off(sub, 1)) return stop();
      n = 2;
      break;
    }
  }
}

}  // namespace

Result<Unit, AppError> start_streams(const market_adapter::RealtimeRequest& request,
                                     std::shared_ptr<market_adapter::RealtimeSink> sink, binance_client::Market market,
                                     std::shared_ptr<StreamHub> hub) {
  Subscription sub;
  sub.symbol = request.symbol;
  const auto colon = request.symbol.find(':');
  sub.code = colon == std::string::npos ? request.symbol : request.symbol.substr(colon + 1);
  sub.provider_id = request.provider_id;
  sub.state = request.state;
  sub.request_id = request.request_id;
  sub.resolution = request.resolution;
  sub.sink = std::move(sink);
  sub.hub = std::move(hub);
  if (market == binance_client::Market::usd_margined) {
    // The copy shares sink, state cell and hub but has its own kind, so the two threads use
    // different slots and don't wait for each other. It must be made before sub is moved into the
    // second thread.
    Subscription depth = sub;
    depth.kind = StreamKind::usd_margined_depth;
    // If this thread cannot be created, the error is returned before the main stream is started.
    if (auto started =
            realtime::spawn_stream_thread([depth = std::move(depth)]() mutable { run_depth_stream(std::move(depth)); });
        !started) {
      return started;
    }
    sub.kind = StreamKind::usd_margined_market;
  } else {
    sub.kind = StreamKind::spot;
  }
  // The lambda is mutable so that its captured Subscription can be moved into run_stream, which
  // then owns it.
  return realtime::spawn_stream_thread([sub = std::move(sub)]() mutable { run_stream(std::move(sub)); });
}

}  // namespace corvane_zozi_lib::market_providers::binance
