// net: the shared WebSocket/TLS client (Boost.Beast over Asio, OpenSSL).
// A connection is made in steps that the caller sequences and reports in its
// own words: TCP attempts over resolved addresses, then the TLS and WebSocket
// handshakes. Until the handshakes end, every wait is cut into slices of at
// most 100 ms between which the caller's cancel check and deadline are
// consulted. TLS sends SNI for host names and verifies the peer's name (or IP
// address) against an explicit trust store: the built-in root table, or the
// PEM roots the caller names; the system store and SSL_CERT_FILE are never
// read.
//
// After the handshake, reads and writes wait at most their slice (200 ms by
// default). A read whose slice ends leaves its asynchronous read pending on
// the connection, so the next read continues it and no data is lost; pings
// are answered with pongs as the connection reads. Incoming messages and
// frames are limited to 256 KiB.
//
// Thread-safety: a connection is used by one thread at a time (it may move
// between threads between calls). Beast and OpenSSL stay inside websocket.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane_zozi_lib::net {

using SteadyTime = std::chrono::steady_clock::time_point;
// True when the work must stop; called often from the connecting thread.
using StopCheck = std::function<bool()>;

inline constexpr std::size_t kWebSocketMessageLimit = 256 * 1024;
inline constexpr std::chrono::milliseconds kHandshakeSlice{100};
inline constexpr std::chrono::milliseconds kStreamSlice{200};

struct SocketAddress {
  std::string ip;  // IPv4 dotted decimal or IPv6 text
  std::uint16_t port = 0;

  bool operator==(const SocketAddress&) const = default;
};

// Trust for TLS: the built-in roots, or only the PEM certificates of a file.
struct TrustAnchors {
  std::optional<std::string> pem_file;
};

struct TcpConnectFailure {
  // configure: connected, but no-delay could not be set (the socket is closed).
  enum class Kind { cancelled, deadline, failed, configure } kind = Kind::failed;
  std::uint32_t attempts = 0;  // connect calls made
  std::string last_error;      // of the last address that failed at once (or the option error); empty when none
};

struct HandshakeFailure {
  enum class Kind {
    cancelled,  // the stop check turned true
    deadline,   // the deadline passed
    failed,     // TLS or WebSocket error (text)
    status,     // the server answered the upgrade with another HTTP status
  } kind = Kind::failed;
  std::string text;
  int status = 0;
};

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

struct ReadOutcome {
  enum class Kind {
    message,  // `message` holds it
    idle,     // the slice passed without a message; the read stays pending
    closed,   // a close frame: `text` is its reason (may be empty)
    error,    // transport or protocol failure: `text` describes it
  } kind = Kind::idle;
  WebSocketMessage message;
  std::string text;
};

class WebSocketConnection {
 public:
  // Connects a TCP socket to the first address that accepts, trying at most
  // `max_addresses` in order. Each attempt waits min(time left, `slice`); an
  // attempt that times out is repeated on the same address, one that fails
  // at once moves on to the next. No-delay is set on the socket.
  static Result<std::unique_ptr<WebSocketConnection>, TcpConnectFailure> connect_tcp(
      const std::vector<SocketAddress>& addresses, SteadyTime deadline, const StopCheck& stop,
      std::size_t max_addresses = 8, std::chrono::milliseconds slice = kHandshakeSlice);

  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  struct Handshake {
    bool tls = false;
    std::string host;         // server name for SNI and verification; the Host header's host
    std::string host_header;  // as sent ("host" or "host:port")
    std::string target;       // path and query
    TrustAnchors trust;
  };
  // TLS (when asked) and the WebSocket upgrade, bounded by the deadline and
  // the stop check, waiting in slices of at most 100 ms.
  Result<Unit, HandshakeFailure> handshake(const Handshake& request, SteadyTime deadline, const StopCheck& stop);

  // Reads one data message, waiting at most `slice`.
  ReadOutcome read(std::chrono::milliseconds slice = kStreamSlice);
  // Sends one text message, waiting at most `slice`; an error text on failure
  // (the connection should then be dropped).
  Result<Unit, std::string> write_text(std::string_view text, std::chrono::milliseconds slice = kStreamSlice);

  // Count of pings the peer sent and this side answered.
  std::uint64_t pings_answered() const;

  // Ends a read that is waiting in its slice: it returns idle at once (the
  // pending read stays pending). The one call that any thread may make while
  // another uses the connection; the caller must keep the connection alive
  // for the duration of the call.
  void wake();

  struct Impl;

 private:
  explicit WebSocketConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane_zozi_lib::net
