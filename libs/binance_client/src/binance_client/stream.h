// binance_client: combined-stream connections and their subscriptions.
// connect_stream opens one WebSocket connection in a fixed sequence - URL
// check, deadline-bound name lookup, TCP attempts over at most 8 addresses,
// TLS against the built-in roots, WebSocket handshake - bounded by one 8 s
// deadline and the caller's cancel check; afterwards reads and writes wait
// at most 200 ms. The subscription operations re-target an open connection
// with SUBSCRIBE/UNSUBSCRIBE control requests, paced below the venue's
// incoming-message limit (5 per second on spot, 10 on USD-M, one of them
// kept for pongs).
//
// A MarketStream is owned by one thread at a time (it may be handed between
// threads); it has no lock. Dropping it closes the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binance_client/dns.h"
#include "binance_client/klines.h"
#include "binance_client/rest_client.h"
#include "net/websocket.h"

namespace binance_client {

enum class StreamKind : std::uint8_t { spot = 0, usd_margined_market = 1, usd_margined_depth = 2 };

// "Spot", "UsdMarginedMarket", "UsdMarginedDepth".
std::string_view stream_kind_text(StreamKind kind);

inline constexpr std::string_view kSpotStreamBase = "wss://data-stream.binance.vision";
inline constexpr std::string_view kUsdMarginedStreamBase = "wss://fstream.binance.com";
inline constexpr std::chrono::seconds kConnectDeadline{8};

// Where and how streams connect. Defaults: the public hosts, the built-in
// roots and the process-wide DNS runtime.
struct StreamConfig {
  std::string spot_base = std::string(kSpotStreamBase);
  std::string usd_margined_base = std::string(kUsdMarginedStreamBase);
  corvane_zozi_lib::net::TrustAnchors trust;
  std::function<LookupResult(std::string_view, std::uint16_t, std::chrono::milliseconds, const CancelCheck&)> resolve;
  std::chrono::milliseconds connect_deadline = kConnectDeadline;
};

// Control messages allowed per second on a connection of that kind, one of
// them kept for the pong of a ping.
std::size_t control_messages_per_second(StreamKind kind);

struct MarketStream {
  std::unique_ptr<corvane_zozi_lib::net::WebSocketConnection> socket;
  std::string symbol;  // normalised (upper case)
  std::uint64_t next_request_id = 0;
  bool subscribed = true;
  StreamKind kind = StreamKind::spot;
  KlineInterval interval = KlineInterval::m1;
  std::deque<std::chrono::steady_clock::time_point> control_sent;  // within the last second
};

// "{s}@aggTrade", "{s}@kline_{iv}", "{s}@depth20@100ms" as the kind carries them.
std::vector<std::string> stream_names(StreamKind kind, std::string_view symbol, KlineInterval interval);

// Stream URLs below a base ("wss://host[:port]").
std::string spot_stream_url(std::string_view base, std::string_view symbol, KlineInterval interval);
std::string usdm_market_stream_url(std::string_view base, std::string_view symbol, KlineInterval interval);
std::string usdm_public_stream_url(std::string_view base, std::string_view symbol);

Result<MarketStream, Error> connect_stream(std::string_view url, std::string symbol, KlineInterval interval,
                                           StreamKind kind, const CancelCheck& cancel, const StreamConfig& config = {});

// The openers: check the symbol, build the URL and a cancel check that turns
// true once `current` no longer holds `request_id`, then connect.
using RequestIdCell = std::atomic<std::uint64_t>;
Result<MarketStream, Error> open_spot_stream(std::string_view symbol, KlineInterval interval,
                                             std::shared_ptr<const RequestIdCell> current, std::uint64_t request_id,
                                             const StreamConfig& config = {});
Result<MarketStream, Error> open_usdm_market_stream(std::string_view symbol, KlineInterval interval,
                                                    std::shared_ptr<const RequestIdCell> current,
                                                    std::uint64_t request_id, const StreamConfig& config = {});
Result<MarketStream, Error> open_usdm_public_stream(std::string_view symbol, KlineInterval interval,
                                                    std::shared_ptr<const RequestIdCell> current,
                                                    std::uint64_t request_id, const StreamConfig& config = {});

// Subscriptions. None of them reads from the socket.
Result<Unit, Error> send_control_request(MarketStream& stream, std::string_view method,
                                         const std::vector<std::string>& names);
Result<Unit, Error> unsubscribe_current(MarketStream& stream);
Result<Unit, Error> switch_subscription(MarketStream& stream, std::string_view symbol, KlineInterval interval);

}  // namespace binance_client
