// fakes: OKX's public and business WebSocket endpoints on 127.0.0.1 (ws or
// wss) over FakeStreamServer. It records every text the client sends, in
// order, with the endpoint path; answers "ping" with "pong"; acknowledges
// each channel of a subscribe with a "subscribe" event and then pushes data
// for it (books5 depth, candle rows, trades-all rows) every few tens of
// milliseconds until the channel is unsubscribed. A behaviour makes it
// answer a subscribe with an error event (with or without "arg"), or close
// every connection at once. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "fakes/fake_stream_server.h"

namespace corvane_zozi_lib::fakes {

class FakeOkxWs {
 public:
  enum class Behaviour {
    stream,               // acknowledge and push
    error_without_arg,    // {"event":"error","code":"60018","msg":...,"id":<op id>}
    error_with_arg,       // the same with the channel's "arg"
    close_after_connect,  // close frame without a reason right after the upgrade
  };

  static Result<std::unique_ptr<FakeOkxWs>, std::string> start(std::optional<TlsIdentity> tls = std::nullopt);

  void set_behaviour(Behaviour behaviour) { behaviour_ = behaviour; }
  // Runs on a connection after its first subscribe was acknowledged, in
  // place of the pushes (it gets the endpoint path); the connection then
  // keeps answering pings and ops.
  using AfterSubscribe = std::function<void(FakeStreamSession&, const std::string& path)>;
  void set_after_subscribe(AfterSubscribe script);
  // "ws://127.0.0.1:PORT" (wss with TLS): the base the client appends paths to.
  std::string base_url() const { return server_->base_url(); }
  std::size_t connection_count() const { return server_->connection_count(); }

  struct Received {
    std::string path;  // "/ws/v5/public" or "/ws/v5/business"
    std::string text;
  };
  std::vector<Received> received() const;
  // The texts received on one path, in order, without "ping".
  std::vector<std::string> ops(const std::string& path) const;

 private:
  FakeOkxWs() = default;
  void serve(FakeStreamSession& session);
  void record(const std::string& path, const std::string& text);

  std::atomic<Behaviour> behaviour_{Behaviour::stream};
  AfterSubscribe after_subscribe_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  std::unique_ptr<FakeStreamServer> server_;
};

}  // namespace corvane_zozi_lib::fakes
