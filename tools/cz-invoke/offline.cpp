/*
 * Chooses, from environment variables and the --live flag, which market providers, TDX services
 * and folder picker the tool runs with. main passes the built-in provider list through
 * with_test_endpoints, which rebuilds the Binance and OKX entries around local bases, and, without
 * --live, through offline_providers, which swaps entries with no variable set for refusing ones.
 * The last two functions instead register objects in the application's state registry. Provider
 * selection treats an empty variable as unset, while the host list and the picker folder tell the
 * two apart. Results are not cached, so each call reads the environment again.
 */
#include "cz-invoke/offline.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "market_data/hosts/host_pool.h"
#include "market_data/tdx/tdx.h"
#include "market_providers/binance/binance_provider.h"
#include "market_providers/builtin.h"
#include "market_providers/okx/okx_provider.h"
#include "platform/folder_picker.h"

namespace corvane_zozi_tools::cz_invoke {

namespace {

using corvane_zozi_lib::make_err;
using corvane_zozi_lib::Result;
using corvane_zozi_lib::contracts::AppError;
using corvane_zozi_lib::market_adapter::ProviderHandle;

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

// Shares the empty-means-unset rule of variable_is_set; if the two differed, a provider could be
// taken off the offline list without being pointed at a local endpoint.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

bool variable_is_set(std::string_view variable) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* value = std::getenv(std::string(variable).c_str());
  return value != nullptr && *value != '\0';
}

AppError offline_error(std::string_view variable) {
  return AppError::with_message("market_data_source_unavailable", "cz-invoke does not leave the machine: set " +
                                                                      std::string(variable) +
                                                                      " to a local fake, or start it with --live");
}

// The built-in providers with the Binance ones pointed at the endpoints the
// CORVANE_TEST_BINANCE_* variables name. Once a market has one set, its
// others go to a closed local port, never to the public venue.
std::vector<ProviderHandle> with_test_endpoints(std::vector<ProviderHandle> providers) {
  namespace binance = corvane_zozi_lib::market_providers::binance;
  namespace okx = corvane_zozi_lib::market_providers::okx;
  namespace ids = corvane_zozi_lib::market_adapter;
  // A REST base and a stream base; once one is set, the other goes to a
  // closed local port, never to the public venue.
  struct Bases {
    std::string rest;
    std::string stream;
  };
  auto bases = [](const char* rest, const char* stream) -> std::optional<Bases> {
    auto rest_base = env(rest);
    auto stream_base = env(stream);
    if (!rest_base && !stream_base) return std::nullopt;
    return Bases{rest_base.value_or("http://127.0.0.1:1"), stream_base.value_or("ws://127.0.0.1:1")};
  };
  // Used only when a provider is rebuilt below, so setting this variable alone changes nothing.
  const auto ca_file = env("CORVANE_TEST_CA_FILE");
  const auto spot = bases("CORVANE_TEST_BINANCE_SPOT_REST", "CORVANE_TEST_BINANCE_SPOT_WS");
  const auto usdm = bases("CORVANE_TEST_BINANCE_USDM_REST", "CORVANE_TEST_BINANCE_USDM_WS");
  const auto okx_bases = bases("CORVANE_TEST_OKX_REST", "CORVANE_TEST_OKX_WS");
  for (auto& provider : providers) {
    const auto& d = provider->descriptor();
    if (spot && d.id == ids::kBinanceSpotProviderId)
      provider = binance::make_spot_provider(d, binance::BinanceEndpoints{spot->rest, spot->stream, ca_file});
    if (usdm && d.id == ids::kBinanceUsdmProviderId)
      provider = binance::make_usdm_provider(d, binance::BinanceEndpoints{usdm->rest, usdm->stream, ca_file});
    if (okx_bases && d.id == ids::kOkxSpotProviderId)
      provider = okx::make_spot_provider(d, okx::OkxEndpoints{okx_bases->rest, okx_bases->stream, ca_file});
    if (okx_bases && d.id == ids::kOkxSwapProviderId)
      provider = okx::make_swap_provider(d, okx::OkxEndpoints{okx_bases->rest, okx_bases->stream, ca_file});
  }
  return providers;
}

std::vector<ProviderHandle> offline_providers(std::vector<ProviderHandle> builtin) {
  for (ProviderHandle& provider : builtin) {
    const VenueSeam* first_seam = nullptr;
    bool any_set = false;
    for (const VenueSeam& seam : kVenueSeams) {
      if (seam.provider_id != provider->descriptor().id) continue;
      if (variable_is_set(seam.variable)) any_set = true;
      if (first_seam == nullptr) first_seam = &seam;
    }
    // A provider without a row in kVenueSeams passes through unchanged, so a new networked venue
    // needs a row there to be held back. For Binance spot with only the stream variable set, the
    // second row sets any_set and the provider is kept; with neither set, the error names the REST
    // variable, whose row comes first.
    if (first_seam == nullptr || any_set) continue;
    provider = corvane_zozi_lib::market_providers::refusing_provider(provider->descriptor(),
                                                                     offline_error(first_seam->variable));
  }
  return builtin;
}

// Returns the interface type, so manage in attach_tdx deduces TdxServices, not the private class.
std::shared_ptr<corvane_zozi_lib::lib::TdxServices> offline_tdx_services() {
  return std::make_shared<OfflineTdxServices>();
}

bool attach_tdx(corvane_zozi_lib::host::StateRegistry& states, bool use_fakes, bool live) {
  namespace hosts = corvane_zozi_lib::market_data::hosts;
  if (!use_fakes && (live || variable_is_set(kTdxHostsVariable))) {
    corvane_zozi_lib::lib::attach_tdx_client(states);
  } else if (!use_fakes) {
    states.manage(offline_tdx_services(), "TdxServices");
  }
  const char* listed = std::getenv(std::string(kTdxHostsVariable).c_str());
  // Tests for null only: a variable set to empty text still goes to parse_list, and the host table
  // is installed even alongside the fake providers.
  if (listed == nullptr) return true;
  auto table = hosts::HostTable::parse_list(listed);
  if (!table) return false;
  // Must come before the next line, which moves the table's contents away.
  corvane_zozi_lib::market_data::tdx::use_host_table(*table);  // the router's tdx provider and the TDX services
  states.manage(std::make_shared<hosts::HostTable>(std::move(*table)), "TdxHostTable");
  return true;
}

namespace {

// Answers every pick with one fixed folder, at once on the calling thread.
class FixedFolderPicker final : public corvane_zozi_lib::platform::FolderPicker {
 public:
  explicit FixedFolderPicker(std::string folder) : folder_(std::move(folder)) {}
  void pick_folder(std::string, Done done) override {
    // The callback runs before pick_folder returns, so a caller must not hold a lock that the
    // callback takes. The folder is passed on without checking that it exists.
    done(folder_.empty() ? std::nullopt : std::optional<std::filesystem::path>(folder_));
  }

 private:
  std::string folder_;
};

}  // namespace

void attach_test_folder_picker(corvane_zozi_lib::host::StateRegistry& states) {
  const char* pick_dir = std::getenv(std::string(kPickDirVariable).c_str());
  // An empty value must still register a picker, since that is how a cancelled pick is produced.
  if (pick_dir == nullptr) return;
  states.manage<corvane_zozi_lib::platform::FolderPicker>(std::make_shared<FixedFolderPicker>(pick_dir),
                                                          "FolderPicker");
}

}  // namespace corvane_zozi_tools::cz_invoke
