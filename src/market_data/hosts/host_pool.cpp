/*
 * Runs requests against a ranked list of quote hosts and moves on to the next host when one fails.
 * try_list supplies the order, benchmarking first if the pool is empty; walk then sends each host
 * through private_attempt or shared_attempt. The caller hands the result to record_outcome, whose
 * cool-downs shape the next try_list. Host order and cool-downs sit behind one mutex and the kept
 * connection behind another, and network work is done without the pool mutex.
 */
#include "market_data/hosts/host_pool.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <exception>
#include <thread>

#include "base/lazy_cell.h"
#include "market_adapter/history_incarnation.h"

namespace corvane_zozi_lib::market_data::hosts {

namespace {

using corvane_tdx::Client;
using SteadyClock = std::chrono::steady_clock;

// Strips only spaces and tabs, so a line break stays part of the entry. The result is a view into
// the caller's text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Each Slot type gets its own cell, because the static belongs to the template instantiation. The
// static is a reference, so static destruction at exit does not destroy the cell while other
// threads may still use it.
template <typename Slot>
const Result<std::unique_ptr<Slot>, std::string>& slot_cell() {
  static auto& cell = leak_new<LazyCell<std::unique_ptr<Slot>, std::string>>();
  return cell.get_or_init([] { return std::make_unique<Slot>(); },
                          [](std::string_view what) { return std::string(what); });
}

// The caller must hold the pool mutex. A host is usable again at the exact expiry instant: with an
// entry of now + 30 s, it returns once 30 s have passed. If every host is cooling down, the full
// list is returned so that a walk still has something to try.
std::vector<std::string> available_locked(const HostPoolSlot::Content& content, Instant now) {
  std::vector<std::string> hosts;
  hosts.reserve(content.hosts.size());
  for (const auto& host : content.hosts) {
    auto entry = content.cooldown.find(host);
    if (entry == content.cooldown.end() || entry->second <= now) hosts.push_back(host);
  }
  if (hosts.empty()) return content.hosts;
  return hosts;
}

// One benchmark thread's work: its probe lands in its own element.
void probe_thread_entry(const HostPool& pool, const std::string& host, contracts::HostProbe& out) {
  // An exception that left a thread function would terminate the process, so both handlers turn it
  // into a failed probe.
  try {
    out = pool.probe_host(host);
  } catch (const std::exception& e) {
    out = contracts::HostProbe{host, false, 0.0, std::string("probe ended abnormally: ") + e.what()};
  } catch (...) {
    out = contracts::HostProbe{host, false, 0.0, std::string("probe ended abnormally")};
  }
}

// The probes in input order. A thread that cannot be started leaves a
// failed probe for its host instead of ending the benchmark.
std::vector<contracts::HostProbe> join_probe_threads(const HostPool& pool, std::span<const std::string> hosts) {
  // Sized up front and not resized afterwards, because each thread writes through a reference to
  // its own element.
  std::vector<contracts::HostProbe> probes(hosts.size());
  std::vector<std::thread> threads;
  // With the capacity reserved, emplace_back does not reallocate, so what can throw in the loop is
  // starting the thread itself.
  threads.reserve(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    try {
      threads.emplace_back(probe_thread_entry, std::cref(pool), std::cref(hosts[i]), std::ref(probes[i]));
    } catch (const std::exception& e) {
      probes[i] =
          contracts::HostProbe{hosts[i], false, 0.0, std::string("probe thread could not be started: ") + e.what()};
    }
  }
  // Joining must come before the return: the threads refer to probes and hosts, and destroying a
  // joinable std::thread terminates the process.
  for (auto& thread : threads) thread.join();
  return probes;
}

}  // namespace

HostTable HostTable::defaults() {
  HostTable table;
  table.hosts.assign(DEFAULT_HOSTS.begin(), DEFAULT_HOSTS.end());
  return table;
}

// "a:1, ,b:2," yields a:1 and b:2. The last entry has no comma after it, and substr with npos then
// takes the whole rest. Entries are not checked for a host:port shape, and duplicates are kept.
std::optional<HostTable> HostTable::parse_list(std::string_view text) {
  HostTable table;
  while (true) {
    auto comma = text.find(',');
    auto entry = trim(text.substr(0, comma));
    if (!entry.empty()) table.hosts.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (table.hosts.empty()) return std::nullopt;
  return table;
}

const Result<std::unique_ptr<HostPoolSlot>, std::string>& host_pool_slot() { return slot_cell<HostPoolSlot>(); }

const Result<std::unique_ptr<ActiveConnectionSlot>, std::string>& active_connection_slot() {
  return slot_cell<ActiveConnectionSlot>();
}

double round_latency_ms(std::chrono::nanoseconds elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  // 12.34 ms is 0.01234 s, which scales to 123.4, rounds to 123 and gives 12.3.
  return std::round(seconds * 10000.0) / 10.0;
}

std::vector<contracts::HostProbe> rank_probes(std::vector<contracts::HostProbe> probes) {
  // std::strong_order also orders NaN, which a plain < would not, so the comparator stays valid
  // for any double. Successes at 20 and 10 ms and a failure at 5 ms come out as 10, 20, then the
  // failure.
  std::stable_sort(probes.begin(), probes.end(), [](const auto& a, const auto& b) {
    if (a.ok != b.ok) return a.ok;
    return std::strong_order(a.latency_ms, b.latency_ms) < 0;
  });
  return probes;
}

StepFailure StepFailure::from_tdx(const corvane_tdx::TdxError& error) {
  using TdxKind = corvane_tdx::TdxError::Kind;
  const bool unreachable = error.kind() == TdxKind::Io || error.kind() == TdxKind::Broken;
  return {unreachable ? Kind::host : Kind::protocol, error.fmt()};
}

QueryGate no_query_gate() {
  return QueryGate{[] { return false; }, []() -> Result<Unit, std::string> { return Unit{}; }};
}

// Handles made here point at the same two slots, so they share host order, cool-downs and the kept
// connection, while table and options belong to each handle.
Result<HostPool, std::string> HostPool::shared(HostTable table, PoolOptions options) {
  const auto& pool = host_pool_slot();
  if (!pool) return make_err(pool.error());
  const auto& connection = active_connection_slot();
  if (!connection) return make_err(connection.error());
  return HostPool(std::move(table), **pool, **connection, std::move(options));
}

HostPool::HostPool(HostTable table, HostPoolSlot& pool, ActiveConnectionSlot& connection, PoolOptions options)
    : table_(std::move(table)), pool_(&pool), connection_(&connection), options_(std::move(options)) {
  // inside_query and check_query call these without testing them, and calling an empty
  // std::function throws. A gate with just one callable set is therefore replaced as a whole.
  if (!options_.gate.inside || !options_.gate.check) options_.gate = no_query_gate();
}

// Serves the cool-downs only. Latencies read SteadyClock directly, so an injected clock does not
// change them.
Instant HostPool::now() const { return options_.now ? options_.now() : SteadyClock::now(); }

bool HostPool::inside_query() const { return options_.gate.inside(); }

Result<Unit, std::string> HostPool::check_query() const { return options_.gate.check(); }

void HostPool::log(const diagnostics::Line& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    line.emit();
  }
}

std::vector<std::string> HostPool::available_hosts(Instant at) const {
  std::lock_guard lock(pool_->mutex);
  return available_locked(pool_->content, at);
}

std::vector<std::string> HostPool::try_list() const {
  // Emptiness and content are read under one lock, and no probe is started, so a running query
  // does not wait for a benchmark.
  if (inside_query()) {
    std::lock_guard lock(pool_->mutex);
    if (pool_->content.hosts.empty()) return table_.hosts;
    return available_locked(pool_->content, now());
  }
  bool empty;
  {
    // The lock must be released before run_benchmark, which takes the same non-recursive mutex.
    std::lock_guard lock(pool_->mutex);
    empty = pool_->content.hosts.empty();
  }
  if (empty) {
    auto probes = run_benchmark(table_.hosts);
    auto healthy = std::count_if(probes.begin(), probes.end(), [](const auto& probe) { return probe.ok; });
    // The probes arrive ranked, so the first successful one is also the fastest.
    auto fastest = std::find_if(probes.begin(), probes.end(), [](const auto& probe) { return probe.ok; });
    log(diagnostics::Line("market.hosts.ready")
            .u64("healthy", static_cast<std::uint64_t>(healthy))
            .u64("total", probes.size())
            .text("fastest", fastest == probes.end() ? std::string_view("none") : std::string_view(fastest->host)));
  }
  return available_hosts(now());
}

HostPool::WalkOutcome HostPool::walk(std::span<const std::string> hosts, const SupersededCheck& superseded,
                                     const ErasedStep& step) const {
  WalkOutcome outcome;
  const bool private_connections = inside_query();
  for (const auto& host : hosts) {
    // A query that has already ended stops the walk without recording a failure for this host;
    // PoolResult::cancelled sees it through the stopped flag.
    if (!check_query()) {
      outcome.stopped = true;
      return outcome;
    }
    const auto start = SteadyClock::now();
    // No connection is used for a superseded request. The loop goes on, so while the check stays
    // true each remaining host gets its own cancelled entry.
    if (superseded && superseded()) {
      outcome.failures.push_back(
          {host, std::string(market_adapter::kHistoryCancelledCode), StepFailure::Kind::cancelled});
      continue;
    }
    // Catches a query that ended since the check above. If hosts remain, the next pass normally
    // stops at that first check.
    if (auto live = check_query(); !live) {
      outcome.failures.push_back({host, std::move(live).error(), StepFailure::Kind::cancelled});
      continue;
    }
    auto failure = private_connections ? private_attempt(host, step) : shared_attempt(host, step);
    if (failure) {
      outcome.failures.push_back({host, std::move(failure->text), failure->kind});
      continue;
    }
    outcome.answered = host;
    // The figure includes any wait for the shared connection's lock and a connect if one was
    // needed, not just the step. Time spent on earlier hosts is left out.
    outcome.latency_ms = round_latency_ms(SteadyClock::now() - start);
    return outcome;
  }
  return outcome;
}

std::optional<StepFailure> HostPool::private_attempt(const std::string& host, const ErasedStep& step) const {
  auto client = Client::connect(host, options_.timeout);
  if (!client) return StepFailure::from_tdx(client.error());
  // Connecting may have used up the query's time, so it is checked again before the step sends
  // anything.
  if (auto live = check_query(); !live) return StepFailure::cancelled(std::move(live).error());
  return step(*client);
  // The private client closes here, whatever the step answered.
}

std::optional<StepFailure> HostPool::shared_attempt(const std::string& host, const ErasedStep& step) const {
  // Held through connect, step and cleanup, since the step works directly on the held client. A
  // step must not start another shared attempt, which would lock this mutex again on the same
  // thread.
  std::lock_guard lock(connection_->mutex);
  auto& held = connection_->held;
  const bool reused = held && held->host == host;
  std::optional<StepFailure> failure;
  if (!reused) {
    log(diagnostics::Line("market.connection.open").text("host", host));
    // Connects before touching the held client, so a failed connect leaves an open connection to
    // another host in place.
    auto client = Client::connect(host, options_.timeout);
    if (client) {
      held.reset();
      held.emplace(ActiveConnectionSlot::Held{host, std::move(client).value()});
    } else {
      failure = StepFailure::from_tdx(client.error());
    }
  }
  // From here held has a value: it was either reused or just filled.
  if (!failure) {
    failure = step(held->client);
    // A step may swallow a failed round trip; a broken client is never kept.
    // A host that answered without bars keeps its good connection.
    const bool healthy = !failure || failure->kind == StepFailure::Kind::no_data;
    // A protocol failure also drops the connection, even if the client does not report itself
    // broken.
    if (!healthy || held->client.broken()) held.reset();
  }
  if (failure && failure->kind != StepFailure::Kind::no_data) log(diagnostics::Line("market.connection.failed").text("host", host).flag("reused", reused));
  return failure;
}

void HostPool::record_outcome(const std::optional<std::string>& answered, std::span<const HostFailure> failures) const {
  if (inside_query()) return;
  std::lock_guard lock(pool_->mutex);
  // The injected clock and log callbacks run under the pool mutex here, so they must not call back
  // into anything that locks it, such as available_hosts.
  const Instant at = now();
  auto& cooldown = pool_->content.cooldown;
  // Done before the failures, so a host that appears in both ends up cooling down.
  if (answered) {
    if (auto entry = cooldown.find(*answered); entry != cooldown.end()) cooldown.erase(entry);
  }
  for (const auto& failure : failures) {
    // A host that answered without bars is healthy: it only lacks this instrument.
    if (failure.kind == StepFailure::Kind::no_data) continue;
    log(diagnostics::Line("market.host.failed").text("host", failure.host).text("error", failure.error));
    // A new failure restarts the period: with 30 s, failures at 0 s and 10 s keep the host out
    // until 40 s.
    cooldown.insert_or_assign(failure.host, at + options_.cooldown);
  }
}

contracts::HostProbe HostPool::probe_host(std::string_view host) const {
  const auto start = SteadyClock::now();
  // Doubles as the success flag: the probe is ok exactly when this is still empty at the end.
  std::optional<std::string> error;
  {
    auto client = Client::connect(host, options_.timeout);
    if (!client) {
      error = client.error().fmt();
    } else {
      corvane_tdx::wire::BarsRequest request;
      request.code = corvane_tdx::SecurityCode::parse("600000").value();
      request.start = 0;
      request.count = 1;
      request.period = corvane_tdx::TdxPeriod::Day;
      request.market = corvane_tdx::kMarketShanghai;
      auto bars = client->get_bars(request);
      if (!bars) {
        // An empty reply counts as a failure too, so being reachable is not enough to rank as
        // healthy.
        error = bars.error().fmt();
      } else if (bars->empty()) {
        error = std::string(kEmptyProbeError);
      }
    }
  }  // the socket is closed before the latency is taken
  double latency = round_latency_ms(SteadyClock::now() - start);
  // Braced initializers are evaluated left to right, so !error is read before error is moved.
  // Failed probes carry a latency as well, which rank_probes uses to order them.
  return contracts::HostProbe{std::string(host), !error, latency, std::move(error)};
}

std::vector<contracts::HostProbe> HostPool::run_benchmark(std::span<const std::string> hosts) const {
  auto probes = rank_probes(join_probe_threads(*this, hosts));
  {
    // Order and cool-downs are replaced under a single lock, so readers see either the old ranking
    // or the new one. Failed hosts stay in the list and become eligible again when their cool-down
    // expires.
    std::lock_guard lock(pool_->mutex);
    const Instant at = now();
    auto& content = pool_->content;
    content.hosts.clear();
    for (const auto& probe : probes) {
      content.hosts.push_back(probe.host);
      if (probe.ok) {
        if (auto entry = content.cooldown.find(probe.host); entry != content.cooldown.end()) {
          content.cooldown.erase(entry);
        }
      } else {
        content.cooldown.insert_or_assign(probe.host, at + options_.cooldown);
      }
    }
  }
  {
    std::lock_guard lock(connection_->mutex);
    auto& held = connection_->held;
    // Without a successful probe any held connection is dropped; otherwise it survives only if it
    // is already to the new first host.
    const bool first_ok = !probes.empty() && probes.front().ok;
    if (held && (!first_ok || held->host != probes.front().host)) {
      log(diagnostics::Line("market.connection.reset").text("host", held->host).text("reason", "benchmark_reranked"));
      held.reset();
    }
  }
  return probes;
}

// Has the shape a Step needs once args is bound. An empty list from the client passes through as
// success, not as no_data, so the walk would end at that host.
Result<std::vector<corvane_tdx::TdxTrade>, StepFailure> request_recent_trades(const RecentTradesArgs& args,
                                                                              corvane_tdx::Client& client) {
  corvane_tdx::wire::TransactionsRequest request;
  request.code = args.code;
  request.start = 0;
  request.count = args.count;
  request.market = args.market;
  auto trades = client.get_transactions(request);
  if (!trades) return make_err(StepFailure::from_tdx(trades.error()));
  return std::move(trades).value();
}

}  // namespace corvane_zozi_lib::market_data::hosts
