#include "lib/market_commands/tdx_services.h"

#include "market_adapter/builtin_providers.h"

namespace corvane_zozi_lib::lib {

namespace {

// The TDX client is not in this build: both services answer as the tdx
// provider's own operations do.
class UnavailableTdxServices final : public TdxServices {
 public:
  Result<contracts::RecentTradesResponse, contracts::AppError> recent_trades(std::string, contracts::SymbolKind,
                                                                             std::uint64_t) const override {
    return make_err(market_adapter::venue_unavailable(market_adapter::tdx_descriptor()));
  }
  Result<std::vector<contracts::HostProbe>, contracts::AppError> run_benchmark() const override {
    return make_err(market_adapter::venue_unavailable(market_adapter::tdx_descriptor()));
  }
};

}  // namespace

std::shared_ptr<const TdxServices> tdx_services(const host::AppHandle& app) {
  if (auto registered = app.states().get<TdxServices>()) return registered;
  static const auto* const built_in = new std::shared_ptr<const TdxServices>(std::make_shared<UnavailableTdxServices>());
  return *built_in;
}

}  // namespace corvane_zozi_lib::lib
