// market_data/hosts: the TDX host pool - the order in which quote hosts are
// tried (ranked by a parallel benchmark, with a 30 s cool-down for hosts
// that just failed), the one shared connection kept open between requests,
// one operation run with failover from host to host, single-host probes and
// the benchmark. Requests inside a market query use private connections and
// never touch the shared state. Thread-safe: the pool slot's lock guards
// only short list/map updates; the active connection's lock is held for a
// whole shared-connection attempt, so shared-connection requests run one at
// a time process-wide; the two locks are never held together.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "corvane_tdx/client/tdx_client.h"
#include "contracts/market_replies.h"
#include "diagnostics/diagnostics.h"

namespace corvane_zozi_lib::market_data::hosts {

// The built-in quote hosts, in their initial try order (also the last
// tie-break of the benchmark order).
inline constexpr std::array<std::string_view, 19> DEFAULT_HOSTS = {
    "119.147.212.81:7709", "114.80.63.12:7709",    "114.80.63.35:7709",    "180.153.39.51:7709",  "180.153.18.170:7709",
    "180.153.18.171:7709", "202.108.253.130:7709", "202.108.253.131:7709", "60.191.117.167:7709", "115.238.56.198:7709",
    "180.153.18.172:80",   "115.238.90.165:7709",  "218.75.126.9:7709",    "218.108.98.244:7709", "218.108.47.69:7709",
    "124.160.88.183:7709", "60.28.23.80:7709",     "218.60.29.136:7709",   "123.125.108.14:7709",
};

// The hosts a pool works with: DEFAULT_HOSTS in the application, others in
// tests and tools. A distinct type so it can be handed around as a state.
struct HostTable {
  std::vector<std::string> hosts;

  static HostTable defaults();
  // "host:port,host:port" (blanks around entries ignored, empty entries
  // skipped); nothing when no entry is left.
  static std::optional<HostTable> parse_list(std::string_view text);
};

inline constexpr std::chrono::nanoseconds kConnectionTimeout = corvane_tdx::kDefaultTimeout;
inline constexpr std::chrono::seconds kCooldown{30};
inline constexpr std::string_view kEmptyProbeError = "daily capability probe returned empty data";

using Instant = std::chrono::steady_clock::time_point;

// ---- the process-wide slots ----

// The host pool: hosts in try order (empty until first built) and the
// cool-down table, behind the host pool mutex.
struct HostPoolSlot {
  struct Content {
    std::vector<std::string> hosts;
    std::map<std::string, Instant, std::less<>> cooldown;
  };

  Content snapshot() const {
    std::lock_guard lock(mutex);
    return content;
  }

  mutable std::mutex mutex;
  Content content;
};

// The active connection: nothing, or one open client and its host, behind
// the lock "active TDX connection". A held client is never broken at rest.
struct ActiveConnectionSlot {
  struct Held {
    std::string host;
    corvane_tdx::Client client;
  };

  std::optional<std::string> held_host() const {
    std::lock_guard lock(mutex);
    return held ? std::optional<std::string>(held->host) : std::nullopt;
  }

  mutable std::mutex mutex;
  std::optional<Held> held;
};

// Built empty on first use and kept for the life of the process; the only
// failure kept is an allocation failure's text.
const Result<std::unique_ptr<HostPoolSlot>, std::string>& host_pool_slot();
const Result<std::unique_ptr<ActiveConnectionSlot>, std::string>& active_connection_slot();

// ---- results ----

// Why one host's attempt failed. `cancelled`: the request stopped (its
// history incarnation was superseded, or the market query on this thread was
// cancelled or ran out of time); `host`: the host could not be reached or
// the connection broke; `protocol`: the host answered something unusable;
// `no_data`: the host answered well but holds no bars of the instrument (a
// delisted or suspended code, or one it does not carry), so its connection
// stays usable. The text is what diagnostics and error messages show; callers decide on
// the kind, never on the text.
struct StepFailure {
  enum class Kind : std::uint8_t { cancelled, host, protocol, no_data };

  Kind kind = Kind::host;
  std::string text;

  static StepFailure cancelled(std::string text) { return {Kind::cancelled, std::move(text)}; }
  static StepFailure host(std::string text) { return {Kind::host, std::move(text)}; }
  static StepFailure protocol(std::string text) { return {Kind::protocol, std::move(text)}; }
  static StepFailure no_data(std::string text) { return {Kind::no_data, std::move(text)}; }
  // A TDX library error: I/O and broken connections are host failures,
  // everything else a protocol failure. The text is the error's display text.
  static StepFailure from_tdx(const corvane_tdx::TdxError& error);

  bool operator==(const StepFailure&) const = default;
};

struct HostFailure {
  std::string host;
  std::string error;
  StepFailure::Kind kind = StepFailure::Kind::host;

  bool operator==(const HostFailure&) const = default;
};

template <typename T>
struct PoolSuccess {
  std::string host;                   // the host that answered
  T value;                            // the step's value
  std::vector<HostFailure> failures;  // hosts tried before it, in order
  double latency_ms = 0.0;            // this host's attempt, rounded to 0.1 ms
};

struct PoolAllFailed {
  std::vector<HostFailure> failures;  // one per host tried
  bool stopped = false;               // the market query ended before a host was tried
};

// One failover walk's outcome.
template <typename T>
class PoolResult {
 public:
  PoolResult(PoolSuccess<T> success) : state_(std::move(success)) {}  // NOLINT: implicit by design
  PoolResult(PoolAllFailed failed) : state_(std::move(failed)) {}     // NOLINT

  bool ok() const { return state_.index() == 0; }
  PoolSuccess<T>& success() { return std::get<0>(state_); }
  const PoolSuccess<T>& success() const { return std::get<0>(state_); }
  const std::vector<HostFailure>& failures() const {
    return ok() ? std::get<0>(state_).failures : std::get<1>(state_).failures;
  }
  // True when the walk failed because the request was cancelled: it
  // stopped early or a host failed with StepFailure::Kind::cancelled.
  bool cancelled() const {
    if (ok()) return false;
    const auto& failed = std::get<1>(state_);
    return failed.stopped || std::any_of(failed.failures.begin(), failed.failures.end(),
                                         [](const HostFailure& f) { return f.kind == StepFailure::Kind::cancelled; });
  }
  // The host that answered, for record_outcome.
  std::optional<std::string> answered_host() const {
    return ok() ? std::optional<std::string>(std::get<0>(state_).host) : std::nullopt;
  }

 private:
  std::variant<PoolSuccess<T>, PoolAllFailed> state_;
};

// round(elapsed seconds x 10000) / 10: milliseconds with one decimal.
double round_latency_ms(std::chrono::nanoseconds elapsed);

// The benchmark order: successful probes first, each group by latency
// ascending (a total order on the doubles); equal latencies keep their
// input order.
std::vector<contracts::HostProbe> rank_probes(std::vector<contracts::HostProbe> probes);

// ---- seams ----

// What the pool knows of the market query that may run on the calling
// thread. `inside`: one runs here. `check`: nothing while it is live, else
// its text ("cancelled" or "timeout"). The default gate (no_query_gate) sees
// no query, ever; the application passes the market-query gate.
struct QueryGate {
  std::function<bool()> inside;
  std::function<Result<Unit, std::string>()> check;
};
QueryGate no_query_gate();

struct PoolOptions {
  std::chrono::nanoseconds timeout = kConnectionTimeout;  // connect and every socket wait
  std::chrono::nanoseconds cooldown = kCooldown;
  std::function<Instant()> now;                       // steady_clock when empty
  QueryGate gate;                                     // no_query_gate() when empty
  std::function<void(const diagnostics::Line&)> log;  // Line::emit when empty
};

// A step: one operation on one host's open client; a value or the failure
// recorded for that host.
template <typename T>
using Step = std::function<Result<T, StepFailure>(corvane_tdx::Client&)>;

// The history continuation check: true once the request has been superseded
// (that host then fails with "history_request_cancelled").
using SupersededCheck = std::function<bool()>;

// ---- the pool ----

// A handle on a host table and the two slots; cheap to copy. The slots must
// outlive every handle (the process-wide ones always do).
class HostPool {
 public:
  // The process-wide slots, or the kept failure of building one.
  static Result<HostPool, std::string> shared(HostTable table = HostTable::defaults(), PoolOptions options = {});
  // Slots of the caller's own (tests).
  HostPool(HostTable table, HostPoolSlot& pool, ActiveConnectionSlot& connection, PoolOptions options = {});

  const HostTable& table() const { return table_; }

  // The hosts to try, in order. Outside a market query the first call (pool
  // still empty) runs the benchmark over the table and writes
  // "market.hosts.ready healthy=H total=N fastest=HOST|none". Inside one the
  // pool is never built: its available hosts, or the table in order.
  std::vector<std::string> try_list() const;

  // The hosts of the pool whose cool-down has run out by `now`; the whole
  // pool list in order when that leaves none.
  std::vector<std::string> available_hosts(Instant now) const;

  // Runs `step` on each host of `hosts` in order until one succeeds
  // (failover). Inside a market query every attempt uses a private
  // connection; otherwise the shared one (kept on success, dropped on a
  // failed step).
  template <typename T>
  PoolResult<T> with_active_connection(std::span<const std::string> hosts, const Step<T>& step,
                                       const SupersededCheck& superseded = {}) const {
    std::optional<T> value;
    auto outcome = walk(hosts, superseded, [&](corvane_tdx::Client& client) -> std::optional<StepFailure> {
      auto result = step(client);
      if (!result) return std::move(result).error();
      value.emplace(std::move(result).value());
      return std::nullopt;
    });
    if (!outcome.answered) return PoolAllFailed{std::move(outcome.failures), outcome.stopped};
    return PoolSuccess<T>{std::move(*outcome.answered), std::move(*value), std::move(outcome.failures),
                          outcome.latency_ms};
  }

  // After every walk, outside market queries: clears the cool-down of the
  // host that answered; logs "market.host.failed host=H error=E" and starts
  // a cool-down for each failure.
  void record_outcome(const std::optional<std::string>& answered, std::span<const HostFailure> failures) const;

  // Connects, asks SH:600000 for one daily bar, closes. Never fails as a
  // call: every problem is the probe's error.
  contracts::HostProbe probe_host(std::string_view host) const;

  // Probes every host at once (one thread each), best first (successes by
  // latency, then failures by latency; ties keep the input order), makes
  // that the pool order with cool-downs for the failures, and drops a held
  // connection that is no longer to the first host.
  std::vector<contracts::HostProbe> run_benchmark(std::span<const std::string> hosts) const;

 private:
  using ErasedStep = std::function<std::optional<StepFailure>(corvane_tdx::Client&)>;
  struct WalkOutcome {
    std::optional<std::string> answered;
    std::vector<HostFailure> failures;
    double latency_ms = 0.0;
    bool stopped = false;
  };
  WalkOutcome walk(std::span<const std::string> hosts, const SupersededCheck& superseded, const ErasedStep& step) const;
  std::optional<StepFailure> private_attempt(const std::string& host, const ErasedStep& step) const;
  std::optional<StepFailure> shared_attempt(const std::string& host, const ErasedStep& step) const;
  Instant now() const;
  bool inside_query() const;
  Result<Unit, std::string> check_query() const;
  void log(const diagnostics::Line& line) const;

  HostTable table_;
  HostPoolSlot* pool_;
  ActiveConnectionSlot* connection_;
  PoolOptions options_;
};

// ---- steps ----

struct RecentTradesArgs {
  std::uint8_t market = 0;
  corvane_tdx::SecurityCode code;
  std::uint16_t count = 0;
};

// A transactions request from the newest row (start 0); the trades, or the
// TdxError as a step failure.
Result<std::vector<corvane_tdx::TdxTrade>, StepFailure> request_recent_trades(const RecentTradesArgs& args,
                                                                              corvane_tdx::Client& client);

}  // namespace corvane_zozi_lib::market_data::hosts
