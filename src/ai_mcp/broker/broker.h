// ai_mcp/broker: the loopback broker that admits outside MCP clients (the
// program's --mcp-stdio bridge) and relays their JSON-RPC lines to the user
// interface as connection events, and the interface's replies back. It knows
// no MCP method: it remembers each line's JSON-RPC id so that a reply can be
// checked against the request it answers, and writes the one notification
// the interface asks for (tools/list_changed). A line its own reader refuses
// or too long to hold (skipped to its end, never kept whole), and a line over
// the rate or outstanding limit, is answered here with a
// JSON-RPC error carrying the line's id when one can be read; it never
// reaches the interface, and the connection stays open.
//
// Admission: a connection whose peer socket belongs to another user (where
// the system can tell, platform/loopback.h) is closed at accept without a
// word. Otherwise it is refused with the session-limit line while kMaxPeers
// connections are paired; else it is admitted to pair (pairing.h), evicting
// one connection still pairing when kMaxUnpaired already are: the one that
// has kept the broker waiting longest, counted from its admission or from its
// hello once that came. So idle sockets can never keep a paired client or a
// fresh pairing out, and a pairing under way is ended only by kMaxUnpaired
// newcomers after its last step. A client
// that proves itself while kMaxPeers are paired gets the session-limit line
// in place of the ready line.
//
// Threads: one accept thread per broker (owned by the broker) and one thread
// per admitted connection (at most kMaxPeers paired and kMaxUnpaired
// pairing, plus evicted ones winding down; joined by the accept thread).
// The sink is called from the connection threads, one connection's events
// in order.
// Locks: the peers lock, and per connection the writer and pending locks; no
// lock is held while another is taken. Every operation here may be called
// from any thread.
//
// Lifetime: a broker runs from start_server until stop (or until its
// listener fails for good); it is never restarted. Stopping returns at once;
// connections wind down afterwards, each paired one still emitting "closed".
// Destroying the broker stops it and waits until all its threads have ended
// (the pairing's OpenSSL calls leave per-thread state that is freed only
// when a thread ends), so the last reference must not be dropped inside the
// sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/result.h"
#include "ai_mcp/broker/protocol.h"
#include "contracts/mcp_records.h"
#include "platform/loopback.h"

namespace corvane_zozi_lib::ai_mcp {

class BufferedReader;
class TopLevelIdScanner;

// Where connection events go; true when the user interface accepted the
// event. Called from several threads at once.
using McpEventSink = std::function<bool(const contracts::McpConnectionEvent&)>;

namespace broker {

// The JSON-RPC id a line is remembered by: null, an integer or a string.
using RememberedId = std::variant<std::monostate, std::int64_t, std::string>;

// The remembered id of a client line: a string id of 1 to 128 UTF-16 units,
// an integral number of magnitude at most 2^53 - 1 (1.0 is 1, -0 is 0), and
// null for everything else (no JSON object, no id, other types).
RememberedId remembered_id(std::string_view line);

// What the broker knows of a client line: whether its reader takes the
// line, whether it carries an id member, and the id it is remembered by.
// For a line the reader refuses (nested deeper than 128, a lone surrogate,
// invalid UTF-8) the one top-level "id" member is still looked for, so that
// the refusal can carry it.
struct LineId {
  RememberedId id;
  bool readable = true;
  bool has_id = false;
};
LineId identify_line(std::string_view line);

// A JSON-RPC error reply the broker writes itself.
std::string refusal_line(const RememberedId& id, int code, std::string_view message);

// The answer to a line longer than kClientLineLimit, whose bytes `scanner`
// saw while the reader skipped it: a parse error with the line's id when its
// one top-level id member could be read, else null. The stdio bridge gives
// the same answer to a standard-input line over that limit.
std::string overlong_line_refusal(const TopLevelIdScanner& scanner);

enum class StartFailure { bad_token, listen, randomness, thread };
enum class FinishFailure { stopped, no_connection, not_pending, rejected, write_failed };
enum class NotifyFailure { stopped, no_connection, not_paired, write_failed };

class Broker;

// One admitted connection.
class Peer {
 public:
  explicit Peer(std::shared_ptr<platform::LoopbackStream> stream) : stream_(std::move(stream)) {}

  // Writes `line` and LF under the writer lock. A failed or partial write
  // shuts the connection down: a client must never see half a line followed
  // by the next one.
  bool write_line(std::string_view line);
  void shutdown() { stream_->shutdown_both(); }

  std::atomic<bool> paired{false};
  std::atomic<bool> notifying{false};

 private:
  friend class Broker;
  friend Result<Unit, FinishFailure> finish(Broker&, std::string_view, std::uint64_t,
                                            const std::optional<std::string>&);
  std::shared_ptr<platform::LoopbackStream> stream_;
  bool holds_paired_slot_ = false;  // guarded by the broker's peers lock
  // While pairing: when it was admitted, or when its hello came; guarded by
  // the broker's peers lock.
  std::chrono::steady_clock::time_point waiting_since_;
  std::mutex writer_;
  struct PendingLine {
    RememberedId id;
    std::size_t bytes;
  };
  std::mutex pending_lock_;
  std::map<std::uint64_t, PendingLine> pending_;
  std::size_t pending_bytes_ = 0;  // the sum of pending_'s bytes
};

// Binds 127.0.0.1 on a port the system chooses and starts the accept thread
// "cv-mcp-accept". `token` must be 64 hex digits; it is kept exactly as given.
// `client_line_limit` is the longest line a client may send after pairing
// (a seam for tests, which keep overlong lines cheap with a smaller one).
Result<std::shared_ptr<Broker>, StartFailure> start_server(McpEventSink sink, std::string token,
                                                           std::size_t client_line_limit = kClientLineLimit);

// Sets the stop flag and shuts every admitted connection down; returns at once.
void stop(Broker& broker);

// Shuts one connection down; an id that names no connection does nothing.
void disconnect(Broker& broker, std::string_view connection_id);

// Completes the line `sequence` of a connection: without a response only the
// pending entry is released; with one, the response is checked (at most
// kReplyLimit bytes, no CR or LF, a JSON-RPC 2.0 response object whose id
// equals the line's remembered id in type and value, no "method", exactly
// one of "result" and "error") and written. The entry is used up either way.
Result<Unit, FinishFailure> finish(Broker& broker, std::string_view connection_id, std::uint64_t sequence,
                                   const std::optional<std::string>& response);

// Reserves the connection's one in-flight notification: the peer to write
// to, or null when a notification is already in flight.
Result<std::shared_ptr<Peer>, NotifyFailure> reserve_notification(Broker& broker, std::string_view connection_id);

// Writes the tools/list_changed notification to a reserved peer and releases
// the reservation. A failed write shuts the connection down.
Result<Unit, NotifyFailure> notify_tools_changed(Peer& peer);

contracts::McpRuntimeInfo runtime_info(const Broker& broker, std::string executable, std::string runtime_file);

class Broker {
 public:
  const std::string& server_id() const { return server_id_; }
  const std::string& token() const { return token_; }
  std::uint16_t port() const { return port_; }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Connections admitted and not yet ended (paired, pairing or evicted).
  std::size_t connection_count() const;
  // Connections paired now.
  std::size_t paired_count() const;

  struct Private {};
  Broker(Private, McpEventSink sink, std::string token, std::string server_id, std::uint16_t port,
         std::size_t client_line_limit);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  // The accept thread has ended, and every connection thread with it.
  bool ended() const { return ended_.load(std::memory_order_acquire); }

 private:
  friend Result<std::shared_ptr<Broker>, StartFailure> start_server(McpEventSink, std::string, std::size_t);
  friend void stop(Broker&);
  friend void disconnect(Broker&, std::string_view);
  friend Result<Unit, FinishFailure> finish(Broker&, std::string_view, std::uint64_t,
                                            const std::optional<std::string>&);
  friend Result<std::shared_ptr<Peer>, NotifyFailure> reserve_notification(Broker&, std::string_view);

  struct PeerThreads;
  void accept_loop(std::unique_ptr<platform::LoopbackListener> listener);
  void admit(std::shared_ptr<platform::LoopbackStream> stream, PeerThreads& threads);
  void peer_thread(const std::string& connection_id, const std::shared_ptr<Peer>& peer);
  void serve(const std::string& connection_id, Peer& peer);
  bool pair(const std::string& connection_id, Peer& peer, BufferedReader& reader);
  enum class Promotion { paired, evicted, full };
  Promotion promote(const std::string& connection_id, Peer& peer);
  bool emit(const std::string& connection_id, contracts::McpConnectionKind kind, std::uint64_t sequence,
            std::optional<std::string> message);
  std::shared_ptr<Peer> find(std::string_view connection_id) const;

  const McpEventSink sink_;
  const std::string token_;
  const std::string server_id_;
  const std::uint16_t port_;
  const std::size_t client_line_limit_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> next_connection_id_{1};
  mutable std::mutex peers_lock_;
  std::map<std::string, std::shared_ptr<Peer>, std::less<>> peers_;
  std::deque<std::string> pairing_;  // connections still pairing, oldest first
  std::size_t paired_slots_ = 0;     // connections paired or being told so
  std::atomic<bool> ended_{false};
  std::thread accept_thread_;  // set once by start_server
};

}  // namespace broker
}  // namespace corvane_zozi_lib::ai_mcp
