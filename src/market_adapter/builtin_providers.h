// market_adapter: the six built-in providers and their descriptors, in
// registration order. Descriptors are immutable static data. Until a venue's
// own client is part of the build, its provider keeps its descriptor and
// facets but every data operation answers market_data_source_unavailable.
// Safe from any thread.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "market_adapter/provider.h"

namespace corvane_zozi_lib::market_adapter {

// Registration order; also the "cn" edition's default list.
inline constexpr std::array<std::string_view, 6> kBuiltinProviderIds = {"tdx",      "binance_spot", "binance_usdm",
                                                                        "okx_spot", "okx_swap",     "polymarket"};

const ProviderDescriptor& tdx_descriptor();
const ProviderDescriptor& binance_spot_descriptor();
const ProviderDescriptor& binance_usdm_descriptor();
const ProviderDescriptor& okx_spot_descriptor();
const ProviderDescriptor& okx_swap_descriptor();
const ProviderDescriptor& polymarket_descriptor();

// The six descriptors in registration order.
std::array<const ProviderDescriptor*, 6> builtin_descriptors();

// The six providers in registration order.
std::vector<ProviderHandle> builtin_providers();

// The answer of a provider whose venue client is not in this build.
AppError venue_unavailable(const ProviderDescriptor& descriptor);

}  // namespace corvane_zozi_lib::market_adapter
