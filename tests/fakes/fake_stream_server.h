// fakes: a WebSocket server on 127.0.0.1 (or another loopback address) that
// speaks the combined-stream wire protocol, plain (ws) or over TLS (wss).
// Each accepted connection runs the test's script on its own thread through
// a session: send text, binary, ping or close frames, raw bytes, read the
// client's control requests. The upgrade can also be answered wrongly (an
// HTTP 200, a bad Sec-WebSocket-Accept). Thread-safe; stop() (or the
// destructor) ends every connection and joins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "fakes/fake_http_server.h"

namespace corvane_zozi_lib::fakes {

class FakeStreamSession {
 public:
  virtual ~FakeStreamSession() = default;
  virtual const std::string& target() const = 0;  // the upgrade request's path and query
  virtual bool send_text(const std::string& text) = 0;
  virtual bool send_binary(const std::string& data) = 0;
  virtual bool ping(const std::string& payload) = 0;
  virtual bool close(const std::string& reason) = 0;
  // Bytes written as they are under the WebSocket framing (plain ws only):
  // hand-made or broken frames.
  virtual bool send_raw(const std::string& bytes) = 0;
  // Ends the TCP connection at once (a reset), with no closing handshake.
  virtual void drop() = 0;
  // The next text message from the client, or nothing after `limit` or when
  // the connection has gone.
  virtual std::optional<std::string> read_text(std::chrono::milliseconds limit) = 0;
  // Pongs received so far (read_text counts them as it reads).
  virtual std::size_t pongs() const = 0;
  // True once the server is stopping.
  virtual bool stopping() const = 0;
};

struct FakeStreamOptions {
  enum class Upgrade { accept, http_200, bad_accept };
  std::optional<TlsIdentity> tls;
  std::string bind_ip = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  Upgrade upgrade = Upgrade::accept;
};

class FakeStreamServer {
 public:
  using Script = std::function<void(FakeStreamSession&)>;
  static Result<std::unique_ptr<FakeStreamServer>, std::string> start(Script script, FakeStreamOptions options = {});
  ~FakeStreamServer();

  std::uint16_t port() const;
  // "ws://IP:PORT" or "wss://IP:PORT".
  std::string base_url() const;
  std::size_t connection_count() const;
  std::vector<std::string> targets() const;
  void stop();

  struct State;

 private:
  explicit FakeStreamServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A listener on `ip` whose accept queue is kept full, so further connection
// attempts are never answered (a blackholed address).
class BlackholePort {
 public:
  static Result<std::unique_ptr<BlackholePort>, std::string> open(const std::string& ip, std::uint16_t port = 0);
  ~BlackholePort();
  std::uint16_t port() const { return port_; }

 private:
  BlackholePort() = default;
  int listener_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace corvane_zozi_lib::fakes
