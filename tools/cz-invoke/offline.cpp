#include "cz-invoke/offline.h"

#include <cstdlib>
#include <string>

#include "market_providers/builtin.h"

namespace corvane_zozi_tools::cz_invoke {

namespace {

using corvane_zozi_lib::make_err;
using corvane_zozi_lib::Result;
using corvane_zozi_lib::contracts::AppError;
using corvane_zozi_lib::market_adapter::ProviderHandle;

const VenueSeam* seam_of(std::string_view provider_id) {
  for (const VenueSeam& seam : kVenueSeams) {
    if (seam.provider_id == provider_id) return &seam;
  }
  return nullptr;
}

class OfflineTdxServices final : public corvane_zozi_lib::lib::TdxServices {
 public:
  Result<corvane_zozi_lib::contracts::RecentTradesResponse, AppError> recent_trades(
      std::string, corvane_zozi_lib::contracts::SymbolKind, std::uint64_t) const override {
    return make_err(offline_error(kTdxHostsVariable));
  }
  Result<std::vector<corvane_zozi_lib::contracts::HostProbe>, AppError> run_benchmark() const override {
    return make_err(offline_error(kTdxHostsVariable));
  }
};

}  // namespace

bool variable_is_set(std::string_view variable) {
  const char* value = std::getenv(std::string(variable).c_str());
  return value != nullptr && *value != '\0';
}

AppError offline_error(std::string_view variable) {
  return AppError::with_message("market_data_source_unavailable", "cz-invoke does not leave the machine: set " +
                                                                      std::string(variable) +
                                                                      " to a local fake, or start it with --live");
}

std::vector<ProviderHandle> offline_providers(std::vector<ProviderHandle> builtin) {
  for (ProviderHandle& provider : builtin) {
    const VenueSeam* seam = seam_of(provider->descriptor().id);
    if (seam == nullptr || variable_is_set(seam->variable)) continue;
    provider =
        corvane_zozi_lib::market_providers::refusing_provider(provider->descriptor(), offline_error(seam->variable));
  }
  return builtin;
}

std::shared_ptr<corvane_zozi_lib::lib::TdxServices> offline_tdx_services() {
  return std::make_shared<OfflineTdxServices>();
}

}  // namespace corvane_zozi_tools::cz_invoke
