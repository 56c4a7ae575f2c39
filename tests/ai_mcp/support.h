// Test aids for the MCP bridge: a sink that records connection events, and a
// raw line client on the loopback connection that can take the bridge's side
// of the pairing handshake. Waits are bounded (generous,
// for a loaded machine) so a broken broker fails a test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai_mcp/broker/broker.h"
#include "ai_mcp/broker/line_reader.h"
#include "ai_mcp/broker/pairing.h"
#include "contracts/mcp_records.h"
#include "platform/loopback.h"
#include "platform/random.h"

namespace corvane_zozi_lib::ai_mcp::testing {

using namespace std::chrono_literals;
inline constexpr std::chrono::seconds kSafetyWait{60};

// Polls `condition` until it holds or kSafetyWait has passed; answers whether it held.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kSafetyWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";

struct Recorded {
  std::string connection_id;
  contracts::McpConnectionKind kind;
  std::uint64_t sequence;
  std::optional<std::string> message;
};

// Records events in a shared state, so broker threads that still emit after
// a test has moved on never touch freed memory.
class RecordingSink {
 public:
  McpEventSink sink() {
    return [state = state_](const contracts::McpConnectionEvent& event) {
      std::lock_guard lock(state->mutex);
      state->events.push_back({event.connection_id, event.kind, event.sequence, event.message});
      state->changed.notify_all();
      return state->accept;
    };
  }
  void refuse() {
    std::lock_guard lock(state_->mutex);
    state_->accept = false;
  }
  std::vector<Recorded> events() {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  // Waits until some recorded event satisfies `match`; returns it.
  std::optional<Recorded> wait_for(const std::function<bool(const Recorded&)>& match) {
    std::unique_lock lock(state_->mutex);
    std::optional<Recorded> found;
    state_->changed.wait_for(lock, kSafetyWait, [&] {
      for (const Recorded& r : state_->events) {
        if (match(r)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Recorded> wait_kind(const std::string& connection, contracts::McpConnectionKind kind,
                                    std::uint64_t sequence = 0) {
    return wait_for(
        [&](const Recorded& r) { return r.connection_id == connection && r.kind == kind && r.sequence == sequence; });
  }
  std::size_t count(contracts::McpConnectionKind kind) {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const Recorded& r : state_->events) n += r.kind == kind ? 1 : 0;
    return n;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Recorded> events;
    bool accept = true;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A raw client of the broker.
class LineClient {
 public:
  explicit LineClient(std::uint16_t port) {
    auto connected = platform::connect_loopback(port, 5s);
    EXPECT_TRUE(connected.ok());
    if (connected) stream_ = std::move(connected).value();
    reader_ = std::make_unique<BufferedReader>(*stream_);
  }
  bool send(std::string_view bytes) { return stream_->write_all(bytes, 5s).status == platform::IoStatus::ok; }
  bool send_line(std::string_view line) { return send(std::string(line) + "\n"); }
  // The next line; none at the end of the stream or on failure.
  std::optional<std::string> line(std::size_t limit = 64 * 1024 * 1024) {
    auto got = read_line_limited(*reader_, limit, nullptr, std::chrono::milliseconds(kSafetyWait));
    if (!got || !*got) return std::nullopt;
    return **got;
  }
  // True when the broker closes the connection (end of stream or reset).
  bool closed() {
    auto got = read_line_limited(*reader_, 64 * 1024 * 1024, nullptr, std::chrono::milliseconds(kSafetyWait));
    if (got) return !*got;
    return got.error() != LineError::timed_out;
  }
  void shutdown() { stream_->shutdown_both(); }

  // Sends a hello with a fresh nonce; the broker's answer.
  std::optional<std::string> hello() {
    auto nonce = fresh_pairing_nonce(platform::fill_random);
    EXPECT_TRUE(nonce.ok());
    nonce_ = nonce ? *nonce : std::string();
    if (!send_line(contracts::encode_pairing_hello(nonce_))) return std::nullopt;
    return line();
  }
  // What the proofs of this connection cover, once the broker's challenge is in.
  PairingTranscript transcript(const contracts::PairingChallenge& challenge) const {
    return {nonce_, challenge.nonce, stream_->local_port(), stream_->remote_port()};
  }
  // The bridge's whole side of the handshake: the broker's last pairing line
  // (the ready line or a refusal); none when the broker closed the
  // connection or did not prove `token`.
  std::optional<std::string> pair(std::string_view token = kToken) {
    auto answer = hello();
    if (!answer) return std::nullopt;
    auto challenge = contracts::decode_pairing_challenge(*answer);
    if (!challenge) return answer;
    if (!pairing_proof_matches(challenge->proof, token, PairingRole::broker, transcript(*challenge))) {
      return std::nullopt;
    }
    if (!send_line(
            contracts::encode_pairing_proof(pairing_proof(token, PairingRole::bridge, transcript(*challenge))))) {
      return std::nullopt;
    }
    return line();
  }

 private:
  std::shared_ptr<platform::LoopbackStream> stream_;
  std::unique_ptr<BufferedReader> reader_;
  std::string nonce_;
};

}  // namespace corvane_zozi_lib::ai_mcp::testing
