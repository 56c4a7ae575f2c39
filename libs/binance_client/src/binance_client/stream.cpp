/*
 * Opens Binance market-data WebSockets and changes what an open one is subscribed to. The open
 * functions check the symbol, build a URL that already names the streams, and pass it to
 * connect_stream, which runs DNS lookup, TCP connect and handshake under one shared deadline and
 * cancel check. Later changes go out as paced JSON control requests on the same socket. The
 * MarketStream carries the state between calls: current symbol and interval, the subscribed flag,
 * the request counter and recent send times. These are changed without a lock, so calls on one
 * stream must not overlap.
 */
#include "binance_client/stream.h"

#include <atomic>
#include <limits>
#include <thread>

#include "json/writer.h"
#include "net/url.h"

namespace binance_client {
namespace {

namespace net = corvane_zozi_lib::net;
namespace json = corvane_zozi_lib::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCancelledText = "Binance WebSocket connection cancelled";
constexpr std::string_view kDeadlineText = "Binance WebSocket connection deadline exceeded";

// The cancel check's text when the connect must stop, else nothing.
std::optional<std::string_view> check_deadline(Clock::time_point deadline, const CancelCheck& cancel) {
  // Cancellation is tested first, so it is the reason reported when the deadline has passed as
  // well.
  if (cancel && cancel()) return kCancelledText;
  if (Clock::now() >= deadline) return kDeadlineText;
  return std::nullopt;
}

std::string base_without_slash(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

Result<MarketStream, Error> open(StreamKind kind, std::string_view symbol, KlineInterval interval,
                                 std::shared_ptr<const RequestIdCell> current, std::uint64_t request_id,
                                 const StreamConfig& config) {
  auto code = validate_symbol(symbol);
  if (!code) return make_err(std::move(code).error());
  std::string url;
  switch (kind) {
    case StreamKind::spot:
      url = spot_stream_url(config.spot_base, *code, interval);
      break;
    case StreamKind::usd_margined_market:
      url = usdm_market_stream_url(config.usd_margined_base, *code, interval);
      break;
    case StreamKind::usd_margined_depth:
      url = usdm_public_stream_url(config.usd_margined_base, *code);
      break;
  }
  // An attempt stays alive only while the shared cell still holds its own request id; storing
  // another id there makes this check return true. A null cell counts as cancelled. The lambda
  // holds its own reference, so the cell lives as long as the check.
  CancelCheck cancel = [current = std::move(current), request_id] {
    return !current || current->load(std::memory_order_acquire) != request_id;
  };
  return connect_stream(url, std::move(code).value(), interval, kind, cancel, config);
}

// Sliding window over the last second. With a budget of 4 and sends at 0, 100, 200 and 300 ms, a
// fifth call at 400 ms sleeps until 1000 ms, when the first entry expires. The sleep blocks the
// calling thread and does not look at any cancel check.
void pace(MarketStream& stream) {
  const std::size_t budget = control_messages_per_second(stream.kind);
  while (true) {
    const auto now = Clock::now();
    while (!stream.control_sent.empty() && now - stream.control_sent.front() >= std::chrono::seconds(1)) {
      stream.control_sent.pop_front();
    }
    if (stream.control_sent.size() < budget) break;
    std::this_thread::sleep_until(stream.control_sent.front() + std::chrono::seconds(1));
  }
  // The clock is read again because the loop may have slept. The slot is taken before the write,
  // so a failed send still counts.
  stream.control_sent.push_back(Clock::now());
}

}  // namespace

std::string_view stream_kind_text(StreamKind kind) {
  switch (kind) {
    case StreamKind::spot:
      return "Spot";
    case StreamKind::usd_margined_market:
      return "UsdMarginedMarket";
    case StreamKind::usd_margined_depth:
      return "UsdMarginedDepth";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "Spot";
}

// Must stay above zero: pace() reads the front of the queue once its size reaches the budget, and
// a zero budget would do so on an empty queue.
std::size_t control_messages_per_second(StreamKind kind) { return kind == StreamKind::spot ? 4 : 9; }

// For spot, BTCUSDT and m1 this gives btcusdt@aggTrade, btcusdt@kline_1m and
// btcusdt@depth20@100ms. The connection URL, SUBSCRIBE and UNSUBSCRIBE all take their names from
// here, so that an unsubscribe names exactly what was subscribed. The depth kind ignores the
// interval.
std::vector<std::string> stream_names(StreamKind kind, std::string_view symbol, KlineInterval interval) {
  const std::string s = lower_ascii(symbol);
  switch (kind) {
    case StreamKind::spot:
      return {s + "@aggTrade", s + "@kline_" + std::string(interval_code(interval)), s + "@depth20@100ms"};
    case StreamKind::usd_margined_market:
      return {s + "@aggTrade", s + "@kline_" + std::string(interval_code(interval))};
    case StreamKind::usd_margined_depth:
      return {s + "@depth20@100ms"};
  }
  return {};
}

namespace {
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}
}  // namespace

std::string spot_stream_url(std::string_view base, std::string_view symbol, KlineInterval interval) {
  return base_without_slash(base) + "/stream?streams=" + joined(stream_names(StreamKind::spot, symbol, interval));
}

std::string usdm_market_stream_url(std::string_view base, std::string_view symbol, KlineInterval interval) {
  return base_without_slash(base) +
         "/market/stream?streams=" + joined(stream_names(StreamKind::usd_margined_market, symbol, interval));
}

// The m1 passed below is only a filler, because the depth name carries no interval.
std::string usdm_public_stream_url(std::string_view base, std::string_view symbol) {
  return base_without_slash(base) +
         "/public/stream?streams=" + joined(stream_names(StreamKind::usd_margined_depth, symbol, KlineInterval::m1));
}

Result<MarketStream, Error> connect_stream(std::string_view url_text, std::string symbol, KlineInterval interval,
                                           StreamKind kind, const CancelCheck& cancel, const StreamConfig& config) {
  const auto now = Clock::now();
  // Adding a very long connect_deadline could overflow the time point. In that case the deadline
  // becomes now, and the first check below stops the connect.
  const auto deadline = now > Clock::time_point::max() - config.connect_deadline ? now : now + config.connect_deadline;

  auto url = net::parse_url(url_text);
  if (!url) return make_err(Error("Binance WebSocket URL is invalid: " + url.error()));
  if (url->scheme != "ws" && url->scheme != "wss") {
    return make_err(Error("Binance WebSocket URL is invalid: unsupported scheme " + url->scheme));
  }
  if (url->host.empty()) return make_err(Error("Binance WebSocket URL is missing a host"));
  const bool tls = url->scheme == "wss";
  const std::uint16_t port = url->port_or_default();

  if (auto stop = check_deadline(deadline, cancel)) {
    return make_err(Error("Binance WebSocket DNS lookup unavailable: " + std::string(*stop)));
  }
  // What is left of the overall deadline, cut down to whole milliseconds; the lookup gets this and
  // not a fresh allowance.
  const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto addresses = config.resolve ? config.resolve(url->host, port, budget, cancel)
                                  : resolve_with_deadline(url->host, port, budget, cancel);
  if (!addresses) return make_err(Error("Binance WebSocket DNS lookup failed: " + addresses.error().text));
  // Checked again because the lookup may return addresses although the time ran out or the request
  // was cancelled meanwhile.
  if (auto stop = check_deadline(deadline, cancel)) {
    return make_err(Error("Binance WebSocket DNS lookup exceeded deadline: " + std::string(*stop)));
  }
  if (addresses->empty()) return make_err(Error("Binance WebSocket DNS lookup returned no addresses"));

  auto connected = net::WebSocketConnection::connect_tcp(*addresses, deadline, cancel, kMaxLookupAddresses);
  if (!connected) {
    const auto& failure = connected.error();
    switch (failure.kind) {
      case net::TcpConnectFailure::Kind::cancelled:
        return make_err(Error("Binance WebSocket TCP connect stopped: " + std::string(kCancelledText)));
      case net::TcpConnectFailure::Kind::deadline:
        return make_err(Error("Binance WebSocket TCP connect stopped: " + std::string(kDeadlineText)));
      case net::TcpConnectFailure::Kind::configure:
        return make_err(Error("failed to configure Binance WebSocket: " + failure.last_error));
      case net::TcpConnectFailure::Kind::failed:
        // last_error may be empty, and the fixed text then keeps the message from ending in
        // nothing.
        return make_err(
            Error("Binance WebSocket TCP connect failed attempts=" + std::to_string(failure.attempts) + ": " +
                  (failure.last_error.empty() ? "connection timeout or no addresses" : failure.last_error)));
    }
  }
  auto socket = std::move(connected).value();
  net::WebSocketConnection::Handshake request{tls, url->host, url->host_header(), url->target, config.trust};
  auto shaken = socket->handshake(request, deadline, cancel);
  if (!shaken) {
    const auto& failure = shaken.error();
    if (failure.kind == net::HandshakeFailure::Kind::cancelled) {
      return make_err(Error("Binance WebSocket handshake stopped: " + std::string(kCancelledText)));
    }
    if (failure.kind == net::HandshakeFailure::Kind::deadline) {
      return make_err(Error("Binance WebSocket handshake stopped: " + std::string(kDeadlineText)));
    }
    // A cancel or timeout can surface as an ordinary handshake failure, so both are tested again
    // before the failure's own text is used. The prefix differs for an HTTP status because the
    // server had answered by then.
    if (auto stop = check_deadline(deadline, cancel)) {
      const std::string prefix = failure.kind == net::HandshakeFailure::Kind::status
                                     ? "Binance WebSocket handshake exceeded deadline: "
                                     : "Binance WebSocket handshake stopped: ";
      return make_err(Error(prefix + std::string(*stop)));
    }
    if (failure.kind == net::HandshakeFailure::Kind::status) {
      return make_err(Error("Binance WebSocket handshake returned HTTP " + std::to_string(failure.status)));
    }
    return make_err(Error("Binance WebSocket handshake failed: " + failure.text));
  }
  // Even a completed handshake is refused if it came too late or for a superseded request.
  if (auto stop = check_deadline(deadline, cancel)) {
    return make_err(Error("Binance WebSocket handshake exceeded deadline: " + std::string(*stop)));
  }
  MarketStream stream;
  stream.socket = std::move(socket);
  stream.symbol = std::move(symbol);
  stream.next_request_id = 0;
  // The URL already named the streams, so the connection starts out subscribed without a control
  // request. The first later request will carry id 1.
  stream.subscribed = true;
  stream.kind = kind;
  stream.interval = interval;
  return stream;
}

Result<MarketStream, Error> open_spot_stream(std::string_view symbol, KlineInterval interval,
                                             std::shared_ptr<const RequestIdCell> current, std::uint64_t request_id,
                                             const StreamConfig& config) {
  return open(StreamKind::spot, symbol, interval, std::move(current), request_id, config);
}

Result<MarketStream, Error> open_usdm_market_stream(std::string_view symbol, KlineInterval interval,
                                                    std::shared_ptr<const RequestIdCell> current,
                                                    std::uint64_t request_id, const StreamConfig& config) {
  return open(StreamKind::usd_margined_market, symbol, interval, std::move(current), request_id, config);
}

// The interval does not reach the depth URL; it is only stored on the returned stream.
Result<MarketStream, Error> open_usdm_public_stream(std::string_view symbol, KlineInterval interval,
                                                    std::shared_ptr<const RequestIdCell> current,
                                                    std::uint64_t request_id, const StreamConfig& config) {
  return open(StreamKind::usd_margined_depth, symbol, interval, std::move(current), request_id, config);
}

Result<Unit, Error> send_control_request(MarketStream& stream, std::string_view method,
                                         const std::vector<std::string>& names) {
  // The counter stops at its maximum instead of wrapping to 0. An id is used up even when the send
  // below fails.
  if (stream.next_request_id != std::numeric_limits<std::uint64_t>::max()) ++stream.next_request_id;
  std::string text;
  json::Writer writer(text);
  // Builds text like {"id":1,"method":"SUBSCRIBE","params":["btcusdt@aggTrade"]}.
  writer.begin_object().key("id").u64(stream.next_request_id).key("method").string(method).key("params").begin_array();
  for (const auto& name : names) writer.string(name);
  writer.end_array().end_object();
  // Tested before pacing, so a stream without a socket fails at once and uses no slot.
  if (!stream.socket) return make_err(Error("Binance WebSocket " + std::string(method) + " failed: not connected"));
  pace(stream);
  auto sent = stream.socket->write_text(text);
  if (!sent) return make_err(Error("Binance WebSocket " + std::string(method) + " failed: " + sent.error()));
  return Unit{};
}

Result<Unit, Error> unsubscribe_current(MarketStream& stream) {
  if (!stream.subscribed) return Unit{};
  auto sent = send_control_request(stream, "UNSUBSCRIBE", stream_names(stream.kind, stream.symbol, stream.interval));
  if (!sent) return sent;
  // Cleared only after the write succeeded, so a failed call can be repeated. The server's reply
  // is not awaited here.
  stream.subscribed = false;
  return Unit{};
}

Result<Unit, Error> switch_subscription(MarketStream& stream, std::string_view symbol, KlineInterval interval) {
  auto code = validate_symbol(symbol);
  if (!code) return make_err(std::move(code).error());
  // Asking for the current subscription sends nothing and uses no slot. The comparison uses the
  // checked code, so "btcusdt" matches a stored BTCUSDT.
  if (stream.subscribed && *code == stream.symbol && interval == stream.interval) return Unit{};
  if (stream.subscribed) {
    // Takes its names from the old symbol and interval, so it has to run before the fields are
    // overwritten. A full switch uses two control slots; on spot, with 4 per second, a third
    // switch within the same second has to wait.
    auto sent = send_control_request(stream, "UNSUBSCRIBE", stream_names(stream.kind, stream.symbol, stream.interval));
    if (!sent) return sent;
  }
  auto sent = send_control_request(stream, "SUBSCRIBE", stream_names(stream.kind, *code, interval));
  if (!sent) return sent;
  // The new symbol and interval are stored only once SUBSCRIBE has been written; an invalid symbol
  // returns earlier and leaves the stream as it was.
  stream.symbol = std::move(code).value();
  stream.interval = interval;
  stream.subscribed = true;
  return Unit{};
}

}  // namespace binance_client
