/*
 * Serves JSON-RPC lines over loopback connections, with one accept thread and one thread per
 * connection. A connection is admitted, proves itself in the pairing exchange, takes a paired slot
 * and then has its lines read in a loop. A line given to the sink stays pending under its sequence
 * number until finish removes it and, if there is a response, writes that back. peers_lock_ guards
 * the connection tables and slot count; each peer has separate locks for pending lines and for
 * writing. Shutdown runs from stop, which ends the streams, to the accept thread, which joins the
 * peer threads.
 */
#include "ai_mcp/broker/broker.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ai_mcp/broker/id_scanner.h"
#include "ai_mcp/broker/line_reader.h"
#include "ai_mcp/broker/pairing.h"
#include "ai_mcp/broker/protocol.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/random.h"
#include "platform/threads.h"

namespace corvane_zozi_lib::ai_mcp::broker {

namespace {

using contracts::McpConnectionKind;
using Clock = std::chrono::steady_clock;

constexpr double kMaxSafeInteger = 9007199254740991.0;  // 2^53 - 1

// UTF-16 code units of valid UTF-8 text: one per character, two for a
// character outside the Basic Multilingual Plane (a four-byte sequence).
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    // Continuation bytes (10xxxxxx) add nothing. C3 A9 counts 1; F0 9F 98 80 counts 2, once here
    // and once for its lead byte below.
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

// The types must agree: the string "1" does not answer the integer 1. A negative `want` is ruled
// out before the unsigned comparison, because -1 converted to 64 unsigned bits would equal
// 18446744073709551615.
bool id_matches(const json::Value& id, const RememberedId& remembered) {
  return std::visit(
      [&id](const auto& want) -> bool {
        using T = std::decay_t<decltype(want)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return id.is_null();
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // An integer id must come back written as an integer.
          if (id.type() == json::Type::unsigned_integer) return want >= 0 && id.as_u64() == std::uint64_t(want);
          if (id.type() == json::Type::signed_integer) return id.as_i64() == want;
          return false;
        } else {
          return id.is_string() && id.as_string() == want;
        }
      },
      remembered);
}

bool response_acceptable(std::string_view response, const RememberedId& remembered) {
  if (response.size() > kReplyLimit) return false;
  // JSON allows line breaks between tokens, so the parser would accept a reply spread over several
  // lines; written out, it would reach the client as several broken ones.
  if (response.find_first_of("\r\n") != std::string_view::npos) return false;
  auto value = json::read(response);
  if (!value || !value->is_object()) return false;
  const json::Value* version = value->find("jsonrpc");
  if (!version || !version->is_string() || version->as_string() != "2.0") return false;
  const json::Value* id = value->find("id");
  if (!id || !id_matches(*id, remembered)) return false;
  if (value->find("method")) return false;
  // Exactly one of the two must be there; both or neither is refused. Presence is what counts, so
  // a result of null is a result.
  return (value->find("result") != nullptr) != (value->find("error") != nullptr);
}

// Ids outside the accepted forms are remembered as null, and a reply then has to carry a null id.
// A whole number written as 5.0 is remembered as the integer 5, while 1.5 becomes null.
RememberedId remembered_from_value(const json::Value& id) {
  if (id.is_string()) {
    const std::size_t units = utf16_units(id.as_string());
    if (units < 1 || units > kMaxStringIdUnits) return std::monostate{};
    return id.as_string();
  }
  if (id.is_number()) {
    const double v = id.as_f64();
    // The bound keeps the cast below exact and in range. 9007199254740993 is rounded to
    // 9007199254740992 as a double, which is over the bound, so it becomes null instead of a
    // neighbouring id.
    if (!std::isfinite(v) || std::trunc(v) != v || std::fabs(v) > kMaxSafeInteger) return std::monostate{};
    return static_cast<std::int64_t>(v) + 0;  // -0 becomes 0
  }
  return std::monostate{};
}

json::Value id_value(const RememberedId& id) {
  return std::visit(
      [](const auto& value) -> json::Value {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return json::Value(nullptr);
        } else {
          return json::Value(value);
        }
      },
      id);
}

// The remembered id of the id member a scanner found; null without one.
RememberedId scanned_id(const TopLevelIdScanner& scanner) {
  auto text = scanner.id_text();
  if (!text) return std::monostate{};
  auto id = json::read(*text);
  return id ? remembered_from_value(*id) : std::monostate{};
}

}  // namespace

LineId identify_line(std::string_view line) {
  auto value = json::read(line);
  // A line that does not parse can still show its id to the scanner, so the refusal can name the
  // call it answers.
  if (!value) {
    TopLevelIdScanner scanner;
    scanner.feed(line);
    return {scanned_id(scanner), false, scanner.id_text().has_value()};
  }
  // Valid JSON that is not an object, such as an array, counts as readable without an id: it goes
  // on to the sink, and is dropped silently when over a limit.
  if (!value->is_object()) return {std::monostate{}, true, false};
  const json::Value* id = value->find("id");
  if (!id) return {std::monostate{}, true, false};
  // An id member that is null or of an unusable form still counts as an id, so such a line is
  // answered, with a null id, when it is refused.
  return {remembered_from_value(*id), true, true};
}

RememberedId remembered_id(std::string_view line) { return identify_line(line).id; }

// The overlong line itself is not held anywhere, so its id can come only from what the scanner
// kept while the bytes were read past.
std::string overlong_line_refusal(const TopLevelIdScanner& scanner) {
  return refusal_line(scanned_id(scanner), kParseErrorCode, kOversizedLineMessage);
}

// Returns the text without a line feed; Peer::write_line adds it.
std::string refusal_line(const RememberedId& id, int code, std::string_view message) {
  json::Object error;
  error.emplace_back("code", json::Value(code));
  error.emplace_back("message", json::Value(message));
  json::Object reply;
  reply.emplace_back("jsonrpc", json::Value("2.0"));
  reply.emplace_back("id", id_value(id));
  reply.emplace_back("error", json::Value(std::move(error)));
  return json::write(json::Value(std::move(reply)));
}

bool Peer::write_line(std::string_view line) {
  std::string framed;
  framed.reserve(line.size() + 1);
  framed.append(line);
  framed.push_back('\n');
  // The connection's own thread, finish and notify_tools_changed may all write to one peer, so
  // each line goes out whole under this lock. The framing is done before it is taken.
  std::lock_guard lock(writer_);
  const platform::IoResult written = stream_->write_all(framed, kWriteStall);
  if (written.status == platform::IoStatus::ok) return true;
  // Part of the line may have gone out: nothing written after it could be
  // framed correctly any more.
  stream_->shutdown_both();
  return false;
}

// Threads of the connections, joined by the accept thread.
struct Broker::PeerThreads {
  struct Entry {
    std::thread thread;
    // Shared with the thread, which sets it as its last step. It tells the accept thread which
    // joins will not hold it up.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Entry> entries;

  void join_finished() {
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        it->thread.join();
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Waits for every thread, so the streams have to be shut down first or a peer still reading
  // would keep it here.
  void join_all() {
    for (Entry& entry : entries) entry.thread.join();
    entries.clear();
  }
};

Broker::Broker(Private, McpEventSink sink, std::string token, std::string server_id, std::uint16_t port,
               std::size_t client_line_limit)
    : sink_(std::move(sink)),
      token_(std::move(token)),
      server_id_(std::move(server_id)),
      port_(port),
      client_line_limit_(client_line_limit) {}

// The last reference must not be dropped on the accept thread or a peer thread: the accept thread
// joins the peers and this joins the accept thread, so the join would wait for itself. The thread
// is not joinable when start_server could not create it.
Broker::~Broker() {
  stop(*this);
  if (accept_thread_.joinable()) accept_thread_.join();
}

std::size_t Broker::connection_count() const {
  std::lock_guard lock(peers_lock_);
  return peers_.size();
}

std::size_t Broker::paired_count() const {
  std::lock_guard lock(peers_lock_);
  // Counts from promotion, so it includes a peer whose ready line is still being written, while
  // connection_count also includes those still pairing.
  return paired_slots_;
}

// The shared pointer keeps the peer usable after the lock is released, even if its thread removes
// it from the table meanwhile.
std::shared_ptr<Peer> Broker::find(std::string_view connection_id) const {
  std::lock_guard lock(peers_lock_);
  auto it = peers_.find(connection_id);
  return it == peers_.end() ? nullptr : it->second;
}

// Called with neither peers_lock_ nor a pending lock held, so the sink may call finish or
// disconnect from inside the event.
bool Broker::emit(const std::string& connection_id, McpConnectionKind kind, std::uint64_t sequence,
                  std::optional<std::string> message) {
  contracts::McpConnectionEvent event{server_id_, connection_id, kind, sequence, std::move(message)};
  return sink_(event);
}

Result<std::shared_ptr<Broker>, StartFailure> start_server(McpEventSink sink, std::string token,
                                                           std::size_t client_line_limit) {
  if (!is_pairing_token(token)) return make_err(StartFailure::bad_token);
  auto listener = platform::LoopbackListener::open();
  if (!listener) return make_err(StartFailure::listen);
  auto server_id = random_hex(platform::fill_random, 16);
  if (!server_id) return make_err(StartFailure::randomness);
  // Read before the listener is moved into the accept thread.
  const std::uint16_t port = (*listener)->port();
  auto broker = std::make_shared<Broker>(Broker::Private{}, std::move(sink), std::move(token),
                                         std::move(server_id).value(), port, client_line_limit);
  try {
    // The broker joins the thread before it goes, so the thread may use it.
    broker->accept_thread_ = std::thread(
        [self = broker.get(), owned = std::move(listener).value()]() mutable { self->accept_loop(std::move(owned)); });
  } catch (const std::system_error&) {
    return make_err(StartFailure::thread);
  }
  return broker;
}

void Broker::accept_loop(std::unique_ptr<platform::LoopbackListener> listener) {
  platform::name_current_thread("cv-mcp-accept");
  PeerThreads threads;
  // `continue` inside the switch goes to the next turn here, where finished threads are joined
  // first so that their entries do not pile up.
  while (!stopped()) {
    threads.join_finished();
    platform::LoopbackListener::Accepted accepted = listener->accept();
    switch (accepted.status) {
      case platform::LoopbackListener::AcceptStatus::none_waiting:
      case platform::LoopbackListener::AcceptStatus::transient:
        // A failure of one connection (or a passing shortage of descriptors)
        // says nothing about the listener: try again at the next turn.
        std::this_thread::sleep_for(kAcceptPoll);
        continue;
      case platform::LoopbackListener::AcceptStatus::failed:
        break;
      case platform::LoopbackListener::AcceptStatus::accepted:
        // A client from elsewhere, or of another user, is closed (by dropping
        // it) without a word, before it counts.
        if (accepted.from_loopback &&
            accepted.stream->peer_owner() != platform::LoopbackStream::PeerOwner::other_user) {
          admit(std::move(accepted.stream), threads);
        }
        continue;
    }
    // Reached only from `failed`, whose own break leaves just the switch.
    break;
  }
  listener.reset();
  // After a listener failure nobody has called stop yet; without it, join_all would wait for peers
  // that are still being served.
  stop(*this);
  threads.join_all();
  ended_.store(true, std::memory_order_release);
}

void Broker::admit(std::shared_ptr<platform::LoopbackStream> stream, PeerThreads& threads) {
  std::shared_ptr<Peer> peer;
  std::string connection_id;
  {
    std::unique_lock lock(peers_lock_);
    // Checked under the lock because stop sets the flag first and then walks the table under the
    // same lock. Either the flag is seen here, or stop finds the new peer and shuts it down.
    if (stopped()) return;
    if (paired_slots_ >= kMaxPeers) {
      // The lock is dropped before the write, which may take up to kWriteStall and would hold up
      // every other user of the table.
      lock.unlock();
      std::string refusal(kSessionLimitLine);
      refusal.push_back('\n');
      stream->write_all(refusal, kWriteStall);
      stream->shutdown_both();
      return;
    }
    if (pairing_.size() >= kMaxUnpaired) {
      // The pairing connection that has kept the broker waiting longest ends
      // (its thread sees the end of its stream and cleans up): waiting since
      // it was admitted, or since its hello once that came. Newcomers, idle
      // or not, then never push out a pairing that has moved since they came.
      const auto waiting_since = [this](const std::string& id) {
        auto peer = peers_.find(id);
        return peer == peers_.end() ? Clock::time_point::min() : peer->second->waiting_since_;
      };
      auto victim = std::min_element(pairing_.begin(), pairing_.end(), [&](const std::string& a, const std::string& b) {
        return waiting_since(a) < waiting_since(b);
      });
      if (auto peer = peers_.find(*victim); peer != peers_.end()) peer->second->shutdown();
      // Losing its place here is what makes promote answer `evicted` if the connection's proof
      // still arrives. It stays in `peers_` until its own thread removes it.
      pairing_.erase(victim);
    }
    // Taken from a counter, so the id of a closed connection does not pass to a later one while
    // the broker lives.
    connection_id = std::to_string(next_connection_id_.fetch_add(1));
    peer = std::make_shared<Peer>(std::move(stream));
    peer->waiting_since_ = Clock::now();
    peers_.emplace(connection_id, peer);
    pairing_.push_back(connection_id);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // Joined by this accept thread, which the broker joins before it goes.
    std::thread thread([this, connection_id, peer, done] {
      peer_thread(connection_id, peer);
      done->store(true, std::memory_order_release);
    });
    threads.entries.push_back({std::move(thread), std::move(done)});
  } catch (const std::system_error&) {
    // No thread will run the cleanup in peer_thread for this connection, so its registration is
    // undone here.
    std::lock_guard lock(peers_lock_);
    peers_.erase(connection_id);
    std::erase(pairing_, connection_id);
    peer->shutdown();
  }
}

void Broker::peer_thread(const std::string& connection_id, const std::shared_ptr<Peer>& peer) {
  platform::name_current_thread("cv-mcp-peer");
  serve(connection_id, *peer);
  peer->shutdown();
  {
    std::lock_guard lock(peers_lock_);
    peers_.erase(connection_id);
    // Finds nothing when the connection was promoted or evicted, as its id has already left the
    // list.
    std::erase(pairing_, connection_id);
    // Follows the peer's own flag, not the outcome of pairing, so a connection that got its slot
    // but failed to send the ready line gives it back as well.
    if (peer->holds_paired_slot_) --paired_slots_;
  }
  // Sent exactly when the `paired` flag was set, which happens just before the opened event, so a
  // sink that refused the opening still hears of the close.
  if (peer->paired.load(std::memory_order_acquire)) emit(connection_id, McpConnectionKind::closed, 0, std::nullopt);
}

bool Broker::pair(const std::string& connection_id, Peer& peer, BufferedReader& reader) {
  // One deadline covers both lines the client sends: a hello that takes three seconds leaves the
  // proof three seconds less.
  const auto deadline = Clock::now() + kPairingDeadline;
  const auto next_line = [&]() -> std::optional<std::string> {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    auto line = read_line_limited(reader, kPairingLineLimit, &stopped_, left);
    if (!line || !*line) return std::nullopt;
    return std::move(**line);
  };

  auto hello_line = next_line();
  if (!hello_line) return false;
  auto hello = contracts::decode_pairing_hello(*hello_line);
  if (!hello || hello->version != contracts::kPairingVersion || !is_pairing_nonce(hello->nonce)) return false;
  {
    std::lock_guard lock(peers_lock_);
    // The hello restarts the wait that admit compares when it looks for a connection to push out.
    // Under the lock because admit reads it from the accept thread.
    peer.waiting_since_ = Clock::now();
  }
  auto nonce = fresh_pairing_nonce(platform::fill_random);
  if (!nonce) return false;
  // Both proofs are computed over this one transcript of the two nonces and the connection's
  // ports, and differ in the role they name.
  const PairingTranscript transcript{hello->nonce, *nonce, peer.stream_->remote_port(), port_};
  const std::string challenge =
      contracts::encode_pairing_challenge(*nonce, pairing_proof(token_, PairingRole::broker, transcript));
  if (!peer.write_line(challenge)) return false;

  auto proof_line = next_line();
  if (!proof_line) return false;
  auto proof = contracts::decode_pairing_proof(*proof_line);
  if (!proof || !pairing_proof_matches(proof->proof, token_, PairingRole::bridge, transcript)) return false;
  // The slot is taken before the ready line goes out, so a client is not told it is ready and then
  // refused for lack of room.
  switch (promote(connection_id, peer)) {
    case Promotion::paired:
      return peer.write_line(kReadyLine);
    case Promotion::full:
      peer.write_line(kSessionLimitLine);
      return false;
    case Promotion::evicted:
      return false;
  }
  return false;
}

Broker::Promotion Broker::promote(const std::string& connection_id, Peer& peer) {
  std::lock_guard lock(peers_lock_);
  auto it = std::find(pairing_.begin(), pairing_.end(), connection_id);
  if (it == pairing_.end()) return Promotion::evicted;
  pairing_.erase(it);
  // Tested again though admit has tested it, because slots can fill while a client pairs. Test and
  // increment share one lock: with one slot left and two proofs arriving together, the first gets
  // it and the second is told `full`.
  if (paired_slots_ >= kMaxPeers) return Promotion::full;
  ++paired_slots_;
  peer.holds_paired_slot_ = true;
  return Promotion::paired;
}

void Broker::serve(const std::string& connection_id, Peer& peer) {
  // One reader serves both pairing and the loop, as it may already have buffered bytes that follow
  // the proof line; a second reader would lose them.
  BufferedReader reader(*peer.stream_);
  const bool paired = pair(connection_id, peer, reader);
  release_pairing_thread_state();
  if (!paired) return;
  // Set before the opened event, so a notification reserved as soon as the sink hears of the
  // connection is not turned away as unpaired.
  peer.paired.store(true, std::memory_order_release);
  if (!emit(connection_id, McpConnectionKind::opened, 0, std::nullopt)) return;

  auto window_start = Clock::now();
  std::size_t window_count = 0;
  std::uint64_t sequence = 0;
  TopLevelIdScanner overlong;
  const OverlongSink overlong_sink = [&overlong](std::string_view bytes) { overlong.feed(bytes); };
  for (;;) {
    // Emptied for each line, or the id of an earlier overlong line could end up in a later
    // refusal.
    overlong = {};
    auto line =
        read_line_limited(reader, client_line_limit_, &stopped_, std::nullopt, LineText::any_bytes, overlong_sink);
    // The end of the stream or a failure ends the connection; a line too
    // long to hold is answered below.
    if (line ? !*line : line.error() != LineError::too_long) return;
    const auto now = Clock::now();
    bool over_rate = false;
    if (now - window_start >= kRateWindow) {
      window_start = now;
      // The window is fixed, not sliding: it begins with the first line after the old one has run
      // out, and that line counts as 1. kRateLines lines pass and the next is over. Overlong and
      // unreadable lines count too.
      window_count = 1;
    } else if (++window_count > kRateLines) {
      over_rate = true;
    }
    // A line the broker refuses is answered here and never reaches the
    // interface; the connection, and every call in flight on it, stays.
    // A notification over a limit is dropped: there is nobody to answer.
    if (!line) {
      // Answered whatever the rate, and with a null id if none was found; only the limit refusals
      // further down depend on has_id.
      if (!peer.write_line(overlong_line_refusal(overlong))) return;
      continue;
    }
    const LineId line_id = identify_line(**line);
    if (!line_id.readable) {
      if (!peer.write_line(refusal_line(line_id.id, kParseErrorCode, kParseErrorMessage))) return;
      continue;
    }
    bool admitted = false;
    if (!over_rate) {
      std::lock_guard lock(peer.pending_lock_);
      const std::size_t bytes = (*line)->size();
      if (peer.pending_.size() < kMaxPending && peer.pending_bytes_ + bytes <= kMaxPendingBytes) {
        // Entered before the emit below, because finish may be called for this number as soon as
        // the sink has it. Lines without an id take a place too and need a finish without a
        // response to free it. Only admitted lines advance the sequence, so it runs 1, 2, 3
        // without gaps.
        peer.pending_.emplace(++sequence, Peer::PendingLine{line_id.id, bytes});
        peer.pending_bytes_ += bytes;
        admitted = true;
      }
    }
    if (!admitted) {
      const std::string_view message = over_rate ? kRateLimitedMessage : kTooManyPendingMessage;
      if (line_id.has_id && !peer.write_line(refusal_line(line_id.id, kLimitErrorCode, message))) return;
      continue;
    }
    if (!emit(connection_id, McpConnectionKind::message, sequence, std::move(**line))) return;
  }
}

// Returns without waiting for any thread, so it may be called from the sink. The flag is set
// before the lock is taken; admit relies on that order.
void stop(Broker& broker) {
  broker.stopped_.store(true, std::memory_order_release);
  std::lock_guard lock(broker.peers_lock_);
  for (auto& [id, peer] : broker.peers_) peer->shutdown();
}

// An unknown id is ignored. The peer leaves the table, and its closed event is sent, only when its
// own thread has wound up.
void disconnect(Broker& broker, std::string_view connection_id) {
  std::lock_guard lock(broker.peers_lock_);
  auto it = broker.peers_.find(connection_id);
  if (it != broker.peers_.end()) it->second->shutdown();
}

Result<Unit, FinishFailure> finish(Broker& broker, std::string_view connection_id, std::uint64_t sequence,
                                   const std::optional<std::string>& response) {
  if (broker.stopped()) return make_err(FinishFailure::stopped);
  std::shared_ptr<Peer> peer = broker.find(connection_id);
  if (!peer) return make_err(FinishFailure::no_connection);
  RememberedId remembered;
  {
    std::lock_guard lock(peer->pending_lock_);
    auto it = peer->pending_.find(sequence);
    if (it == peer->pending_.end()) return make_err(FinishFailure::not_pending);
    // The entry is used up before the response is looked at, so a rejected or failed response
    // cannot be tried again: a second call gets `not_pending`. Its bytes are returned in the same
    // step, which makes room for new lines.
    remembered = std::move(it->second.id);
    peer->pending_bytes_ -= it->second.bytes;
    peer->pending_.erase(it);
  }
  // Ends a line that gets no reply, such as a notification, and just frees its place.
  if (!response) return Unit{};
  if (!response_acceptable(*response, remembered)) return make_err(FinishFailure::rejected);
  // Written after the pending lock is released, so a client slow to read does not block the
  // admission of its own next lines on that lock.
  if (!peer->write_line(*response)) return make_err(FinishFailure::write_failed);
  return Unit{};
}

Result<std::shared_ptr<Peer>, NotifyFailure> reserve_notification(Broker& broker, std::string_view connection_id) {
  if (broker.stopped()) return make_err(NotifyFailure::stopped);
  std::shared_ptr<Peer> peer = broker.find(connection_id);
  if (!peer) return make_err(NotifyFailure::no_connection);
  if (!peer->paired.load(std::memory_order_acquire)) return make_err(NotifyFailure::not_paired);
  bool expected = false;
  // A null pointer is a success here: another notification to this peer is already reserved and
  // nothing needs sending. A caller that does get the peer must pass it to notify_tools_changed,
  // or the flag stays set and later notifications are skipped.
  if (!peer->notifying.compare_exchange_strong(expected, true)) return std::shared_ptr<Peer>();
  return peer;
}

Result<Unit, NotifyFailure> notify_tools_changed(Peer& peer) {
  const bool written = peer.write_line(kToolsChangedLine);
  // Cleared after a failed write too, so the reservation ends either way.
  peer.notifying.store(false, std::memory_order_release);
  if (!written) return make_err(NotifyFailure::write_failed);
  return Unit{};
}

// The result carries the pairing token, so it has to be kept as secret as the token itself.
contracts::McpRuntimeInfo runtime_info(const Broker& broker, std::string executable, std::string runtime_file) {
  return contracts::McpRuntimeInfo{broker.server_id(), broker.port(), broker.token(), std::move(executable),
                                   std::move(runtime_file)};
}

}  // namespace corvane_zozi_lib::ai_mcp::broker
