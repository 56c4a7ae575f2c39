// binance_client: the deadline-bound name lookup of the stream connect. One
// asynchronous DNS runtime (c-ares driven by an Asio event loop on 2 threads)
// serves every lookup of the process; a lookup runs there under a time
// budget, on a resolver channel of its own copied from the one
// configuration, while the caller waits in slices of at most 20 ms,
// consulting its cancel check and the wait deadline, so a connect can give
// up a lookup at any moment. At most 8 lookups are in flight; a ninth is
// refused at once. A lookup that passes its budget or is given up is ended
// there and then (its query aborted, its sockets closed), and its permit is
// free again before the call returns.
//
// The process-wide runtime is built on first use from the system's DNS
// configuration; a failure to build it is kept and returned by every later
// lookup. Tests build runtimes of their own with a server list.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/lazy_cell.h"
#include "base/result.h"
#include "binance_client/rest_client.h"
#include "net/websocket.h"

namespace binance_client {

inline constexpr std::size_t kLookupPermits = 8;
inline constexpr std::size_t kMaxLookupAddresses = 8;
inline constexpr std::chrono::milliseconds kLookupWaitSlice{20};

struct LookupError {
  enum class Kind { interrupted, timed_out, broken_pipe, would_block, not_found, other } kind = Kind::other;
  std::string text;
};

using Addresses = std::vector<corvane_zozi_lib::net::SocketAddress>;
using LookupResult = Result<Addresses, LookupError>;

class DnsRuntime {
 public:
  // `servers`: "ip:port[,ip:port...]" in place of the system's name servers
  // (tests); the system's other resolver options still apply. Fails with
  // "failed to read system DNS configuration: {}", "failed to build system
  // DNS resolver: {}" or "failed to start Binance DNS runtime: {}".
  static Result<std::unique_ptr<DnsRuntime>, std::string> build(std::optional<std::string> servers = std::nullopt);
  // Ends what is still running and joins the threads. Only once no call to
  // resolve() is under way: a waiter would be left on a runtime that is gone
  // (the process runtime is never destroyed; tests end their own ones last).
  ~DnsRuntime();
  DnsRuntime(const DnsRuntime&) = delete;
  DnsRuntime& operator=(const DnsRuntime&) = delete;

  // Up to 8 addresses of `host` paired with `port`, in the resolver's order.
  LookupResult resolve(std::string_view host, std::uint16_t port, std::chrono::milliseconds budget,
                       const CancelCheck& cancel);

  std::size_t free_permits() const;

  struct Impl;

 private:
  explicit DnsRuntime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A runtime built once, on the first lookup; its build failure is final.
class DnsRuntimeCell {
 public:
  using Builder = std::function<Result<std::unique_ptr<DnsRuntime>, std::string>()>;
  explicit DnsRuntimeCell(Builder builder) : builder_(std::move(builder)) {}

  LookupResult resolve_with_deadline(std::string_view host, std::uint16_t port, std::chrono::milliseconds budget,
                                     const CancelCheck& cancel);

 private:
  Builder builder_;
  corvane_zozi_lib::LazyCell<std::unique_ptr<DnsRuntime>, std::string> cell_;
};

// The process-wide runtime over the system's DNS configuration (leaked).
DnsRuntimeCell& process_dns_runtime();

LookupResult resolve_with_deadline(std::string_view host, std::uint16_t port, std::chrono::milliseconds budget,
                                   const CancelCheck& cancel);

}  // namespace binance_client
