// A full history reply (12,000 bars with amounts) in the streamed form and in
// the value form, the bar checks on the same bars, and nlohmann::json writing
// the same reply as the floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "contracts/bars.h"
#include "contracts/market_replies.h"
#include "json/writer.h"

namespace {

namespace contracts = corvane_zozi_lib::contracts;
namespace json = corvane_zozi_lib::json;

// Sizes the generated history and also scales the item count in BM_ValidateBars, so the two stay
// in step.
constexpr std::size_t kBars = 12'000;

// Rounds to two decimals, as prices are quoted: 10.126 becomes 1012.6, then 1013, then 10.13.
double cents(double v) { return std::round(v * 100.0) / 100.0; }

// Built on the first call and then shared read-only by the benchmarks here, so they all work on
// the same bars.
const contracts::HistoryResponse& history() {
  static const contracts::HistoryResponse kHistory = [] {
    contracts::HistoryResponse reply;
    reply.symbol = "SH:600000";
    reply.series_kind = contracts::MarketSeriesKind::ohlcv;
    reply.diagnostics = {"corvane-tdx", "119.147.212.81:7709", 35.25};
    // The fixed seed gives the same bars on each run of a build, which keeps results comparable
    // between runs.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> step(-0.02, 0.02);
    reply.bars.reserve(kBars);
    double price = 10.0;
    std::int64_t time = 1'700'000'000;
    for (std::size_t i = 0; i < kBars; ++i) {
      // Only the stored values are rounded; price itself keeps its full precision from bar to bar.
      // Each open therefore equals the close of the bar before it.
      const double open = cents(price);
      price *= 1.0 + step(random);
      const double close = cents(price);
      // The factor is at least 1 for the high and at most 1 for the low, with a reach of 0.02 / 4,
      // or 0.5 percent. So low <= open, close <= high holds even after rounding: a top of 10.10
      // with a full step gives 10.1505, stored as 10.15.
      const double high = cents(std::max(open, close) * (1.0 + std::abs(step(random)) / 4));
      const double low = cents(std::min(open, close) * (1.0 - std::abs(step(random)) / 4));
      const double volume = std::round(std::abs(step(random)) * 1e8);
      // The amount is the volume times the mean of open and close: 1,000 at 10.00 and 10.10 gives
      // 10,050. It is set on each bar, which build_nlohmann relies on when it dereferences it.
      reply.bars.push_back({time, open, high, low, close, volume, volume * (open + close) / 2});
      // Times rise strictly, by 60 per bar.
      time += 60;
    }
    return reply;
  }();
  return kHistory;
}

nlohmann::json build_nlohmann() {
  const contracts::HistoryResponse& reply = history();
  nlohmann::json bars = nlohmann::json::array();
  for (const contracts::Bar& b : reply.bars) {
    // nlohmann turns a braced list into an object only when each element is a pair that starts
    // with a string; otherwise it becomes an array. Its default object type also sorts the keys,
    // so the member order differs from the order written here.
    bars.push_back({{"time", b.time},
                    {"open", b.open},
                    {"high", b.high},
                    {"low", b.low},
                    {"close", b.close},
                    {"volume", b.volume},
                    {"amount", *b.amount}});
  }
  return {{"symbol", reply.symbol},
          {"seriesKind", "ohlcv"},
          {"bars", std::move(bars)},
          {"diagnostics",
           {{"source", reply.diagnostics.source},
            {"host", reply.diagnostics.host},
            {"latencyMs", reply.diagnostics.latency_ms}}}};
}

// Call it after the loop, when state.iterations() is final. bytes is the size of one reply, and
// the total is right because each iteration writes the same reply.
void report_bytes(benchmark::State& state, std::size_t bytes) {
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The reply text as get_history_bars hands it over: one buffer, one pass.
void BM_HistoryStreamed(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = history().serialize();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  report_bytes(state, bytes);
}
BENCHMARK(BM_HistoryStreamed)->Unit(benchmark::kMicrosecond);

// The market query path: build the value, then write it.
void BM_HistoryValueForm(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::write(history().to_value());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  report_bytes(state, bytes);
}
BENCHMARK(BM_HistoryValueForm)->Unit(benchmark::kMicrosecond);

// Building the value alone.
void BM_HistoryToValue(benchmark::State& state) {
  for (auto _ : state) {
    // The value is destroyed at the end of each iteration, so freeing the tree is part of the
    // figure.
    json::Value value = history().to_value();
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_HistoryToValue)->Unit(benchmark::kMicrosecond);

void BM_ValidateBars(benchmark::State& state) {
  for (auto _ : state) {
    auto checked = contracts::validate_bars(history().bars, true);
    if (!checked.ok()) state.SkipWithError("bench bars refused");
    benchmark::DoNotOptimize(checked);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBars));
}
BENCHMARK(BM_ValidateBars)->Unit(benchmark::kMicrosecond);

// Floor: nlohmann writing a tree it already holds.
void BM_NlohmannDump(benchmark::State& state) {
  // Built before the loop, so that only dump() is timed.
  const nlohmann::json tree = build_nlohmann();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = tree.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  report_bytes(state, bytes);
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMicrosecond);

// nlohmann's whole reply: build its tree, then write it.
void BM_NlohmannBuildAndDump(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = build_nlohmann().dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NlohmannBuildAndDump)->Unit(benchmark::kMicrosecond);

// The writer alone, into a buffer kept from the previous run (no growth).
void BM_HistoryStreamedReusedBuffer(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // clear() empties the string but keeps its capacity, so after the first iteration the writer
    // finds the room it needs.
    out.clear();
    json::Writer writer(out);
    history().serialize(writer);
    benchmark::DoNotOptimize(out.data());
  }
  // The last iteration leaves its text in the buffer, so its size is that of one reply.
  report_bytes(state, out.size());
}
BENCHMARK(BM_HistoryStreamedReusedBuffer)->Unit(benchmark::kMicrosecond);

}  // namespace
