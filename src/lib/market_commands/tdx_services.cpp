/*
 * Decides which TDX services the market commands talk to. tdx_services looks in the application's
 * registry on every call and hands out a shared fallback, which answers with an error, when
 * nothing is registered. attach_tdx_client puts the real client into that registry, so lookups
 * made before it get the fallback and later ones get the client.
 */
#include "lib/market_commands/tdx_services.h"

#include "market_data/tdx/tdx.h"
#include "market_providers/builtin.h"
#include "market_query/market_query_state.h"

namespace corvane_zozi_lib::lib {

namespace {

// The TDX client is not in this build: both services answer as the tdx
// provider's own operations do.
class UnavailableTdxServices final : public TdxServices {
 public:
  Result<contracts::RecentTradesResponse, contracts::AppError> recent_trades(std::string, contracts::SymbolKind,
                                                                             std::uint64_t) const override {
    return make_err(market_providers::venue_unavailable(market_providers::tdx_descriptor()));
  }
  Result<std::vector<contracts::HostProbe>, contracts::AppError> run_benchmark() const override {
    return make_err(market_providers::venue_unavailable(market_providers::tdx_descriptor()));
  }
};

// The build's TDX client over the application's quote hosts.
class TdxClientServices final : public TdxServices {
 public:
  Result<contracts::RecentTradesResponse, contracts::AppError> recent_trades(std::string symbol,
                                                                             contracts::SymbolKind kind,
                                                                             std::uint64_t count) const override {
    return market_data::tdx::recent_trades(symbol, kind, count);
  }
  Result<std::vector<contracts::HostProbe>, contracts::AppError> run_benchmark() const override {
    return market_data::tdx::run_benchmark();
  }
};

}  // namespace

// The return type is the base class on purpose: the registry finds a state by its registered type,
// and tdx_services asks for TdxServices, not for the concrete class.
std::shared_ptr<TdxServices> tdx_client_services() { return std::make_shared<TdxClientServices>(); }

void attach_tdx_client(host::StateRegistry& states) {
  // The gate goes in before the services are registered, so code that finds the client through the
  // registry also finds the gate in place. Both callbacks capture nothing and ask market_query
  // afresh each time they are called.
  market_data::tdx::install_query_gate(market_data::hosts::QueryGate{[] { return market_query::has_current_query(); },
                                                                     []() -> Result<Unit, std::string> {
                                                                       auto live = market_query::check_current_query();
                                                                       // A query that may not go on is reported as an error
                                                                       // holding its own std::string, which the caller can
                                                                       // keep.
                                                                       if (!live)
                                                                         return make_err(std::string(live.error()));
                                                                       return Unit{};
                                                                     }});
  states.manage(tdx_client_services(), "TdxServices");
}

std::shared_ptr<const TdxServices> tdx_services(const host::AppHandle& app) {
  if (auto registered = app.states().get<TdxServices>()) return registered;
  // Built once, on the first lookup that finds nothing; initialization of a function static is
  // thread-safe. The pointer is never deleted, so threads still running at process exit can go on
  // copying it.
  static const auto* const built_in =
      new std::shared_ptr<const TdxServices>(std::make_shared<UnavailableTdxServices>());
  return *built_in;
}

}  // namespace corvane_zozi_lib::lib
