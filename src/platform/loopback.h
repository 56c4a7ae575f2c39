// platform: TCP on the IPv4 loopback address (Boost.Asio sockets with
// poll-based time limits) for the MCP broker and its stdio bridge. Reads and
// writes never wait longer than the caller says, a write never raises
// SIGPIPE, and a connection can be shut down from any thread while another
// thread reads or writes it.
//
// On Linux a connection can also tell whether the socket at its other end
// belongs to this process's user (see socket_owner.h); elsewhere it cannot.
//
// Thread-safety: LoopbackStream's read_some, write_all and shutdown_both may
// run concurrently from different threads (one reader and one writer at a
// time), and the port and owner queries from any thread; the socket is
// closed when the last reference goes. A listener is used by one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace corvane_zozi_lib::platform {

enum class IoStatus {
  ok,         // bytes moved
  timed_out,  // nothing happened within the time given (or the call was interrupted)
  end,        // the peer closed its sending side (reads only)
  failed,     // any other failure; see `error`
};

struct IoResult {
  IoStatus status = IoStatus::failed;
  std::size_t bytes = 0;
  std::error_code error;
};

// A source of bytes that may be waited on with a time limit. The MCP line
// reader works over it, so the broker's sockets and the bridge's standard
// input share one implementation.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most out.size() bytes, waiting at most `timeout` for the first.
  virtual IoResult read_some(std::span<char> out, std::chrono::milliseconds timeout) = 0;
};

class LoopbackStream final : public ByteSource {
 public:
  ~LoopbackStream() override;
  LoopbackStream(const LoopbackStream&) = delete;
  LoopbackStream& operator=(const LoopbackStream&) = delete;

  IoResult read_some(std::span<char> out, std::chrono::milliseconds timeout) override;

  // Writes every byte. Each wait for the peer to take more data lasts at most
  // `stall_timeout`; a wait that runs out fails with timed_out. `bytes`
  // counts what was written before a failure (a partial write).
  IoResult write_all(std::string_view data, std::chrono::milliseconds stall_timeout);

  // Shuts both directions down; errors are ignored. A blocked read then sees
  // the end of the stream and a blocked write fails.
  void shutdown_both();

  // The connection's own and its peer's port; 0 when the system cannot say.
  std::uint16_t local_port() const;
  std::uint16_t remote_port() const;

  // Who owns the socket at the other end (for an accepted connection: the
  // client's socket), or the listener this connection reached (for one
  // opened by connect_loopback): this process's (effective) user, another
  // user, or unknown when the system cannot tell (no socket diagnostics). A
  // socket that is gone already counts as another user's: nobody this user
  // runs stands behind it.
  enum class PeerOwner { same_user, other_user, unknown };
  PeerOwner peer_owner() const;
  PeerOwner listener_owner() const;

  struct Impl;
  explicit LoopbackStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a connection to 127.0.0.1:`port`, waiting at most `timeout`.
Result<std::shared_ptr<LoopbackStream>, std::error_code> connect_loopback(std::uint16_t port,
                                                                          std::chrono::milliseconds timeout);

// A listener on 127.0.0.1 with a port the system chose; accept never blocks.
class LoopbackListener {
 public:
  static Result<std::unique_ptr<LoopbackListener>, std::error_code> open();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const;

  enum class AcceptStatus {
    accepted,      // `stream` is the new connection
    none_waiting,  // no connection is waiting
    transient,     // this attempt failed (aborted connection, descriptor or memory shortage); try again later
    failed,        // the listener is unusable
  };
  struct Accepted {
    AcceptStatus status = AcceptStatus::failed;
    std::shared_ptr<LoopbackStream> stream;
    bool from_loopback = false;  // the client's address is 127.0.0.0/8 or ::1
    std::error_code error;
  };
  Accepted accept();

  struct Impl;
  explicit LoopbackListener(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane_zozi_lib::platform
