// The TDX host pool against fake hosts: building the pool through the
// benchmark, try lists inside and outside market queries, the shared
// connection (reuse, drop on failure, reset by a benchmark), failover order
// and failure texts, cool-down, probes, the market-query and history checks
// between steps, and concurrent walks.
#include "market_data/hosts/host_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_tdx_server.h"

namespace corvane_zozi_lib::market_data::hosts {
namespace {

using namespace std::chrono_literals;
using corvane_tdx::Client;
using corvane_tdx::TdxBar;
using fakes::FakeTdxOptions;
using fakes::FakeTdxServer;
using fakes::TdxBehaviour;
using fakes::TdxRule;

// Failure texts in the tests below contain "400 ms", so changing this value means changing them
// too. It must also stay well above the 120 ms delay of the slow hosts, which have to count as
// healthy.
constexpr auto kTimeout = 400ms;

// Thread-local, so that in the concurrency test one thread can be inside a query while another is
// not.
thread_local bool t_inside_query = false;

// Marks the current thread as running a market query.
struct InsideQuery {
  // Guards must not be nested on one thread: the destructor sets the flag to false and does not
  // restore an earlier value.
  InsideQuery() { t_inside_query = true; }
  ~InsideQuery() { t_inside_query = false; }
};

// The default command is the bars request, so the connection setup goes through normally and the
// misbehaviour shows up when a step or probe asks for bars.
TdxRule rule(TdxBehaviour behaviour, std::uint16_t command = corvane_tdx::wire::kCmdBars,
             std::chrono::milliseconds delay = 0ms) {
  TdxRule out;
  out.behaviour = behaviour;
  out.command = command;
  out.delay = delay;
  return out;
}

// Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
// that returns one. The caller owns the server and must keep it alive for as long as the pool may
// connect to it.
std::unique_ptr<FakeTdxServer> fake_host(std::optional<TdxRule> misbehaviour = std::nullopt) {
  auto fake = FakeTdxServer::start();
  EXPECT_TRUE(fake.ok());
  if (misbehaviour) (*fake)->add_rule(*misbehaviour);
  return std::move(fake).value();
}

// Gives a host whose address is known but whose connections are refused, so a walk fails at
// connect and not at a timeout.
std::unique_ptr<FakeTdxServer> refusing_host() {
  FakeTdxOptions options;
  options.refusing = true;
  auto fake = FakeTdxServer::start(std::move(options));
  EXPECT_TRUE(fake.ok());
  return std::move(fake).value();
}

corvane_tdx::wire::BarsRequest daily_bars(std::uint16_t count) {
  corvane_tdx::wire::BarsRequest request;
  request.code = *corvane_tdx::SecurityCode::parse("600000");
  request.market = corvane_tdx::kMarketShanghai;
  request.period = corvane_tdx::TdxPeriod::Day;
  request.count = count;
  return request;
}

// The usual step of these tests: fetch two daily bars. from_tdx turns the client's error into a
// StepFailure, whose kind and text the walk then reports for the host.
const Step<std::vector<TdxBar>> kBarsStep = [](Client& client) -> Result<std::vector<TdxBar>, StepFailure> {
  auto bars = client.get_bars(daily_bars(2));
  if (!bars) return make_err(StepFailure::from_tdx(bars.error()));
  return std::move(bars).value();
};

// Own slots, a clock the test moves, captured lines and a scripted
// market-query check.
class PoolTest : public ::testing::Test {
 protected:
  // Pools made here work on the fixture's slots and capture this, so they share state with one
  // another within a test and must not outlive the fixture.
  HostPool pool(std::vector<std::string> table = {}, std::chrono::nanoseconds timeout = kTimeout) {
    PoolOptions options;
    options.timeout = timeout;
    options.now = [this] { return base_ + std::chrono::nanoseconds(offset_.load()); };
    // The first callback tells the pool whether the calling thread is in a market query; the
    // second is the check made between steps, where an error text stands for a stopped query.
    options.gate = QueryGate{[] { return t_inside_query; },
                             [this]() -> Result<Unit, std::string> {
                               // Walks may run on several threads, so taking the next scripted
                               // answer is done under the lock.
                               std::lock_guard lock(mutex_);
                               if (checks_.empty()) return Unit{};
                               auto next = checks_.front();
                               checks_.pop_front();
                               if (next.empty()) return Unit{};
                               return make_err(next);
                             }};
    options.log = [this](const diagnostics::Line& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line.str());
    };
    return HostPool(HostTable{std::move(table)}, pool_slot_, connection_slot_, std::move(options));
  }

  // The next market-query checks answer these texts in turn ("" passes);
  // every check after them passes.
  void script_checks(std::vector<std::string> answers) {
    // assign replaces leftovers of an earlier script, so each table case starts with its own
    // answers.
    std::lock_guard lock(mutex_);
    checks_.assign(answers.begin(), answers.end());
  }

  // Must use the same formula as options.now above, because tests compare stored cool-down times
  // with it exactly.
  Instant now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
  // Moves the test clock alone, so cool-down tests need no sleeping; network timeouts still run in
  // real time.
  void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

  std::vector<std::string> lines(std::string_view event = "") const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      // rfind with position 0 can match just at the start of the line, so this is a prefix test;
      // the default empty event matches all lines.
      if (line.rfind(event, 0) == 0) out.push_back(line);
    }
    return out;
  }

  // Writes the ranked hosts straight into the slot, which makes the pool count as built. try_list
  // then runs no benchmark, so tests can use addresses where nothing listens.
  void set_pool_hosts(std::vector<std::string> hosts) {
    std::lock_guard lock(pool_slot_.mutex);
    pool_slot_.content.hosts = std::move(hosts);
  }

  // GoogleTest creates a new fixture object per test, so both slots start empty and nothing leaks
  // in from the process-wide ones.
  HostPoolSlot pool_slot_;
  ActiveConnectionSlot connection_slot_;

 private:
  const Instant base_ = std::chrono::steady_clock::now();
  // Atomic because pool threads may read the clock through options.now at the same time.
  std::atomic<std::int64_t> offset_{0};
  // Guards lines_ and checks_. It is mutable so that the const method lines() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::deque<std::string> checks_;
};

// ---- building the pool ----

TEST_F(PoolTest, FirstTryListBenchmarksEveryHostOnceAndTriesTheHealthyFastestFirst) {
  // The hosts are listed worst first, so the expected order can come from the ranking alone and
  // not from the table.
  auto refused = refusing_host();
  auto empty = fake_host(rule(TdxBehaviour::empty));
  auto slow = fake_host(rule(TdxBehaviour::delay, corvane_tdx::wire::kCmdBars, 120ms));
  auto fast = fake_host();
  auto hosts = pool({refused->host(), empty->host(), slow->host(), fast->host()});

  auto list = hosts.try_list();
  // The refused and the empty host failed their probes and are cooling down, so the list holds the
  // other two, fastest first.
  EXPECT_EQ(list, (std::vector<std::string>{fast->host(), slow->host()}));
  EXPECT_EQ(lines("market.hosts.ready"),
            std::vector<std::string>{"market.hosts.ready healthy=2 total=4 fastest=" + fast->host()});

  auto content = pool_slot_.snapshot();
  ASSERT_EQ(content.hosts.size(), 4u);
  // The failed hosts are ranked behind the healthy ones by their measured latency, which varies
  // between runs, so these two are compared as a set.
  EXPECT_EQ(std::set<std::string>(content.hosts.begin() + 2, content.hosts.end()),
            (std::set<std::string>{refused->host(), empty->host()}));
  EXPECT_EQ(content.cooldown.size(), 2u);
  // The map holds the time at which the cool-down ends, not when it began. The test clock has not
  // moved, so exact equality holds.
  EXPECT_EQ(content.cooldown.at(empty->host()), now() + kCooldown);

  // Built once: a second list probes nothing.
  EXPECT_EQ(hosts.try_list(), list);
  EXPECT_EQ(lines("market.hosts.ready").size(), 1u);
  // One connection each shows that the second try_list used the stored ranking. The refusing host
  // is left out of this count.
  for (const auto* fake : {empty.get(), slow.get(), fast.get()}) EXPECT_EQ(fake->connection_count(), 1u);
}

TEST_F(PoolTest, NoHealthyHostNamesNoneAndStillTriesThemAll) {
  auto a = refusing_host();
  auto b = refusing_host();
  auto hosts = pool({a->host(), b->host()});
  // Both probes fail and put their hosts on cool-down, yet the list is not empty: when all hosts
  // are cooling down they are all offered.
  auto list = hosts.try_list();
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()), (std::set<std::string>{a->host(), b->host()}));
  EXPECT_EQ(lines("market.hosts.ready"), std::vector<std::string>{"market.hosts.ready healthy=0 total=2 fastest=none"});
}

TEST_F(PoolTest, InsideAMarketQueryTheUnbuiltPoolIsNeverProbed) {
  auto first = fake_host();
  auto second = fake_host();
  auto hosts = pool({first->host(), second->host()});
  // From here on try_list must not run the benchmark. It returns the table in its own order, opens
  // no connection, and leaves the slot unbuilt for a later caller outside a query.
  InsideQuery query;

  EXPECT_EQ(hosts.try_list(), (std::vector<std::string>{first->host(), second->host()}));
  EXPECT_EQ(first->connection_count() + second->connection_count(), 0u);
  EXPECT_TRUE(pool_slot_.snapshot().hosts.empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(PoolTest, InsideAMarketQueryABuiltPoolGivesItsAvailableHosts) {
  set_pool_hosts({"127.0.0.1:2", "127.0.0.1:1", "127.0.0.1:3"});
  auto hosts = pool({"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"});
  // This has to come before the guard, because record_outcome does nothing inside a query. Reading
  // the cool-downs still works there, so port 1 is missing from the list.
  hosts.record_outcome(std::nullopt, std::vector<HostFailure>{{"127.0.0.1:1", "down"}});
  InsideQuery query;
  EXPECT_EQ(hosts.try_list(), (std::vector<std::string>{"127.0.0.1:2", "127.0.0.1:3"}));
}

// ---- one walk ----

TEST_F(PoolTest, PrivateConnectionsInsideAMarketQueryLeaveTheSharedStateAlone) {
  auto refused = refusing_host();
  auto good = fake_host();
  auto hosts = pool({refused->host(), good->host()});
  InsideQuery query;

  // The second round proves that the first left no trace: the refused host is offered again and
  // fails again, because record_outcome set no cool-down.
  for (int round = 0; round < 2; ++round) {
    auto result = hosts.with_active_connection(hosts.try_list(), kBarsStep);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.success().host, good->host());
    ASSERT_EQ(result.failures().size(), 1u);
    hosts.record_outcome(result.answered_host(), result.failures());
  }
  EXPECT_EQ(good->connection_count(), 2u);  // a fresh connection per walk
  EXPECT_FALSE(connection_slot_.held_host());
  EXPECT_TRUE(pool_slot_.snapshot().cooldown.empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(PoolTest, ConsecutiveWalksReuseTheSharedConnection) {
  auto good = fake_host();
  auto hosts = pool({good->host()});
  for (int round = 0; round < 3; ++round) {
    // The first walk opens the connection and the next two run their step on it, so one open line
    // is logged and the host sees one connection.
    auto result = hosts.with_active_connection(hosts.table().hosts, kBarsStep);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.success().value.size(), 2u);
    EXPECT_TRUE(result.failures().empty());
    EXPECT_GE(result.success().latency_ms, 0.0);
  }
  EXPECT_EQ(lines(), std::vector<std::string>{"market.connection.open host=" + good->host()});
  EXPECT_EQ(good->connection_count(), 1u);
  EXPECT_EQ(connection_slot_.held_host(), good->host());
}

TEST_F(PoolTest, FailedStepOnTheSharedConnectionDropsItAndMovesOn) {
  auto first = fake_host();
  auto second = fake_host();
  auto hosts = pool({first->host(), second->host()});
  // Sets up the reuse case: after this walk the shared slot holds a connection to the first host.
  ASSERT_TRUE(hosts.with_active_connection(hosts.table().hosts, kBarsStep).ok());
  ASSERT_EQ(connection_slot_.held_host(), first->host());

  int calls = 0;
  Step<int> refuse_once = [&](Client& client) -> Result<int, StepFailure> {
    // calls counts across hosts, so the step fails on the held connection and succeeds on the next
    // one. The walk does not reconnect to the first host to try again there.
    if (++calls == 1) return make_err(StepFailure::protocol("quote identity mismatch"));
    return static_cast<int>(client.next_sequence());
  };
  auto result = hosts.with_active_connection(hosts.table().hosts, refuse_once);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.success().host, second->host());
  // Setup sends two requests, numbered 1 and 2, so the next free number on a new connection is 3.
  // A larger number would mean that the connection had been used before.
  EXPECT_EQ(result.success().value, 3);  // a fresh connection after its setup
  EXPECT_EQ(result.failures(),
            (std::vector<HostFailure>{{first->host(), "quote identity mismatch", StepFailure::Kind::protocol}}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"market.connection.open host=" + first->host(),
                                               "market.connection.failed host=" + first->host() + " reused=true",
                                               "market.connection.open host=" + second->host()}));
  EXPECT_EQ(connection_slot_.held_host(), second->host());
}

TEST_F(PoolTest, FailoverWalksTheHostsInOrderWithEachFailureText) {
  auto refused = refusing_host();
  auto silent = fake_host(rule(TdxBehaviour::silent));
  auto huge = fake_host(rule(TdxBehaviour::huge_wire_size));
  auto cut = fake_host(rule(TdxBehaviour::close_mid_body));
  auto stale = fake_host(rule(TdxBehaviour::wrong_sequence));
  auto good = fake_host();
  // One kind of fault per host, with the good host last, so the walk has to pass through each
  // failure before it gets an answer.
  auto hosts = pool({refused->host(), silent->host(), huge->host(), cut->host(), stale->host(), good->host()});

  auto result = hosts.with_active_connection(hosts.table().hosts, kBarsStep);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.success().host, good->host());
  const auto& failures = result.failures();
  ASSERT_EQ(failures.size(), 5u);
  // Connection trouble and timeouts have the kind host; a reply that arrives but does not fit the
  // request has the kind protocol.
  const struct {
    const FakeTdxServer* fake;
    std::string text;
    StepFailure::Kind kind;
  } expected[] = {
      {refused.get(), "io: connect: Connection refused", StepFailure::Kind::host},
      {silent.get(), "io: read timed out after 400 ms", StepFailure::Kind::host},
      {huge.get(), "io: read timed out after 400 ms", StepFailure::Kind::host},
      {cut.get(), "io: connection closed by peer after ", StepFailure::Kind::host},
      {stale.get(), "frame: response for sequence 2 command 0x052d does not match request 3 0x052d",
       StepFailure::Kind::protocol},
  };
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i].host, expected[i].fake->host());
    // Compared as a prefix, because some messages go on with details, such as the byte count after
    // "closed by peer after".
    EXPECT_EQ(failures[i].error.rfind(expected[i].text, 0), 0u) << failures[i].error;
    EXPECT_EQ(failures[i].kind, expected[i].kind) << failures[i].error;
    EXPECT_EQ(lines("market.connection.failed")[i],
              "market.connection.failed host=" + expected[i].fake->host() + " reused=false");
  }
  // Tried once each, and the broken connections were not kept.
  for (const auto* fake : {silent.get(), huge.get(), cut.get(), stale.get(), good.get()}) {
    EXPECT_EQ(fake->connection_count(), 1u);
  }
  // The slot ends up with the host that answered, not with one of the connections that failed on
  // the way.
  EXPECT_EQ(connection_slot_.held_host(), good->host());
}

TEST_F(PoolTest, AllFailedCarriesOneFailurePerHost) {
  auto a = refusing_host();
  auto b = fake_host(rule(TdxBehaviour::bad_magic));
  auto hosts = pool({a->host(), b->host()});
  auto result = hosts.with_active_connection(hosts.table().hosts, kBarsStep);
  ASSERT_FALSE(result.ok());
  // Without a success there is no host to credit, so answered_host is empty, while the failures
  // keep the order of the walk.
  EXPECT_FALSE(result.answered_host());
  ASSERT_EQ(result.failures().size(), 2u);
  EXPECT_EQ(result.failures()[0].kind, StepFailure::Kind::host);
  EXPECT_EQ(result.failures()[1],
            (HostFailure{b->host(), "frame: unexpected response magic 0x00000012", StepFailure::Kind::protocol}));
  // Both hosts failed by themselves, so the walk must not look like one stopped by a check.
  EXPECT_FALSE(result.cancelled());
  EXPECT_FALSE(connection_slot_.held_host());
}

TEST_F(PoolTest, AFailedConnectKeepsTheConnectionHeldSoFar) {
  auto good = fake_host();
  auto refused = refusing_host();
  auto hosts = pool({good->host()});
  ASSERT_TRUE(hosts.with_active_connection(hosts.table().hosts, kBarsStep).ok());
  // The refused host never yields a connection, so there is nothing to put in the slot, and the
  // one already held stays.
  auto result = hosts.with_active_connection(std::vector<std::string>{refused->host()}, kBarsStep);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(connection_slot_.held_host(), good->host());
  // The held connection must still work and not merely be recorded: this walk succeeds without a
  // second connection to the good host.
  ASSERT_TRUE(hosts.with_active_connection(hosts.table().hosts, kBarsStep).ok());
  EXPECT_EQ(good->connection_count(), 1u);
}

// ---- checks between the steps ----

struct CheckCase {
  // One scripted walk over a refusing host followed by a good one. inside selects private
  // connections, superseded is the answer of the history callback, and failure_texts lists the
  // failures expected in walk order.
  const char* name;
  bool inside;
  std::vector<std::string> checks;  // answers of the market-query checks in turn
  bool superseded;
  std::vector<std::string> failure_texts;
  std::size_t connections;  // made to the one good host
};

TEST_F(PoolTest, MarketQueryAndHistoryChecksStopOrSkipHosts) {
  // Trace of the second case: the refused host takes two passing checks and then fails to connect.
  // The third answer is the good host's first check, so "cancelled" ends the walk with one failure
  // and no connection to the good host.
  const CheckCase cases[] = {
      // The first check of a host ends the walk, keeping what was collected.
      {"expired before the walk", false, {"timeout"}, false, {}, 0},
      {"cancelled before the second host", false, {"", "", "cancelled"}, false, {"refused"}, 0},
      // The second check of a host fails that host only.
      {"cancelled on the second check",
       false,
       {"", "cancelled", "", "cancelled"},
       false,
       {"cancelled", "cancelled"},
       0},
      // Inside a query there is one more check after connecting.
      {"timed out after connecting", true, {"", "", "", "", "timeout"}, false, {"refused", "timeout"}, 1},
      {"superseded history", false, {}, true, {"history_request_cancelled", "history_request_cancelled"}, 0},
  };
  for (const auto& c : cases) {
    auto refused = refusing_host();
    auto good = fake_host();
    auto hosts = pool({refused->host(), good->host()});
    script_checks(c.checks);
    std::optional<InsideQuery> query;
    // The optional lets one loop run with and without the guard; the reset after the walk clears
    // the flag before the next case.
    if (c.inside) query.emplace();
    // The callback says whether a newer history request has replaced this one. A true answer fails
    // each host in turn before connecting, so both hosts appear in the failures.
    auto result = hosts.with_active_connection(hosts.table().hosts, kBarsStep, [&] { return c.superseded; });
    query.reset();
    EXPECT_FALSE(result.ok()) << c.name;
    // Stopped early or failed by a check: the walk reports a cancel by its kind.
    EXPECT_TRUE(result.cancelled()) << c.name;
    std::vector<std::string> texts;
    for (const auto& failure : result.failures()) {
      // The exact connect error is covered elsewhere; here it is shortened so that the table can
      // tell a refused connection from a check's own text.
      texts.push_back(failure.host == refused->host() && failure.error.rfind("io: ", 0) == 0 ? "refused"
                                                                                             : failure.error);
    }
    EXPECT_EQ(texts, c.failure_texts) << c.name;
    EXPECT_EQ(good->connection_count(), c.connections) << c.name;
    // Setup makes two requests per connection. Finding no third one shows that the check after
    // connecting stopped the bars step from running.
    EXPECT_EQ(good->requests().size(), 2 * c.connections) << c.name << ": only the setup requests";
  }
}

// ---- cool-down ----

TEST_F(PoolTest, FailedHostsCoolDownForThirtySecondsUnlessAllAreCoolingDown) {
  // The addresses are never contacted: the test uses try_list on a slot filled by hand, together
  // with record_outcome and the test clock.
  const std::vector<std::string> all = {"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"};
  set_pool_hosts(all);
  auto hosts = pool(all);

  hosts.record_outcome("127.0.0.1:3", std::vector<HostFailure>{{"127.0.0.1:1", "io: x"}, {"127.0.0.1:2", "frame: y"}});
  // The logged text has its spaces written as \x20, so an error stays one field of the line.
  EXPECT_EQ(lines(), (std::vector<std::string>{"market.host.failed host=127.0.0.1:1 error=io:\\x20x",
                                               "market.host.failed host=127.0.0.1:2 error=frame:\\x20y"}));
  EXPECT_EQ(hosts.try_list(), std::vector<std::string>{"127.0.0.1:3"});
  // Checks the exact limit: one nanosecond before the end the hosts are still held back, and at
  // the end itself they are available again.
  advance(kCooldown - 1ns);
  EXPECT_EQ(hosts.try_list(), std::vector<std::string>{"127.0.0.1:3"});
  advance(1ns);
  EXPECT_EQ(hosts.try_list(), all);

  // Every host cooling down: all of them, in pool order.
  hosts.record_outcome(std::nullopt,
                       std::vector<HostFailure>{{"127.0.0.1:3", "a"}, {"127.0.0.1:1", "b"}, {"127.0.0.1:2", "c"}});
  // The order is that of the pool, not the 3, 1, 2 order in which the failures were recorded.
  EXPECT_EQ(hosts.try_list(), all);

  // An answer ends its host's cool-down; a new failure restarts one.
  advance(10s);
  // Taking the three failures above as time 0, this happens at 10 s. Port 2 is freed by its
  // answer, port 1 now cools down until 40 s, and port 3 keeps its end at 30 s.
  hosts.record_outcome("127.0.0.1:2", std::vector<HostFailure>{{"127.0.0.1:1", "again"}});
  EXPECT_EQ(hosts.try_list(), std::vector<std::string>{"127.0.0.1:2"});
  // The clock is now at 30 s, so port 3 is back while port 1 has 10 s left.
  advance(20s);
  EXPECT_EQ(hosts.try_list(), (std::vector<std::string>{"127.0.0.1:2", "127.0.0.1:3"}));
  // available_hosts takes the time as an argument, so the state at 40 s can be checked without
  // moving the clock.
  EXPECT_EQ(hosts.available_hosts(now() + 10s), all);
}

TEST_F(PoolTest, AHostThatAnsweredWithoutBarsDoesNotCoolDown) {
  const std::vector<std::string> all = {"127.0.0.1:1", "127.0.0.1:2"};
  set_pool_hosts(all);
  auto hosts = pool(all);
  // A no_data failure means that the host did reply, so it causes neither a cool-down nor a log
  // line. The second host's failure is there for contrast.
  hosts.record_outcome(std::nullopt, std::vector<HostFailure>{{"127.0.0.1:1", "empty 1D response", StepFailure::Kind::no_data},
                                                              {"127.0.0.1:2", "io: x"}});
  EXPECT_EQ(lines(), std::vector<std::string>{"market.host.failed host=127.0.0.1:2 error=io:\\x20x"});
  EXPECT_EQ(hosts.try_list(), std::vector<std::string>{"127.0.0.1:1"});
}

TEST_F(PoolTest, RecordOutcomeInsideAMarketQueryDoesNothing) {
  set_pool_hosts({"127.0.0.1:1"});
  auto hosts = pool({"127.0.0.1:1"});
  InsideQuery query;
  // Both the cool-down and the log line must be missing, since a walk inside a query has no say
  // over the shared pool.
  hosts.record_outcome(std::nullopt, std::vector<HostFailure>{{"127.0.0.1:1", "down"}});
  EXPECT_TRUE(pool_slot_.snapshot().cooldown.empty());
  EXPECT_TRUE(lines().empty());
}

// ---- probes and the benchmark ----

TEST_F(PoolTest, ProbeAsksForOneDailyBarOfSh600000) {
  auto good = fake_host();
  // The table of this pool is empty, which shows that probe_host needs just the host it is given.
  auto probe = pool().probe_host(good->host());
  EXPECT_EQ(probe.host, good->host());
  EXPECT_TRUE(probe.ok);
  EXPECT_FALSE(probe.error);
  EXPECT_GE(probe.latency_ms, 0.0);
  auto requests = good->requests();
  // Two setup requests come first, so the probe's own bars request is at index 2.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].command, 0x052D);
  // market 1, "600000", category 9 (day), 1, start 0, count 1, ten zero bytes
  const std::vector<std::uint8_t> body = {0x01, 0x00, '6',  '0', '0', '0', '0', '0', 0x09, 0x00, 0x01, 0x00, 0x00,
                                          0x00, 0x01, 0x00, 0,   0,   0,   0,   0,   0,    0,    0,    0,    0};
  EXPECT_EQ(requests[2].body, body);
  EXPECT_EQ(good->connection_count(), 1u);
}

TEST_F(PoolTest, FailedProbesCarryTheirErrorText) {
  auto refused = refusing_host();
  auto empty = fake_host(rule(TdxBehaviour::empty));
  auto zlib = fake_host(rule(TdxBehaviour::damaged_zlib));
  // An empty reply is a failed probe although the host answered. The address without a port is
  // turned down as an argument error, and its probe still carries a latency of at least 0.
  const std::pair<std::string, std::string> cases[] = {
      {refused->host(), "io: connect: Connection refused"},
      {empty->host(), "daily capability probe returned empty data"},
      {zlib->host(), "frame: zlib: "},
      {"127.0.0.1", "invalid argument: invalid host 127.0.0.1: "},
  };
  auto hosts = pool();
  for (const auto& [host, text] : cases) {
    auto probe = hosts.probe_host(host);
    EXPECT_FALSE(probe.ok) << host;
    ASSERT_TRUE(probe.error) << host;
    EXPECT_EQ(probe.error->rfind(text, 0), 0u) << *probe.error;
    EXPECT_GE(probe.latency_ms, 0.0);
  }
}

TEST(RankProbes, SuccessesFirstThenByLatencyWithTiesInInputOrder) {
  using contracts::HostProbe;
  // Success outranks speed: f2 at 0.1 comes after s1 at 2.0. The pairs s1/s3 and f1/f3 have equal
  // latency and must keep their input order, so the sort has to be stable.
  std::vector<HostProbe> input = {
      {"f1", false, 0.3, "x"},         {"s1", true, 2.0, std::nullopt}, {"s2", true, 1.0, std::nullopt},
      {"f2", false, 0.1, "y"},         {"s3", true, 2.0, std::nullopt}, {"f3", false, 0.3, "z"},
      {"s4", true, 0.0, std::nullopt},
  };
  std::vector<std::string> order;
  for (const auto& probe : rank_probes(input)) order.push_back(probe.host);
  EXPECT_EQ(order, (std::vector<std::string>{"s4", "s2", "s1", "s3", "f2", "f1", "f3"}));
}

TEST_F(PoolTest, BenchmarkWithoutSuccessResetsTheHeldConnection) {
  auto good = fake_host();
  auto a = refusing_host();
  auto b = refusing_host();
  auto hosts = pool({good->host()});
  ASSERT_TRUE(hosts.with_active_connection(hosts.table().hosts, kBarsStep).ok());

  // The benchmarked hosts are not in the pool's table; the ranking that is stored comes from the
  // argument.
  auto probes = hosts.run_benchmark(std::vector<std::string>{a->host(), b->host()});
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_FALSE(probes[0].ok || probes[1].ok);
  EXPECT_LE(probes[0].latency_ms, probes[1].latency_ms);
  // With no successful probe there is no best host, so the held connection cannot belong to one
  // and is dropped, even though its host was not among those probed.
  EXPECT_EQ(lines("market.connection.reset"),
            std::vector<std::string>{"market.connection.reset host=" + good->host() + " reason=benchmark_reranked"});
  EXPECT_FALSE(connection_slot_.held_host());
  auto content = pool_slot_.snapshot();
  // Failed hosts are stored in ranked order too, so a later walk still has something to try.
  EXPECT_EQ(content.hosts, (std::vector<std::string>{probes[0].host, probes[1].host}));
  EXPECT_EQ(content.cooldown.size(), 2u);
}

TEST_F(PoolTest, BenchmarkKeepsAHeldConnectionOnlyToTheNewBestHost) {
  auto best = fake_host();
  auto slow = fake_host(rule(TdxBehaviour::delay, corvane_tdx::wire::kCmdBars, 120ms));
  auto hosts = pool({best->host(), slow->host()});
  ASSERT_TRUE(hosts.with_active_connection(std::vector<std::string>{best->host()}, kBarsStep).ok());

  auto probes = hosts.run_benchmark(hosts.table().hosts);
  // The test depends on this ranking, which the 120 ms delay of the other host brings about.
  ASSERT_EQ(probes[0].host, best->host());
  EXPECT_TRUE(lines("market.connection.reset").empty());
  EXPECT_EQ(connection_slot_.held_host(), best->host());

  // A held connection to a host that is not ranked first goes.
  ASSERT_TRUE(hosts.with_active_connection(std::vector<std::string>{slow->host()}, kBarsStep).ok());
  // The walk just before moved the held connection to the slow host. The benchmark ranks the other
  // host first again, so this time the connection is reset.
  hosts.run_benchmark(hosts.table().hosts);
  EXPECT_EQ(lines("market.connection.reset").size(), 1u);
  EXPECT_FALSE(connection_slot_.held_host());
}

TEST_F(PoolTest, BenchmarkClearsTheCooldownOfHostsThatAnswer) {
  auto good = fake_host();
  auto hosts = pool({good->host()});
  // The pool has not been built yet; a cool-down can be recorded all the same.
  hosts.record_outcome(std::nullopt, std::vector<HostFailure>{{good->host(), "earlier"}});
  ASSERT_EQ(pool_slot_.snapshot().cooldown.size(), 1u);
  // The clock does not move in between, so the cool-down is lifted by the successful probe and not
  // by its expiry.
  auto probes = hosts.run_benchmark(hosts.table().hosts);
  ASSERT_TRUE(probes[0].ok);
  EXPECT_TRUE(pool_slot_.snapshot().cooldown.empty());
}

// ---- steps, tables and slots ----

TEST_F(PoolTest, RecentTradesStep) {
  auto good = fake_host();
  auto hosts = pool({good->host()});
  Step<std::vector<corvane_tdx::TdxTrade>> trades = [](Client& client) {
    return request_recent_trades({corvane_tdx::kMarketShanghai, *corvane_tdx::SecurityCode::parse("600000"), 25},
                                 client);
  };
  auto result = hosts.with_active_connection(hosts.table().hosts, trades);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.success().value.size(), 25u);

  // A count of 0 is turned down as an invalid argument. There is no second host to fall back on,
  // so the walk fails and its first failure carries that text.
  Step<std::vector<corvane_tdx::TdxTrade>> none = [](Client& client) {
    return request_recent_trades({corvane_tdx::kMarketShanghai, *corvane_tdx::SecurityCode::parse("600000"), 0},
                                 client);
  };
  auto refused = hosts.with_active_connection(hosts.table().hosts, none);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failures()[0].error, "invalid argument: transaction request count must be positive");
}

TEST(HostTable, ParsesCommaSeparatedHosts) {
  // Spaces around an entry are trimmed and empty entries are skipped. When nothing is left the
  // result is nullopt and not an empty table, so a caller can tell that no hosts were given.
  const std::pair<std::string_view, std::optional<std::vector<std::string>>> cases[] = {
      {"127.0.0.1:7709", std::vector<std::string>{"127.0.0.1:7709"}},
      {" 127.0.0.1:1 ,127.0.0.1:2,, ", std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2"}},
      {"", std::nullopt},
      {" , ,", std::nullopt},
  };
  for (const auto& [text, hosts] : cases) {
    auto table = HostTable::parse_list(text);
    // ASSERT, because the comparison below reads the expected hosts, which have a value just when
    // the table has one.
    ASSERT_EQ(table.has_value(), hosts.has_value()) << text;
    if (table) {
      EXPECT_EQ(table->hosts, *hosts) << text;
    }
  }
}

TEST(HostTable, BuiltInHostsAreNumericAddressesOnTheirPorts) {
  // The size is pinned because the port check below depends on position: inserting a host before
  // index 10 would shift the one entry on port 80.
  ASSERT_EQ(DEFAULT_HOSTS.size(), 19u);
  for (std::size_t i = 0; i < DEFAULT_HOSTS.size(); ++i) {
    std::string host(DEFAULT_HOSTS[i]);
    auto addresses = corvane_tdx::wire::resolve_host(host);
    ASSERT_TRUE(addresses.ok()) << host;
    EXPECT_EQ(addresses->front().family, corvane_tdx::wire::ResolvedAddress::Family::ipv4) << host;
    EXPECT_TRUE(host.ends_with(i == 10 ? ":80" : ":7709")) << host;
  }
  EXPECT_EQ(HostTable::defaults().hosts.size(), 19u);
}

TEST(ProcessSlots, BuiltOnceAndEmpty) {
  const auto& pool = host_pool_slot();
  const auto& connection = active_connection_slot();
  ASSERT_TRUE(pool.ok() && connection.ok());
  // Comparing addresses shows that repeated calls hand out the same object and not equal copies.
  EXPECT_EQ(pool->get(), host_pool_slot()->get());
  EXPECT_EQ(connection->get(), active_connection_slot()->get());
  // This needs the process-wide slots to be unused so far; the pool tests keep to their fixture's
  // slots, so test order does not matter here.
  EXPECT_TRUE((*pool)->snapshot().hosts.empty());
  EXPECT_FALSE((*connection)->held_host());
  auto shared = HostPool::shared();
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared->table().hosts, HostTable::defaults().hosts);
}

// ---- concurrency ----

TEST_F(PoolTest, ConcurrentWalksShareOneConnectionOrUseTheirOwn) {
  auto first = fake_host();
  auto second = fake_host();
  // Nothing here should ever time out, however slow the machine.
  auto hosts = pool({first->host(), second->host()}, 10s);
  constexpr int kThreads = 8;
  constexpr int kWalks = 5;
  std::atomic<int> answered_first{0};
  std::atomic<int> private_ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads start; the other
    // captures are references that stay valid until the join.
    threads.emplace_back([&, t] {
      std::optional<InsideQuery> query;
      // Odd threads walk as market queries with private connections, even ones compete for the
      // shared connection, which gives four threads of each sort.
      if (t % 2 == 1) query.emplace();
      for (int i = 0; i < kWalks; ++i) {
        auto result = hosts.with_active_connection(hosts.table().hosts, kBarsStep);
        // The threads make no assertions of their own. A failed walk leaves its counter short, and
        // the totals after the join reveal it.
        if (!result.ok()) continue;
        if (query) {
          ++private_ok;
        } else if (result.success().host == first->host()) {
          ++answered_first;
        }
        // On the odd threads this runs inside the guard and so changes nothing; on the even ones
        // it records the answer in the shared slot.
        hosts.record_outcome(result.answered_host(), result.failures());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 / 2 * 5 = 20 walks of each sort. The first host has to answer all of them, which is why the
  // second one sees no connection.
  EXPECT_EQ(answered_first.load(), kThreads / 2 * kWalks);
  EXPECT_EQ(private_ok.load(), kThreads / 2 * kWalks);
  // One shared connection, plus one private connection per private walk.
  EXPECT_EQ(first->connection_count(), 1u + kThreads / 2 * kWalks);
  EXPECT_EQ(second->connection_count(), 0u);
  EXPECT_TRUE(first->violations().empty());
}

}  // namespace
}  // namespace corvane_zozi_lib::market_data::hosts
