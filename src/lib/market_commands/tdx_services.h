// lib: what the market commands need of the TDX quote client besides its
// provider: the recent-trades service and the benchmark of the built-in
// quote hosts. The application may register its own services as the state
// "TdxServices", as a std::shared_ptr<TdxServices> (states are found by the
// registered type; tests and tools register fakes; the application and
// cz-invoke register the TDX client with attach_tdx_client). Without one the
// build's own fallback answers market_data_source_unavailable, so a host
// that never attached the client sends nothing to the quote hosts.
// Implementations are called on blocking-pool threads, several at once, and
// must be safe for that.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "contracts/app_error.h"
#include "contracts/market_enums.h"
#include "contracts/market_replies.h"
#include "host/host.h"

namespace corvane_zozi_lib::lib {

class TdxServices {
 public:
  virtual ~TdxServices() = default;
  // The latest trades of `symbol` (canonical "VENUE:CODE"). Blocking.
  virtual Result<contracts::RecentTradesResponse, contracts::AppError> recent_trades(std::string symbol,
                                                                                     contracts::SymbolKind kind,
                                                                                     std::uint64_t count) const = 0;
  // One probe per built-in host, in the benchmark's order. Blocking.
  virtual Result<std::vector<contracts::HostProbe>, contracts::AppError> run_benchmark() const = 0;
};

// The services registered with `app`, or the build's own.
std::shared_ptr<const TdxServices> tdx_services(const host::AppHandle& app);

// The TDX client of this build as services: market_data::tdx over the
// application's quote hosts.
std::shared_ptr<TdxServices> tdx_client_services();

// Makes the TDX client the application's: registers tdx_client_services()
// as "TdxServices" and lets the TDX code see the market query that runs on
// its thread (private connections, the query's cancellation and deadline).
// The application does this at start-up, cz-invoke too.
void attach_tdx_client(host::StateRegistry& states);

}  // namespace corvane_zozi_lib::lib
