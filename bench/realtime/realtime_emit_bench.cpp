// Realtime emit through the host: 3 producer threads x 20,000 trade events
// into one shared emitter over the headless host. Reports the per-emit time
// (serialising the payload, waiting for the host's delivery lock, delivery)
// and the lag from the start of an emit to the page callback, which for the
// headless host stands in for the main loop's delay.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "host/headless/headless_app.h"
#include "market_data/history/bar_buckets.h"
#include "realtime/realtime.h"

namespace corvane_zozi_lib::realtime {
namespace {

using Clock = std::chrono::steady_clock;

// Measures how long an emit takes and how soon its payload reaches the host's event callback, with
// three competing threads and with one alone. A producer stamps a thread-local start time and
// emits; the callback runs on that same thread, so it can read the stamp directly. Emit times go
// to one vector per thread and lags to a shared vector guarded by the delivery lock. Both are
// merged after the threads have joined.
constexpr int kProducers = 3;
constexpr std::uint64_t kEventsPerProducer = 20000;

// With one shared variable, a producer waiting for the lock would have its stamp overwritten by
// another.
thread_local Clock::time_point emit_started;

// Derives the fields from the event number, so runs are repeatable. Event 3 has trade ids 3 to 6,
// price 37000.53, quantity 0.004 and side "buy". The producer number changes just the request id.
market_adapter::RealtimeEvent trade(std::uint64_t producer, std::uint64_t i) {
  contracts::RealtimeTradeEvent e;
  e.header = {1700000000000000 + producer, "binance_spot", "BINANCE:BTCUSDT", contracts::Resolution::m1, i};
  e.trade_id = static_cast<std::int64_t>(i);
  e.first_trade_id = e.trade_id;
  e.last_trade_id = e.trade_id + 3;
  e.trade_time_ms = 1700000000000 + static_cast<std::int64_t>(i) * 7;
  e.bar_time = market_data::history::bar_time(e.trade_time_ms, contracts::Resolution::m1).value_or(0);
  e.price = 37000.5 + static_cast<double>(i % 100) * 0.01;
  e.quantity = 0.001 * static_cast<double>(1 + i % 17);
  e.side = (i % 2) ? "buy" : "sell";
  return {std::move(e)};
}

// Picks the element at the rounded-down rank: for 600,000 samples and p = 0.99 that is index
// 593,999. The vector is partly reordered, which is why it is not const. An empty one gives 0.
double percentile(std::vector<std::int64_t>& ns, double p) {
  if (ns.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(ns.size() - 1));
  std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(k), ns.end());
  return static_cast<double>(ns[k]);
}

void BM_RealtimeEmitThreeProducers(benchmark::State& state) {
  std::vector<std::int64_t> emit_ns;
  std::vector<std::int64_t> lag_ns;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    host::headless::HeadlessApp app;
    std::vector<std::int64_t> lags;
    // Room for all 60,000 entries up front, as growing the vector would happen under the delivery
    // lock and count as emit time.
    lags.reserve(kProducers * kEventsPerProducer);
    std::uint64_t payload_bytes = 0;
    // Runs on the emitting thread under the host's delivery lock.
    app.on_event([&](std::string_view, const std::string& payload) {
      lags.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - emit_started).count());
      payload_bytes += payload.size();
    });
    auto emitter = std::make_shared<RealtimeEmitter>(app);
    std::vector<std::vector<std::int64_t>> per_thread(kProducers);
    // The extra place is for the benchmark thread, which releases the producers.
    std::barrier go(kProducers + 1);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        std::shared_ptr<market_adapter::RealtimeSink> sink = emitter;
        // The outer vector has its full size already, so this reference stays valid and the
        // threads need no lock.
        auto& mine = per_thread[static_cast<std::size_t>(p)];
        mine.reserve(kEventsPerProducer);
        go.arrive_and_wait();
        for (std::uint64_t i = 0; i < kEventsPerProducer; ++i) {
          // Built before the stamp, so making the event is not part of the emit time.
          auto event = trade(static_cast<std::uint64_t>(p), i);
          emit_started = Clock::now();
          auto emitted = sink->emit(std::move(event));
          mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - emit_started).count());
          if (!emitted) std::abort();
        }
      });
    }
    // Taken before the barrier opens, so no producer's work can precede it; waiting for late
    // threads is included.
    const auto begin = Clock::now();
    go.arrive_and_wait();
    for (auto& t : producers) t.join();
    // Manual time leaves host construction and the merging below out of the result.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    for (auto& v : per_thread) emit_ns.insert(emit_ns.end(), v.begin(), v.end());
    lag_ns.insert(lag_ns.end(), lags.begin(), lags.end());
    bytes += payload_bytes;
  }
  const auto events = static_cast<double>(state.iterations() * kProducers * kEventsPerProducer);
  state.counters["events_per_s"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
  state.counters["emit_p50_ns"] = percentile(emit_ns, 0.50);
  state.counters["emit_p99_ns"] = percentile(emit_ns, 0.99);
  state.counters["lag_p50_ns"] = percentile(lag_ns, 0.50);
  state.counters["lag_p99_ns"] = percentile(lag_ns, 0.99);
  state.counters["lag_max_ns"] =
      lag_ns.empty() ? 0.0 : static_cast<double>(*std::max_element(lag_ns.begin(), lag_ns.end()));
  state.counters["payload_bytes"] = static_cast<double>(bytes) / events;
}
BENCHMARK(BM_RealtimeEmitThreeProducers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The same events from one thread: the cost of an emit without contention.
void BM_RealtimeEmitOneProducer(benchmark::State& state) {
  host::headless::HeadlessApp app;
  std::uint64_t delivered = 0;
  app.on_event([&](std::string_view, const std::string&) { ++delivered; });
  RealtimeEmitter emitter(app);
  std::uint64_t i = 0;
  for (auto _ : state) {
    // Unlike the run with three producers, this one times the building of the event as well.
    auto event = trade(0, i++);
    benchmark::DoNotOptimize(emitter.emit(std::move(event)));
  }
  // Counts events that reached the callback rather than calls to emit.
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
}
BENCHMARK(BM_RealtimeEmitOneProducer);

}  // namespace
}  // namespace corvane_zozi_lib::realtime
