// market_providers: the built-in provider list - the six providers and their
// descriptors, in registration order. Start-up hands the list to the market
// router; nothing below this module names a provider implementation.
// Descriptors are immutable static data. Until a venue's own client is part
// of the build, its provider keeps its descriptor and facets but every data
// operation answers market_data_source_unavailable. Safe from any thread.
#pragma once

#include <array>
#include <vector>

#include "contracts/app_error.h"
#include "market_adapter/provider.h"
#include "market_adapter/provider_ids.h"

namespace corvane_zozi_lib::market_providers {

using contracts::AppError;
using contracts::ProviderDescriptor;
using market_adapter::ProviderHandle;

const ProviderDescriptor& tdx_descriptor();
const ProviderDescriptor& binance_spot_descriptor();
const ProviderDescriptor& binance_usdm_descriptor();
const ProviderDescriptor& okx_spot_descriptor();
const ProviderDescriptor& okx_swap_descriptor();
const ProviderDescriptor& polymarket_descriptor();

// The six descriptors in registration order (market_adapter::kBuiltinProviderIds).
std::array<const ProviderDescriptor*, 6> builtin_descriptors();

// The six providers in registration order.
std::vector<ProviderHandle> builtin_providers();

// The answer of a provider whose venue client is not in this build.
AppError venue_unavailable(const ProviderDescriptor& descriptor);

}  // namespace corvane_zozi_lib::market_providers
