// market_providers/okx: OKX realtime - the start of a subscription and the
// two long-lived WebSocket sessions it feeds. The public session carries
// "books5"; the business session "candle<bar>" and "trades-all". Both are
// shared by every OKX subscription of the process: the first start launches
// their threads (once per stream base), every start hands each session a
// command over an unbounded channel, and a session keeps only the newest
// command waiting, switches its subscription on the open connection when it
// can, drops a subscription once its request is no longer current, pings
// after 15 s of silence and reconnects after failures with a growing pause
// (at once, then 1 s doubling to 30 s; reset by a good push or a new
// command). An error event for the subscription is one more failure on that
// pace (never retried at once): the status keeps the venue's message while
// the session tries again. Session threads are detached and live until the
// process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "market_adapter/provider.h"
#include "market_providers/okx/rest_operations.h"
#include "market_providers/okx/stream_translation.h"
#include "net/websocket.h"

namespace corvane_zozi_lib::market_providers::okx {

// OKX's public WebSocket base; "/ws/v5/public" and "/ws/v5/business" are
// appended.
inline constexpr std::string_view kOkxStreamBase = "wss://ws.okx.com:8443";

// How long a session waits for a read before it looks at the current
// request id again (a command wakes the read at once).
inline constexpr std::chrono::milliseconds kSessionReadSlice = net::kStreamSlice;
inline constexpr std::chrono::milliseconds kPingAfterSilence{15'000};
inline constexpr std::chrono::seconds kMaxRetryPause{30};

struct StreamEndpoint {
  std::string base;  // "wss://host:port" or "ws://host:port"
  net::TrustAnchors trust;
  // Silence after which the session sends "ping" (shorter only in tests).
  std::chrono::milliseconds ping_after = kPingAfterSilence;
};

// An unbounded multi-producer channel of commands. Thread-safe.
class CommandChannel {
 public:
  void send(SessionCommand command);
  // Takes every waiting command without blocking; the newest, if any.
  std::optional<SessionCommand> take_latest();
  // Waits until a command is waiting or `until` passes (forever when
  // absent), then take_latest().
  std::optional<SessionCommand> wait_latest(std::optional<std::chrono::steady_clock::time_point> until);
  // Called by send() under the channel's lock, so that a command ends the
  // receiver's read at once; set and cleared by the receiver (under the same
  // lock), which keeps what it wakes alive while it is set.
  void set_waker(std::function<void()> waker);

 private:
  std::mutex mutex_;
  std::function<void()> waker_;
  std::condition_variable arrived_;
  std::deque<SessionCommand> queue_;
};

struct SessionSenders {
  std::shared_ptr<CommandChannel> public_channel;
  std::shared_ptr<CommandChannel> business_channel;
};

// The senders of the two sessions of `endpoint`, starting their threads on
// the first call for that base. Fails (realtime_state_unavailable) when a
// thread cannot be created; a later call tries again.
Result<SessionSenders, AppError> start_sessions(const StreamEndpoint& endpoint);

// The provider side of a realtime start: "connecting", the contract spec of
// a swap (cached per instId for the life of the process; a failed fetch is
// not cached), the sessions, then one command to each session. Returns
// without waiting for the sessions.
Result<Unit, AppError> start_realtime(OkxMarket market, const RestEndpoint& rest, const StreamEndpoint& stream,
                                      const market_adapter::RealtimeRequest& request,
                                      std::shared_ptr<market_adapter::RealtimeSink> sink);

// The channels of one subscription, {channel, instId} in order.
std::vector<std::pair<std::string, std::string>> subscription_args(SessionChannel channel,
                                                                   const market_adapter::RealtimeRequest& request);
// The operation text {"args":[...],"id":"<request id><P|B><S|U>","op":op}.
std::string subscription_op(SessionChannel channel, const market_adapter::RealtimeRequest& request,
                            std::string_view op);

// One connection to `url`: lookup, TCP (at most 8 addresses, 8 s), TLS when
// wss, upgrade. The error is the session's message text.
Result<std::unique_ptr<net::WebSocketConnection>, std::string> connect_ws(const std::string& url,
                                                                          const net::TrustAnchors& trust);

// The session loop; never returns.
void run_realtime_session(SessionChannel channel, StreamEndpoint endpoint, std::shared_ptr<CommandChannel> commands);

}  // namespace corvane_zozi_lib::market_providers::okx
