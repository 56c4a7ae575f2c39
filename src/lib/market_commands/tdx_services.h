// lib: what the market commands need of the TDX quote client besides its
// provider: the recent-trades service and the benchmark of the built-in
// quote hosts. The application may register its own services as the state
// "TdxServices", as a std::shared_ptr<TdxServices> (states are found by the
// registered type; tests and tools register fakes). Without one the build's
// own are used, which answer market_data_source_unavailable until the TDX
// client is part of the build. Implementations are called on blocking-pool
// threads, several at once, and must be safe for that.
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

}  // namespace corvane_zozi_lib::lib
