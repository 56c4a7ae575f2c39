/*
 * Polls one token and turns what it reads into numbered realtime events for a sink. realtime()
 * starts a thread that owns the request and the sink; Poller then alternates cycle() and
 * wait_next_cycle() until the request is stale. The midpoint decides whether a cycle counts as
 * connected, while the book and the last trade are extras whose failure is passed over. Sequence
 * number, connection flag and last trade live in the Poller and are touched by its one thread
 * only.
 */
#include "market_providers/polymarket/realtime_poll.h"

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "market_data/history/bar_buckets.h"
#include "market_providers/polymarket/client.h"
#include "realtime/stream_thread.h"

namespace corvane_zozi_lib::market_providers::polymarket {

namespace {

using contracts::RealtimeDepthEvent;
using contracts::RealtimeEventHeader;
using contracts::RealtimePointEvent;
using contracts::RealtimeStatusEvent;
using contracts::RealtimeTradeEvent;
using market_adapter::RealtimeEvent;
using market_adapter::RealtimeRequest;

constexpr std::uint64_t kMaxSequence = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxTradeId = std::numeric_limits<std::int64_t>::max();

// Stays at the maximum instead of wrapping to 0, so numbers never run backwards.
std::uint64_t next(std::uint64_t sequence) { return sequence == kMaxSequence ? sequence : sequence + 1; }

std::int64_t to_millis(std::int64_t seconds) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

// Keeps references to the request, sink and hooks, so all three must outlive run().
class Poller {
 public:
  Poller(const RealtimeRequest& request, market_adapter::RealtimeSink& sink, const PollHooks& hooks)
      : request_(request), sink_(sink), hooks_(hooks) {
    const auto colon = request.symbol.find(':');
    token_ = colon == std::string::npos ? std::string() : request.symbol.substr(colon + 1);
  }

  void run() {
    status("connecting", "正在连接 Polymarket 公开行情");
    while (!request_.is_stale()) {
      cycle();
      wait_next_cycle(request_, hooks_);
    }
  }

 private:
  // Status events pass no sequence, so they use up no number and leave no gap between the data
  // events.
  RealtimeEventHeader header(std::optional<std::uint64_t> sequence) const {
    return RealtimeEventHeader{request_.request_id, request_.provider_id, request_.symbol, request_.resolution,
                               sequence};
  }

  // A lost event is not retried: the next cycle brings fresh data.
  void send(RealtimeEvent event) { (void)sink_.emit(std::move(event)); }

  void status(std::string text, std::string message) {
    send(RealtimeEvent{RealtimeStatusEvent{header(std::nullopt), std::move(text), std::move(message)}});
  }

  // A failed midpoint ends the cycle before the other reads and leaves base_ alone. "reconnecting"
  // goes out on every failed cycle, "connected" only on the first good one after a failure or the
  // start.
  void cycle() {
    auto mid = midpoint(token_);
    if (!mid) {
      status("reconnecting", std::move(mid).error().message);
      connected_ = false;
      return;
    }
    if (!connected_) {
      status("connected", "Polymarket 实时轮询已连接");
      connected_ = true;
    }
    // One clock reading serves all events of the cycle, so they share the same time.
    const std::int64_t seconds = hooks_.now();
    const std::int64_t millis = to_millis(seconds);
    // With base_ = 3 the point takes 4, the depth 5 and a new trade 6. If the book cannot be read,
    // the trade takes 5, so the numbering stays gapless.
    std::uint64_t sequence = next(base_);
    send(RealtimeEvent{RealtimePointEvent{
        header(sequence), {bucket_start_secs(seconds, request_.resolution), *mid}, millis, "midpoint"}});

    if (auto book = order_book(token_)) {
      sequence = next(sequence);
      send(RealtimeEvent{RealtimeDepthEvent{header(sequence), millis, std::move(book->bids), std::move(book->asks)}});
    }

    if (auto trade = last_trade(token_)) {
      // The first trade read is always fresh, since there is nothing to compare it with.
      const bool fresh = !last_trade_ || last_trade_->price != trade->price || last_trade_->side != trade->side;
      if (fresh) {
        sequence = next(sequence);
        RealtimeTradeEvent event;
        event.header = header(sequence);
        // The reply is read for price and side only, so the sequence number doubles as the trade
        // id, capped to fit the signed type.
        event.trade_id =
            sequence > static_cast<std::uint64_t>(kMaxTradeId) ? kMaxTradeId : static_cast<std::int64_t>(sequence);
        event.trade_time_ms = millis;
        // This helper takes milliseconds, unlike bucket_start_secs() used for the point; 0 stands
        // in when it yields no bucket.
        event.bar_time = market_data::history::bucket_start(millis, request_.resolution).value_or(0);
        event.price = trade->price;
        event.quantity = 0.0;  // the last-trade reply carries no size
        if (!trade->side.empty()) event.side = trade->side;
        send(RealtimeEvent{std::move(event)});
        // Moved only after the event has taken its price and side from the trade.
        last_trade_ = std::move(*trade);
      }
    }
    base_ = sequence;
  }

  const RealtimeRequest& request_;
  market_adapter::RealtimeSink& sink_;
  const PollHooks& hooks_;
  std::string token_;
  std::uint64_t base_ = 0;  // the last sequence number used
  bool connected_ = false;
  std::optional<LastTrade> last_trade_;
};

}  // namespace

void wait_next_cycle(const RealtimeRequest& request, const PollHooks& hooks) {
  if (request.is_stale()) return;
  for (int slice = 1; slice <= kPauseSlices; ++slice) {
    if (hooks.sleep) {
      hooks.sleep(kPauseSlice);
    } else {
      std::this_thread::sleep_for(kPauseSlice);
    }
    // The check is skipped after the last slice because the loop in run() makes it right away.
    if (slice < kPauseSlices && request.is_stale()) return;
  }
}

void run_polymarket_poll(const RealtimeRequest& request, market_adapter::RealtimeSink& sink, const PollHooks& hooks) {
  Poller(request, sink, hooks).run();
}

Result<Unit, contracts::AppError> realtime(RealtimeRequest request,
                                           std::shared_ptr<market_adapter::RealtimeSink> sink) {
  // The closure owns the request and shares the sink, which keeps the references inside Poller
  // valid for the life of the thread.
  return realtime::spawn_stream_thread(
      [request = std::move(request), sink = std::move(sink)] { run_polymarket_poll(request, *sink); });
}

}  // namespace corvane_zozi_lib::market_providers::polymarket
