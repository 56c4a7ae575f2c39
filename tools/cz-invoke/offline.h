// cz-invoke: staying on the machine. Started without --live, the tool never
// reaches a venue or quote host outside: every built-in provider whose
// client goes out on the network is pointed at a local fake through its
// CORVANE_TEST_* variable, or, when that is unset, answers at once with an
// error naming the variable. The shipped application keeps its built-in
// hosts; only this tool reads these variables.
#pragma once

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "contracts/app_error.h"
#include "lib/market_commands/tdx_services.h"
#include "market_adapter/provider.h"
#include "market_adapter/provider_ids.h"

namespace corvane_zozi_tools::cz_invoke {

// A provider whose client leaves the machine, and a variable that points it
// at a local fake instead. A provider may have several (one per endpoint);
// setting any of them takes it off the offline list, and the tool points the
// endpoints left unset at a closed local port.
struct VenueSeam {
  std::string_view provider_id;
  std::string_view variable;
};
inline constexpr std::string_view kTdxHostsVariable = "CORVANE_TEST_TDX_HOSTS";
// Polymarket's gateway variable is the application's own setting.
inline constexpr std::array<VenueSeam, 10> kVenueSeams = {{
    {corvane_zozi_lib::market_adapter::kTdxProviderId, kTdxHostsVariable},
    {corvane_zozi_lib::market_adapter::kBinanceSpotProviderId, "CORVANE_TEST_BINANCE_SPOT_REST"},
    {corvane_zozi_lib::market_adapter::kBinanceSpotProviderId, "CORVANE_TEST_BINANCE_SPOT_WS"},
    {corvane_zozi_lib::market_adapter::kBinanceUsdmProviderId, "CORVANE_TEST_BINANCE_USDM_REST"},
    {corvane_zozi_lib::market_adapter::kBinanceUsdmProviderId, "CORVANE_TEST_BINANCE_USDM_WS"},
    {corvane_zozi_lib::market_adapter::kOkxSpotProviderId, "CORVANE_TEST_OKX_REST"},
    {corvane_zozi_lib::market_adapter::kOkxSpotProviderId, "CORVANE_TEST_OKX_WS"},
    {corvane_zozi_lib::market_adapter::kOkxSwapProviderId, "CORVANE_TEST_OKX_REST"},
    {corvane_zozi_lib::market_adapter::kOkxSwapProviderId, "CORVANE_TEST_OKX_WS"},
    {corvane_zozi_lib::market_adapter::kPolymarketProviderId, "CORVANE_POLYMARKET_GATEWAY_URL"},
}};

// Whether the variable is set to anything non-empty.
bool variable_is_set(std::string_view variable);

// market_data_source_unavailable, naming the variable to set (or --live).
corvane_zozi_lib::contracts::AppError offline_error(std::string_view variable);

// The built-in list with the Binance and OKX providers pointed at the
// endpoints the CORVANE_TEST_BINANCE_* and CORVANE_TEST_OKX_* variables (and
// CORVANE_TEST_CA_FILE) name. Once a
// market has one of its variables set, its other endpoint goes to a closed
// local port, never to the public venue.
std::vector<corvane_zozi_lib::market_adapter::ProviderHandle> with_test_endpoints(
    std::vector<corvane_zozi_lib::market_adapter::ProviderHandle> providers);

// The built-in list with every provider whose seam variables are all unset
// replaced by one that refuses each data operation with offline_error.
std::vector<corvane_zozi_lib::market_adapter::ProviderHandle> offline_providers(
    std::vector<corvane_zozi_lib::market_adapter::ProviderHandle> builtin);

// The TDX services (recent trades, host benchmark) answering offline_error.
std::shared_ptr<corvane_zozi_lib::lib::TdxServices> offline_tdx_services();

// Registers the TDX services in `states`: the real client when it may go out
// (--live, or CORVANE_TEST_TDX_HOSTS set), else offline_tdx_services; none
// when the fake providers stand in for every venue. A host table named by
// CORVANE_TEST_TDX_HOSTS serves the router's tdx provider and these services
// and is kept as the state "TdxHostTable". False when that variable names no
// host (nothing of it is registered then).
bool attach_tdx(corvane_zozi_lib::host::StateRegistry& states, bool use_fakes, bool live);

// The variable naming the folder every folder pick answers with (empty: as
// if the user cancelled), for the user data commands without a dialog.
inline constexpr std::string_view kPickDirVariable = "CORVANE_TEST_PICK_DIR";

// Registers a folder picker answering from CORVANE_TEST_PICK_DIR when that
// variable is set; otherwise registers nothing (the host's own picker stays).
void attach_test_folder_picker(corvane_zozi_lib::host::StateRegistry& states);

}  // namespace corvane_zozi_tools::cz_invoke
