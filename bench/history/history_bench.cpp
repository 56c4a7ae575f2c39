// get_history_bars of 12,000 bars from a fake provider, end to end through
// the headless host and the real dispatcher (task, blocking job, router
// checks, reply text, diagnostic line), next to its two largest parts alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "diagnostics/diagnostics.h"
#include "fake_providers/fake_providers.h"
#include "host/headless/headless_app.h"
#include "json/reader.h"
#include "lib/app_states.h"
#include "lib/dispatcher.h"
#include "market_router/market_router.h"
#include "runtime/task_runtime.h"

namespace {

using namespace corvane_zozi_lib;

// One app for the whole program, its router over the fakes. Leaked: the
// runtime's threads live until exit.
struct Setup {
  // Members are built in the order they are declared, not as listed here. The dispatcher takes app
  // and runtime, so it must stay declared after both.
  Setup() : fakes(fake_providers::builtin_fakes()), dispatcher(app, runtime) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cz-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the template is a writable string;
    // afterwards tmpl holds the real directory name.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    ::setenv("CORVANE_WORKSPACE_ROOT", (tmpl + "/root").c_str(), 1);
    // The workspace root is already in the environment at this point, so code that reads it from
    // here on gets the temporary directory.
    lib::register_states(app.states());
    // Registered under its type, which is how BM_RouterHistory finds the same router that the
    // commands use.
    app.states().manage(std::make_shared<market_router::MarketRouter>(fake_providers::fake_router(fakes).value()),
                        "MarketRouter");
    app.set_handler(dispatcher.handler());
    // The lines are part of the work; the terminal is not.
    diagnostics::set_sink([](std::string_view) {});
  }
  fake_providers::FakeSet fakes;
  host::headless::HeadlessApp app;
  runtime::TaskRuntime runtime;
  lib::Dispatcher dispatcher;
};

// Built on the first call and shared by the benchmarks that need the app, so its setup runs once
// per process.
Setup& setup() {
  static Setup* const instance = new Setup;
  return *instance;
}

// Splices the count into otherwise fixed arguments: 100 gives "count":100. BM_RouterHistory asks
// for the same history without the command layer, so the two should be changed together.
json::Value history_args(std::int64_t count) {
  return json::read(R"({"providerId":"tdx","symbol":"SH:600000","kind":"stock","resolution":"1D",)"
                    R"("adjustment":"none","count":)" +
                    std::to_string(count) + R"(,"includeQuote":false,"requestIncarnation":1})")
      .value();
}

// Sends one command at a time and waits for its answer before the next, so the figure is latency
// and not throughput under load.
void BM_HistoryThroughDispatcher(benchmark::State& state) {
  Setup& s = setup();
  const json::Value args = history_args(state.range(0));
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The responder holds references to these locals, so the iteration may not end before the
    // answer has come.
    bool done = false;
    bool ok = false;
    s.app.invoke(
        {"get_history_bars", args, false, std::string("main"), host::Responder([&](bool answered_ok, std::string text) {
           // The answer can arrive on another thread, so the results are written under the lock
           // that the waiting side holds when it reads them.
           std::lock_guard lock(mutex);
           bytes = text.size();
           ok = answered_ok;
           done = true;
           cv.notify_one();
         })});
    std::unique_lock lock(mutex);
    // The predicate covers an answer that arrives before the wait begins, as well as spurious
    // wakeups.
    cv.wait(lock, [&] { return done; });
    if (!ok) {
      state.SkipWithError("get_history_bars was rejected");
      break;
    }
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
// Two sizes tell the fixed cost of a call from the cost per bar. Wall time is used because work
// done on other threads is absent from this thread's CPU time.
BENCHMARK(BM_HistoryThroughDispatcher)->Arg(12000)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The blocking job alone: the fake's answer and the router's checks.
void BM_RouterHistory(benchmark::State& state) {
  Setup& s = setup();
  const auto& router = *s.app.states().get<market_router::MarketRouter>();
  for (auto _ : state) {
    // Rebuilt on each pass because the call below takes it by move.
    market_adapter::HistoryRequest request{"tdx",
                                           "SH:600000",
                                           static_cast<std::uint64_t>(state.range(0)),
                                           contracts::Adjustment::none,
                                           false,
                                           contracts::SymbolKind::stock,
                                           contracts::Resolution::d1};
    auto answer = market_router::history(router, std::move(request));
    if (!answer) state.SkipWithError("history failed");
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RouterHistory)->Arg(12000)->Unit(benchmark::kMicrosecond);

// The reply text alone.
void BM_HistoryReplyText(benchmark::State& state) {
  contracts::HistoryResponse reply;
  reply.symbol = "SH:600000";
  // The bars are made once before the loop, leaving only serialize() in the timing.
  reply.bars = fake_providers::good_bars(static_cast<std::size_t>(state.range(0)));
  reply.diagnostics = {"corvane-tdx", "fake", 1.0};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = reply.serialize();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_HistoryReplyText)->Arg(12000)->Unit(benchmark::kMicrosecond);

}  // namespace
