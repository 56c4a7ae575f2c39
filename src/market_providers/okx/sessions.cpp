/*
 * Keeps live OKX market streams running on two long-lived threads per endpoint base, one
 * subscribed to books5 and one to candles and trades-all. start_realtime turns a request into a
 * command and sends a copy to both threads through their CommandChannel, where the newest queued
 * command wins. On its thread a Session holds one WebSocket and at most one current command, moves
 * the subscription over on the open socket when it can, reconnects with growing pauses and passes
 * matching pushes to translate_push. Connection states reach the caller through the command's
 * sink. The queue and waker are guarded by the channel's mutex, while a Session's own fields are
 * touched by its thread alone.
 */
#include "market_providers/okx/sessions.h"

#include <cstdio>
#include <map>
#include <system_error>
#include <thread>

#include "base/lazy_cell.h"
#include "diagnostics/diagnostics.h"
#include "json/reader.h"
#include "json/writer.h"
#include "net/resolver.h"
#include "net/url.h"

namespace corvane_zozi_lib::market_providers::okx {
namespace {

using Clock = std::chrono::steady_clock;
using market_adapter::RealtimeRequest;

constexpr std::string_view kStateUnavailable = "realtime_state_unavailable";
// Applied twice in connect_ws, once to the TCP connect and once to the handshake, so the two
// together may block a session thread for about 16 s.
constexpr auto kConnectLimit = std::chrono::seconds(8);
constexpr std::size_t kMaxAddresses = 8;

// 12.34 becomes "12.3"; snprintf cuts a text that would not fit the buffer instead of overrunning
// it.
std::string one_decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

void emit_status(const SessionCommand& command, std::string_view status, std::optional<std::string> message) {
  contracts::RealtimeStatusEvent event;
  event.status = std::string(status);
  event.message = std::move(message);
  (void)command.sink->emit(make_event(command, std::nullopt, std::move(event)));
}

// Process-wide: the contract specs of swaps started so far, by instId.
struct ContractCache {
  // Guards specs only; the shared_ptr values are const and are read without it once handed out.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const ContractSpec>, std::less<>> specs;
};

// Never destroyed, so a thread still running while the process exits can go on using it.
ContractCache& contract_specs() {
  static auto& cache = leak_new<ContractCache>();
  return cache;
}

// Gives the cached spec if there is one, else fetches and keeps it. A kept spec is not fetched
// again for the life of the process.
Result<std::shared_ptr<const ContractSpec>, AppError> contract_for(const RestEndpoint& rest,
                                                                   const std::string& inst_id) {
  ContractCache& cache = contract_specs();
  {
    std::lock_guard lock(cache.mutex);
    if (auto found = cache.specs.find(inst_id); found != cache.specs.end()) return found->second;
  }
  // The request runs without the lock; a failure is not kept.
  auto fetched = fetch_contract_spec(rest, inst_id);
  if (!fetched) return make_err(std::move(fetched).error());
  auto spec = std::make_shared<const ContractSpec>(std::move(fetched).value());
  std::lock_guard lock(cache.mutex);
  // Two callers that miss at the same time both fetch, and the later insert replaces the earlier.
  // The replaced spec lives on for the commands that already share it.
  cache.specs.insert_or_assign(inst_id, spec);
  return spec;
}

// The state machine of one socket. It is in one of three states: idle without a command, waiting
// or connecting with a command but no socket, or reading. A socket may also stay open without a
// command, so that the next subscription can reuse it.
class Session {
 public:
  Session(SessionChannel channel, StreamEndpoint endpoint, std::shared_ptr<CommandChannel> commands)
      : channel_(channel), endpoint_(std::move(endpoint)), commands_(std::move(commands)) {}

  // The order matters: a new command is taken first, a stale one is dropped next, and only then is
  // a connection made or read. A false reconnect starts the round again, so read_one always finds
  // a connection.
  void run() {
    last_activity_ = Clock::now();
    for (;;) {
      if (auto command = commands_->take_latest()) switch_to(std::move(*command));
      drop_if_superseded();
      if (!connection_ && !reconnect()) continue;
      read_one();
    }
  }

 private:
  // False both without a command and once the command's subscription has gone stale; the staleness
  // is asked anew at each call because it can change at any time from outside this thread.
  bool active() const { return current_ && !current_->subscription.is_stale(); }

  std::string url() const {
    return endpoint_.base + (channel_ == SessionChannel::public_channel ? "/ws/v5/public" : "/ws/v5/business");
  }

  // Needs current_ to be set. The same error text goes to the diagnostics line and to the sink as
  // a "reconnecting" status.
  void log_reconnecting(const std::string& error) {
    const auto& s = current_->subscription;
    diagnostics::Line("market.realtime.reconnecting")
        .u64("request_id", s.request_id)
        .text("provider", s.provider_id)
        .text("symbol", s.symbol)
        .text("resolution", contracts::wire_text(s.resolution))
        .text("error", error)
        .emit();
    emit_status(*current_, "reconnecting", error);
  }

  // switch_ms runs from the command's issued_at, so it includes time spent in the queue and
  // connecting. An empty reused, passed after a reconnect, is logged as false.
  void log_switch(std::optional<bool> reused) {
    const auto& s = current_->subscription;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - current_->issued_at).count();
    diagnostics::Line line("market.realtime.subscription_switch");
    line.text("provider", s.provider_id)
        .text("symbol", s.symbol)
        .text("resolution", contracts::wire_text(s.resolution))
        .text("socket", channel_label(channel_))
        .flag("connection_reused", reused.value_or(false))
        .text("switch_ms", one_decimal(ms))
        .emit();
  }

  // Needs an open connection_. The command is a parameter because switch_to unsubscribes the old
  // one before the new one becomes current_.
  Result<Unit, std::string> send_op(const SessionCommand& command, std::string_view op) {
    auto sent = connection_->write_text(subscription_op(channel_, command.subscription, op));
    if (!sent) return make_err("OKX WebSocket 订阅切换发送失败：" + sent.error());
    return Unit{};
  }

  // The first failure after a good stretch retries at once, later ones wait
  // 1 s, 2 s, ... up to 30 s. A refusal by the venue never retries at once:
  // the same subscribe sent again straight away would meet the same answer.
  void schedule_retry(bool refused = false) {
    if (refused && retry_pause_ == Clock::duration::zero()) retry_pause_ = std::chrono::seconds(1);
    // Starting from zero the waits are 0, 1, 2, 4, 8, 16 s and then the cap. A refusal at zero
    // waits 1 s and leaves 2 s for the next failure.
    retry_at_ = Clock::now() + retry_pause_;
    retry_pause_ = retry_pause_ == Clock::duration::zero()
                       ? Clock::duration(std::chrono::seconds(1))
                       : std::min<Clock::duration>(retry_pause_ * 2, kMaxRetryPause);
  }

  // Called for a new command and after a push that translated well. A subscribe acknowledgement
  // alone does not get here, so a venue that accepts and then fails still meets growing pauses.
  void reset_retry() {
    retry_pause_ = Clock::duration::zero();
    retry_at_.reset();
  }

  // The connection is only replaced through these two, so that the
  // channel's waker never reaches a closed one.
  void drop_connection() {
    // Clearing the waker comes before the destruction. send calls the waker under the channel's
    // mutex and set_waker takes the same mutex, so a wake in progress ends before the connection
    // goes away.
    commands_->set_waker(nullptr);
    connection_.reset();
  }

  void use_connection(std::unique_ptr<net::WebSocketConnection> connection) {
    drop_connection();
    connection_ = std::move(connection);
    // The lambda holds a raw pointer, valid because drop_connection clears the waker before
    // connection_ is released.
    commands_->set_waker([raw = connection_.get()] { raw->wake(); });
  }

  // Makes the command current and subscribes it, on the open socket if there is one. On failure
  // the command stays current with a retry scheduled, and reconnect takes over from there.
  void switch_to(SessionCommand command) {
    bool reused = connection_ != nullptr;
    // If the unsubscribe cannot be sent the socket is taken as dead, and a new one is opened below
    // instead of failing the switch.
    if (connection_ && current_ && !send_op(*current_, "unsubscribe")) {
      drop_connection();
      reused = false;
    }
    current_ = std::move(command);
    // A new command does not inherit the pause built up by the one before, nor its push numbering
    // or acknowledgement.
    reset_retry();
    sequence_ = 0;
    acknowledged_ = false;
    if (!connection_) {
      auto connected = connect_ws(url(), endpoint_.trust);
      if (!connected) {
        if (active()) log_reconnecting(connected.error());
        schedule_retry();
        return;
      }
      use_connection(std::move(connected).value());
    }
    if (auto sent = send_op(*current_, "subscribe"); !sent) {
      log_reconnecting(sent.error());
      drop_connection();
      schedule_retry();
      return;
    }
    log_switch(reused);
  }

  void drop_if_superseded() {
    if (!current_ || active()) return;
    // The result is ignored because the command is finished either way. The socket stays open for
    // the next command, and read_one keeps pinging it meanwhile.
    if (connection_) (void)send_op(*current_, "unsubscribe");
    current_.reset();
    acknowledged_ = false;
  }

  // Waits for a command until `until`, looking at the current request id
  // between slices; true when a command was taken up.
  bool wait_for_command(std::optional<Clock::time_point> until) {
    for (;;) {
      // Going stale notifies nobody, so the wait is cut into slices of 200 ms with a check after
      // each. A retry 1 s away takes about five of them.
      auto slice_end = Clock::now() + std::chrono::milliseconds(200);
      if (until && *until < slice_end) slice_end = *until;
      if (auto command = commands_->wait_latest(slice_end)) {
        switch_to(std::move(*command));
        return true;
      }
      if (until && Clock::now() >= *until) return false;
      // Gives up the pause early for a stale command; the caller's loop then drops it.
      if (current_ && !active()) return false;
    }
  }

  // Connects and subscribes when there is no connection; true when a
  // connection stands afterwards.
  bool reconnect() {
    if (!current_) {
      // Idle: block until a command.
      if (auto command = commands_->wait_latest(std::nullopt)) switch_to(std::move(*command));
      // switch_to has already tried to connect, so the pointer tells whether that worked; if not,
      // its retry time is set.
      return connection_ != nullptr;
    }
    if (!active()) {
      current_.reset();
      acknowledged_ = false;
      return false;
    }
    if (retry_at_ && Clock::now() < *retry_at_) {
      // The result is not needed: after a switch the connection pointer answers for it, and after
      // a time-out or a stale command the false result brings the loop round again.
      wait_for_command(retry_at_);
      return connection_ != nullptr;
    }
    auto connected = connect_ws(url(), endpoint_.trust);
    if (!connected) {
      log_reconnecting(connected.error());
      acknowledged_ = false;
      schedule_retry();
      return false;
    }
    use_connection(std::move(connected).value());
    if (auto sent = send_op(*current_, "subscribe"); !sent) {
      log_reconnecting(sent.error());
      drop_connection();
      acknowledged_ = false;
      schedule_retry();
      return false;
    }
    log_switch(std::nullopt);
    // Restarts the ping clock, since the last activity belonged to the old socket.
    last_activity_ = Clock::now();
    acknowledged_ = false;
    return true;
  }

  // Drops the socket and schedules a retry of the current command. With report false, or for a
  // stale command, no status is sent. acknowledged_ is left alone here because reconnect clears
  // it.
  void fail(const std::string& error, bool report) {
    if (report && active()) log_reconnecting(error);
    drop_connection();
    schedule_retry();
  }

  void read_one() {
    // The read is sliced so that run regularly gets back to the queue and the staleness check,
    // even when a command came while no waker was set.
    auto outcome = connection_->read(kSessionReadSlice);
    switch (outcome.kind) {
      case net::ReadOutcome::Kind::idle:
        // Quiet time is counted from the last text message or the last ping, so a silent socket is
        // pinged once per ping_after and not on every idle slice.
        if (Clock::now() - last_activity_ >= endpoint_.ping_after) {
          if (!connection_->write_text("ping")) drop_connection();
          last_activity_ = Clock::now();
        }
        return;
      case net::ReadOutcome::Kind::closed:
        fail(outcome.text.empty() ? std::string("服务器关闭连接") : outcome.text, true);
        return;
      case net::ReadOutcome::Kind::error:
        fail("OKX WebSocket 读取失败：" + outcome.text, true);
        return;
      case net::ReadOutcome::Kind::message:
        break;
    }
    // A binary frame ends the connection without a status; the retry pause still grows.
    if (outcome.message.binary) {
      fail({}, false);
      return;
    }
    last_activity_ = Clock::now();
    // Not JSON, so it must be taken out before the parser; it has already counted as activity.
    if (outcome.message.data == "pong") return;
    auto message = json::read(outcome.message.data);
    if (!message) {
      fail("OKX WebSocket JSON 无效：" + message.error().message, true);
      return;
    }
    // After a switch, pushes and replies for the old subscription can still arrive on the reused
    // socket. They are dropped here, before they could be reported to the new command's sink.
    if (!current_ || !belongs(*message)) return;
    const json::Value* event = message->is_object() ? message->find("event") : nullptr;
    if (event && event->is_string()) {
      if (event->as_string() == "subscribe") {
        // The business socket subscribes two channels and may get an acknowledgement for each; the
        // flag lets only the first one send "connected".
        if (!acknowledged_) emit_status(*current_, "connected", std::nullopt);
        acknowledged_ = true;
      } else if (event->as_string() == "error") {
        const json::Value* code = message->find("code");
        const json::Value* msg = message->find("msg");
        // A refusal may pass (a rate limit, a venue restart): one more
        // failure on the retry pace, with the venue's words as the status.
        log_reconnecting("OKX WebSocket " + (code && code->is_string() ? code->as_string() : "unknown") + ": " +
                         (msg && msg->is_string() ? msg->as_string() : "订阅失败"));
        drop_connection();
        acknowledged_ = false;
        schedule_retry(/*refused=*/true);
      }
      return;
    }
    if (auto translated = translate_push(channel_, *current_, *message, sequence_); !translated) {
      fail(translated.error().message, true);
      return;
    }
    // Reached only by messages that are not events and that translated without error.
    reset_retry();
  }

  // Tells whether a message concerns the current command, which must be set. Messages with an arg
  // must match one of its channel and instId pairs. Those without one pass, except errors, which
  // are matched by id.
  bool belongs(const json::Value& message) const {
    if (!message.is_object()) return true;
    const json::Value* arg = message.find("arg");
    if (!arg) {
      const json::Value* event = message.find("event");
      if (!event || !event->is_string() || event->as_string() != "error") return true;
      // An error for our pending subscribe names it only by its id.
      const json::Value* id = message.find("id");
      // For request 42 the id is "42PS" on the public socket and "42BS" on the business one; it
      // must stay in step with subscription_op. Once acknowledged, such an error is ignored.
      return !acknowledged_ && id && id->is_string() &&
             id->as_string() == std::to_string(current_->subscription.request_id) +
                                    (channel_ == SessionChannel::public_channel ? "PS" : "BS");
    }
    const json::Value* inst_id = arg->is_object() ? arg->find("instId") : nullptr;
    const json::Value* channel = arg->is_object() ? arg->find("channel") : nullptr;
    if (!inst_id || !inst_id->is_string() || !channel || !channel->is_string()) return false;
    for (const auto& [name, id] : subscription_args(channel_, current_->subscription)) {
      if (channel->as_string() == name && inst_id->as_string() == id) return true;
    }
    return false;
  }

  SessionChannel channel_;
  StreamEndpoint endpoint_;
  std::shared_ptr<CommandChannel> commands_;
  std::unique_ptr<net::WebSocketConnection> connection_;
  // Empty while idle. It may hold a stale command until the next check in run or reconnect.
  std::optional<SessionCommand> current_;
  std::uint64_t sequence_ = 0;
  bool acknowledged_ = false;
  Clock::time_point last_activity_;
  // The wait the next failure will use, not the one now running; retry_at_ holds the end of that.
  Clock::duration retry_pause_ = Clock::duration::zero();
  std::optional<Clock::time_point> retry_at_;
};

}  // namespace

void CommandChannel::send(SessionCommand command) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(command));
    // Called under the mutex so that set_waker cannot swap it out during the call. The waker must
    // therefore not call back into this channel, or it would deadlock. It interrupts a blocked
    // read, while arrived_ wakes a session waiting without a socket.
    if (waker_) waker_();
  }
  arrived_.notify_all();
}

void CommandChannel::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

// Returns the newest command and discards the older ones unseen: with A, B and C queued, C is
// returned and A and B are never subscribed.
std::optional<SessionCommand> CommandChannel::take_latest() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  SessionCommand latest = std::move(queue_.back());
  queue_.clear();
  return latest;
}

// Blocks until a command is queued or the time is reached; without a time it waits for as long as
// it takes. Empty after a time-out.
std::optional<SessionCommand> CommandChannel::wait_latest(std::optional<std::chrono::steady_clock::time_point> until) {
  {
    std::unique_lock lock(mutex_);
    if (until) {
      // The predicate covers spurious wake-ups and a command queued before the wait began.
      arrived_.wait_until(lock, *until, [this] { return !queue_.empty(); });
    } else {
      arrived_.wait(lock, [this] { return !queue_.empty(); });
    }
  }
  // Outside the block because take_latest locks the same mutex.
  return take_latest();
}

// The one list of what a socket subscribes to, used both to build the request and to recognise its
// pushes in belongs. A one-minute resolution gives "candle1m" and "trades-all" on the business
// socket.
std::vector<std::pair<std::string, std::string>> subscription_args(SessionChannel channel,
                                                                   const RealtimeRequest& request) {
  const std::string inst_id = inst_id_of(request.symbol);
  if (channel == SessionChannel::public_channel) return {{"books5", inst_id}};
  return {{"candle" + std::string(bar_code(request.resolution)), inst_id}, {"trades-all", inst_id}};
}

std::string subscription_op(SessionChannel channel, const RealtimeRequest& request, std::string_view op) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("args").begin_array();
  for (const auto& [name, inst_id] : subscription_args(channel, request)) {
    writer.begin_object().key("channel").string(name).key("instId").string(inst_id).end_object();
  }
  writer.end_array();
  // Request 42 gives "42PS" for a public subscribe and "42BU" for a business unsubscribe. The
  // venue's error replies are matched by this id.
  const std::string id = std::to_string(request.request_id) + (channel == SessionChannel::public_channel ? "P" : "B") +
                         (op == "subscribe" ? "S" : "U");
  writer.key("id").string(id).key("op").string(op).end_object();
  return out;
}

// Resolves, connects and shakes hands, blocking throughout. The caller gets a socket ready for
// text messages or one error text fit for a status.
Result<std::unique_ptr<net::WebSocketConnection>, std::string> connect_ws(const std::string& url,
                                                                          const net::TrustAnchors& trust) {
  auto parsed = net::parse_url(url);
  if (!parsed) return make_err(parsed.error());
  if (parsed->host.empty()) return make_err(std::string("OKX WS 缺少主机"));
  if (parsed->scheme != "ws" && parsed->scheme != "wss") return make_err("OKX WebSocket 地址无效：" + url);
  auto addresses = net::resolve_addresses(parsed->host, parsed->port_or_default());
  if (!addresses) return make_err(std::move(addresses).error());
  const std::string tcp_failed = "OKX WebSocket TCP 连接失败：";
  if (addresses->empty()) return make_err(tcp_failed + "没有可用地址");
  const auto never = [] { return false; };
  // One attempt per address, given the whole time-out: nothing here can
  // cancel a connect, and an attempt cut short and made again costs the
  // venue a new connection each time - on a slow machine one that was
  // already made.
  auto connected = net::WebSocketConnection::connect_tcp(*addresses, Clock::now() + kConnectLimit, never,
                                                         kMaxAddresses, kConnectLimit);
  if (!connected) {
    const auto& failure = connected.error();
    return make_err(tcp_failed + (failure.last_error.empty() ? std::string("连接超时") : failure.last_error));
  }
  auto socket = std::move(connected).value();
  net::WebSocketConnection::Handshake request{parsed->scheme == "wss", parsed->host, parsed->host_header(),
                                              parsed->target, trust};
  // A fresh limit, so a slow TCP connect does not eat into the handshake's time.
  auto shaken = socket->handshake(request, Clock::now() + kConnectLimit, never);
  if (!shaken) {
    const auto& failure = shaken.error();
    if (failure.kind == net::HandshakeFailure::Kind::status) {
      return make_err("OKX WebSocket 握手返回 HTTP " + std::to_string(failure.status));
    }
    return make_err("OKX WebSocket 握手失败：" +
                    (failure.kind == net::HandshakeFailure::Kind::deadline ? std::string("超时") : failure.text));
  }
  return socket;
}

void run_realtime_session(SessionChannel channel, StreamEndpoint endpoint, std::shared_ptr<CommandChannel> commands) {
  Session(channel, std::move(endpoint), std::move(commands)).run();
}

// Returns the two channels of the sessions for this base, starting the threads on first use. The
// base alone is the key, so a later call with the same base gets the running sessions with the
// endpoint they were started with.
Result<SessionSenders, AppError> start_sessions(const StreamEndpoint& endpoint) {
  struct Registry {
    std::mutex mutex;
    std::map<std::string, SessionSenders> by_base;
  };
  static auto& registry = leak_new<Registry>();
  // Held while the threads start, so two first calls cannot start two pairs for one base.
  std::lock_guard lock(registry.mutex);
  if (auto found = registry.by_base.find(endpoint.base); found != registry.by_base.end()) return found->second;
  SessionSenders senders{std::make_shared<CommandChannel>(), std::make_shared<CommandChannel>()};
  // Detached on purpose: a session serves every later subscription and never
  // ends, so it has no owner to join it. It only uses what it holds (its
  // endpoint copy, its channel and the sinks of its commands, shared; the
  // registry is never destroyed), and a thread that never ends cannot race
  // its own clean-up against the process's exit.
  try {
    std::thread(run_realtime_session, SessionChannel::public_channel, endpoint, senders.public_channel).detach();
  } catch (const std::system_error&) {
    return make_err(AppError::make(kStateUnavailable, "OKX 公共行情会话不可用"));
  }
  try {
    std::thread(run_realtime_session, SessionChannel::business_channel, endpoint, senders.business_channel).detach();
  } catch (const std::system_error&) {
    // The public thread runs on, idle; a later start reuses nothing of it.
    return make_err(AppError::make(kStateUnavailable, "OKX 业务行情会话不可用"));
  }
  // Registered only once both threads run, so a failed start leaves no entry and the next call
  // tries again.
  registry.by_base.emplace(endpoint.base, senders);
  return senders;
}

// Runs on the caller's thread and may block on the contract request. Success means the command was
// queued for both sessions, not that the venue accepted it; that comes later through the sink.
Result<Unit, AppError> start_realtime(OkxMarket market, const RestEndpoint& rest, const StreamEndpoint& stream,
                                      const RealtimeRequest& request,
                                      std::shared_ptr<market_adapter::RealtimeSink> sink) {
  SessionCommand command;
  command.subscription = request;
  command.sink = std::move(sink);
  command.market = market;
  // Sent before the contract lookup, so the sink hears of the start even when a slow or failing
  // request follows.
  emit_status(command, "connecting", std::nullopt);
  // Only swaps need a contract spec; for spot the field keeps its default.
  if (market == OkxMarket::swap) {
    auto spec = contract_for(rest, inst_id_of(request.symbol));
    if (!spec) return make_err(std::move(spec).error());
    command.contract = std::move(spec).value();
  }
  command.bar_state = std::make_shared<LiveBarState>();
  // Set after the contract lookup, so that the logged switch time leaves that request out.
  command.issued_at = Clock::now();
  auto senders = start_sessions(stream);
  if (!senders) return make_err(std::move(senders).error());
  // Copied before the move below empties command. Both copies share one sink, one bar state and
  // one contract spec through their pointers.
  SessionCommand business = command;
  business.issued_at = Clock::now();
  senders->public_channel->send(std::move(command));
  senders->business_channel->send(std::move(business));
  return Unit{};
}

}  // namespace corvane_zozi_lib::market_providers::okx
