// Pool build time: the first try list probes all 19 hosts in parallel, so it
// should take about as long as the slowest probe. "Blackholed" hosts accept
// the connection and never answer (not even the setup request), so each of
// their probes ends at the 1.5 s timeout; the build should take about that
// long, not a multiple of it. Real time is what counts here.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_tdx_server.h"
#include "market_data/hosts/host_pool.h"

namespace {

using namespace corvane_zozi_lib;
using namespace corvane_zozi_lib::market_data::hosts;

void BM_PoolBuild(benchmark::State& state) {
  const auto blackholed = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<fakes::FakeTdxServer>> fakes;
  HostTable table;
  for (std::size_t i = 0; i < DEFAULT_HOSTS.size(); ++i) {
    auto fake = fakes::FakeTdxServer::start();
    if (!fake) {
      state.SkipWithError(fake.error().c_str());
      return;
    }
    if (i < blackholed) {
      fakes::TdxRule silent;
      silent.behaviour = fakes::TdxBehaviour::silent;
      silent.command = corvane_tdx::wire::kCmdSetup;
      (*fake)->add_rule(silent);
    }
    table.hosts.push_back((*fake)->host());
    fakes.push_back(std::move(fake).value());
  }
  PoolOptions options;
  options.log = [](const diagnostics::Line&) {};
  std::size_t healthy = 0;
  for (auto _ : state) {
    HostPoolSlot pool_slot;  // a fresh, unbuilt pool every time
    ActiveConnectionSlot connection_slot;
    HostPool pool(table, pool_slot, connection_slot, options);
    auto hosts = pool.try_list();
    healthy = hosts.size();
    benchmark::DoNotOptimize(hosts);
  }
  state.counters["healthy"] = static_cast<double>(healthy);
}
BENCHMARK(BM_PoolBuild)
    ->ArgName("blackholed")
    ->Arg(0)
    ->Arg(3)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
