// OKX figures against the fakes on 127.0.0.1: push translation of 100,000
// trades-all rows in pushes of 1, 10 and 50 rows, the parse of a
// 10,000-row instruments reply, a 12,000-bar history (wall time with the
// mandated 110 ms pauses, and that time minus them), and the time from a
// realtime start to "connected" on a kept connection against a fresh one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_okx_rest.h"
#include "fakes/fake_okx_ws.h"
#include "json/reader.h"
#include "market_providers/okx/rest_operations.h"
#include "market_providers/okx/sessions.h"
#include "market_providers/okx/stream_translation.h"
#include "net/shared_clients.h"

namespace {

using namespace corvane_zozi_lib;
using namespace corvane_zozi_lib::market_providers::okx;
using Clock = std::chrono::steady_clock;

// Feeds made-up OKX data to the provider's translation, parsing, history and realtime code. The
// translation runs hand prebuilt pushes to a sink that discards its events, so neither JSON
// building nor delivery weighs on the figure. The switch runs write a new request id to a shared
// cell, call start_realtime, then block on a ConnectedSink until the status for that id arrives.
// Ids must rise from one start to the next, because the sink remembers the highest id it has seen.
class NullSink final : public market_adapter::RealtimeSink {
 public:
  Result<Unit, AppError> emit(market_adapter::RealtimeEvent event) override {
    // Stops the compiler from dropping the work that built the event.
    benchmark::DoNotOptimize(event);
    return Unit{};
  }
};

// Waits for the "connected" status of a request id.
class ConnectedSink final : public market_adapter::RealtimeSink {
 public:
  Result<Unit, AppError> emit(market_adapter::RealtimeEvent event) override {
    // Any other kind of event gives null here and is accepted without effect.
    auto* status = std::get_if<contracts::RealtimeStatusEvent>(&event.body);
    if (status && status->status == "connected") {
      std::lock_guard lock(mutex_);
      // Taking the maximum keeps a late status of an older request from lowering the mark: after
      // 5, a late 4 leaves it at 5.
      connected_ = std::max(connected_, status->header.request_id);
      changed_.notify_all();
    }
    return Unit{};
  }
  // The predicate is tested before blocking, so a status that came ahead of the call is not
  // missed. Returns false when 20 seconds pass without it.
  bool wait(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return connected_ >= id; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Zero means nothing has connected yet, so request ids have to start at 1.
  std::uint64_t connected_ = 0;
};

// Builds the pushes as parsed JSON. The row count is rounded up to whole pushes: 100,000 rows at
// 50 a push make 2,000 pushes.
std::vector<json::Value> trade_pushes(std::size_t rows_per_push, std::size_t total) {
  std::vector<json::Value> pushes;
  std::int64_t ts = 1'704'103'200'000;
  for (std::size_t done = 0; done < total; done += rows_per_push) {
    std::string text = R"({"arg":{"channel":"trades-all","instId":"BTC-USDT"},"data":[)";
    // The time runs on across pushes and doubles as the trade id, so ids are unique and rising. At
    // 50 ms a row, 100,000 rows span about 83 minutes.
    for (std::size_t i = 0; i < rows_per_push; ++i, ts += 50) {
      if (i) text += ',';
      text += R"({"instId":"BTC-USDT","tradeId":")" + std::to_string(ts) + R"(","px":"42000.)" +
              std::to_string(i % 10) + R"(","sz":"0.015","side":"buy","ts":")" + std::to_string(ts) + R"("})";
    }
    pushes.push_back(json::read(text + "]}").value());
  }
  return pushes;
}

// The argument is the number of rows per push. The total stays at 100,000, so the three variants
// differ just in how often the per-push work is paid.
void BM_TranslateTrades(benchmark::State& state) {
  constexpr std::size_t kRows = 100'000;
  const auto rows_per_push = static_cast<std::size_t>(state.range(0));
  const auto pushes = trade_pushes(rows_per_push, kRows);
  SessionCommand command;
  command.subscription.symbol = "OKX:BTC-USDT";
  command.sink = std::make_shared<NullSink>();
  for (auto _ : state) {
    // Every pass replays the same timestamps from the start, so bar state left by the previous
    // pass would already be ahead of them.
    command.bar_state = std::make_shared<LiveBarState>();
    std::uint64_t sequence = 0;
    for (const auto& push : pushes) {
      if (!translate_push(SessionChannel::business_channel, command, push, sequence)) state.SkipWithError("refused");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  // The inverted rate is seconds per row; the console's SI prefix is what turns it into
  // nanoseconds.
  state.counters["ns_per_row"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRows),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_TranslateTrades)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_ParseInstruments10000(benchmark::State& state) {
  fakes::FakeOkxOptions options;
  options.extra_instruments = 10'000 - 4;
  const std::string body = R"({"code":"0","msg":"","data":)" + fakes::fake_okx_instruments(options, "SPOT") + "}";
  for (auto _ : state) {
    // Reading the JSON is inside the timing, together with the conversion of the rows.
    auto reply = json::read(body);
    std::size_t kept = 0;
    for (const auto& row : reply->find("data")->as_array()) {
      auto instrument = parse_instrument(OkxMarket::spot, row);
      // A row counts when parsing succeeded and also produced an instrument; a successful parse
      // may hold none.
      kept += instrument && *instrument ? 1 : 0;
    }
    benchmark::DoNotOptimize(kept);
  }
  state.counters["body_MiB"] = static_cast<double>(body.size()) / 1048576.0;
}
BENCHMARK(BM_ParseInstruments10000)->Unit(benchmark::kMillisecond);

void BM_History12000(benchmark::State& state) {
  fakes::FakeOkxOptions options;
  // A thousand candles more than the request asks for, so the history can be filled.
  options.candle_count = 13'000;
  auto fake = fakes::FakeOkxRest::start(options);
  RestEndpoint rest{(*fake)->base_url(),
                    []() -> const Result<net::HttpClient, AppError>& { return net::shared_market_http_client(); }};
  market_adapter::HistoryRequest request{"okx_spot",
                                         "OKX:BTC-USDT",
                                         12'000,
                                         contracts::Adjustment::none,
                                         false,
                                         contracts::SymbolKind::crypto,
                                         contracts::Resolution::m1};
  double pauses_ms = 0;
  for (auto _ : state) {
    int pauses = 0;
    // The pause hook counts its calls and really sleeps, so the wall time contains the pauses and
    // the counter tells how much to subtract.
    auto history = fetch_history(OkxMarket::spot, rest, request, nullptr, [&pauses] {
      ++pauses;
      std::this_thread::sleep_for(kHistoryPagePause);
    });
    // A short history is an error too, or it would look like a fast one.
    if (!history || history->bars.size() != 12'000) state.SkipWithError("history failed");
    // The 110 repeats kHistoryPagePause in milliseconds and must change with it. Ten pauses, for
    // example, give 1,100 ms.
    pauses_ms = pauses * 110.0;
  }
  state.counters["mandated_pauses_ms"] = pauses_ms;
}
// Sleeping takes no CPU time, so the figure has to be wall time.
BENCHMARK(BM_History12000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

market_adapter::RealtimeRequest realtime_request(std::shared_ptr<market_adapter::RealtimeRequestIdCell> cell,
                                                 std::uint64_t id) {
  // The cell is set before the request exists, so both carry the same id when the start sees them.
  cell->store(id);
  // Odd and even ids name different symbols, so consecutive requests really switch.
  return {id % 2 ? "OKX:BTC-USDT" : "OKX:ETH-USDT",
          "okx_spot",
          cell,
          id,
          contracts::SymbolKind::crypto,
          contracts::Resolution::m1};
}

void BM_SwitchOnKeptConnection(benchmark::State& state) {
  auto ws = fakes::FakeOkxWs::start();
  StreamEndpoint stream{(*ws)->base_url(), {}};
  RestEndpoint rest;
  auto cell = std::make_shared<market_adapter::RealtimeRequestIdCell>(0);
  auto sink = std::make_shared<ConnectedSink>();
  std::uint64_t id = 1;
  (void)start_realtime(OkxMarket::spot, rest, stream, realtime_request(cell, id), sink);
  // This first start is outside the loop and bears the cost of opening the connection.
  sink->wait(id);
  for (auto _ : state) {
    ++id;
    (void)start_realtime(OkxMarket::spot, rest, stream, realtime_request(cell, id), sink);
    if (!sink->wait(id)) state.SkipWithError("no connected status");
  }
  // The largest 63-bit value, which matches no request made here, so the sessions see their
  // request as outdated before the server goes.
  cell->store(~std::uint64_t{0} >> 1);
}
BENCHMARK(BM_SwitchOnKeptConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_SwitchOnFreshConnection(benchmark::State& state) {
  RestEndpoint rest;
  auto cell = std::make_shared<market_adapter::RealtimeRequestIdCell>(0);
  auto sink = std::make_shared<ConnectedSink>();
  std::uint64_t id = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto ws = fakes::FakeOkxWs::start();  // a new base: new sessions, new connections
    StreamEndpoint stream{(*ws)->base_url(), {}};
    state.ResumeTiming();
    ++id;
    (void)start_realtime(OkxMarket::spot, rest, stream, realtime_request(cell, id), sink);
    if (!sink->wait(id)) state.SkipWithError("no connected status");
    state.PauseTiming();
    cell->store(id + 1'000'000);  // leave the sessions idle before their server goes
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SwitchOnFreshConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
