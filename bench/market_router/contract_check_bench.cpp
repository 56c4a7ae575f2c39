// The catalog contract check over the largest answer it accepts.
#include <benchmark/benchmark.h>

#include "fake_providers/fake_providers.h"
#include "market_providers/builtin.h"
#include "market_router/market_router.h"

namespace {

using namespace corvane_zozi_lib;

// Times check_contract on a generated good catalog of kMaxCatalogInstruments entries. The catalog
// is built once, ahead of the timed loop, so the figure holds the check alone. A refusal marks the
// run as failed, so a quick rejection cannot pass for a fast check.
void check(benchmark::State& state, const contracts::ProviderDescriptor& d, std::string_view venue) {
  const auto instruments = fake_providers::good_catalog(d, venue, market_router::kMaxCatalogInstruments);
  for (auto _ : state) {
    auto result = market_router::check_contract(d, venue, instruments);
    if (!result.ok()) state.SkipWithError("contract refused the catalog");
    benchmark::DoNotOptimize(result);
  }
  // Throughput is counted in instruments, not in calls to the check.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(instruments.size()));
}

void BM_CheckContractCrypto100k(benchmark::State& state) {
  check(state, market_providers::binance_spot_descriptor(), "BINANCE");
}
void BM_CheckContractPrediction100k(benchmark::State& state) {
  check(state, market_providers::polymarket_descriptor(), "POLYMARKET");
}

BENCHMARK(BM_CheckContractCrypto100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckContractPrediction100k)->Unit(benchmark::kMillisecond);

}  // namespace
