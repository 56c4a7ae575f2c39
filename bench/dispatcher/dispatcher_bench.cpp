// Command calls through the headless host and the real dispatcher: small
// synchronous commands (the per-call floor of the command layer) and, for
// comparison, an unknown name and a task command's round trip.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "host/headless/headless_app.h"
#include "json/reader.h"
#include "lib/app_states.h"
#include "lib/dispatcher.h"
#include "runtime/task_runtime.h"

namespace {

using namespace corvane_zozi_lib;

json::Value parse(std::string_view text) { return json::read(text).value(); }

// One app for the whole program, with a store of a few small entries in a
// fresh root. Leaked: the runtime's threads live until exit.
struct Setup {
  Setup() : dispatcher(app, runtime) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cz-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    ::setenv("CORVANE_WORKSPACE_ROOT", (tmpl + "/root").c_str(), 1);
    lib::register_states(app.states());
    app.set_handler(dispatcher.handler());
    for (int i = 0; i < 8; ++i) {
      std::string args =
          R"({"key":"corvane-zozi.bench.)" + std::to_string(i) + R"(","value":"value )" + std::to_string(i) + R"("})";
      bool ok = false;
      app.invoke({"workspace_state_set", parse(args), false, std::string("main"),
                  host::Responder([&ok](bool answered_ok, std::string) { ok = answered_ok; })});
      if (!ok) std::abort();
    }
  }
  host::headless::HeadlessApp app;
  runtime::TaskRuntime runtime;
  lib::Dispatcher dispatcher;
};

Setup& setup() {
  static Setup* const instance = new Setup;
  return *instance;
}

void BM_SyncCall(benchmark::State& state, const char* name, const char* args_json) {
  Setup& s = setup();
  const json::Value args = parse(args_json);
  std::int64_t answers = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    s.app.invoke({name, args, false, std::string("main"), host::Responder([&](bool, std::string text) {
                    ++answers;
                    bytes += text.size();
                  })});
  }
  if (answers != state.iterations()) state.SkipWithError("a call was not answered inline");
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_SyncCall, ai_api_cancel_unknown_id, "ai_api_cancel", R"({"requestId":"not-running"})");
BENCHMARK_CAPTURE(BM_SyncCall, workspace_state_load_8_entries, "workspace_state_load", "{}");
BENCHMARK_CAPTURE(BM_SyncCall, unknown_name, "no_such_command", "{}");

// A task command from invoke to its answer (input failure inside the task).
void BM_TaskRoundTrip(benchmark::State& state) {
  Setup& s = setup();
  const json::Value args = parse("{}");
  std::mutex mutex;
  std::condition_variable cv;
  for (auto _ : state) {
    bool done = false;
    s.app.invoke({"get_history_bars", args, false, std::string("main"), host::Responder([&](bool, std::string) {
                    std::lock_guard lock(mutex);
                    done = true;
                    cv.notify_one();
                  })});
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskRoundTrip)->UseRealTime();

}  // namespace
