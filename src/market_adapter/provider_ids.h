// market_adapter: the ids of the six built-in providers and the length limit
// of any provider id. The router's editions and registration checks and the
// built-in provider list all read them from here.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace corvane_zozi_lib::market_adapter {

inline constexpr std::string_view kTdxProviderId = "tdx";
inline constexpr std::string_view kBinanceSpotProviderId = "binance_spot";
inline constexpr std::string_view kBinanceUsdmProviderId = "binance_usdm";
inline constexpr std::string_view kOkxSpotProviderId = "okx_spot";
inline constexpr std::string_view kOkxSwapProviderId = "okx_swap";
inline constexpr std::string_view kPolymarketProviderId = "polymarket";

// Registration order of the built-in list.
inline constexpr std::array<std::string_view, 6> kBuiltinProviderIds = {kTdxProviderId,         kBinanceSpotProviderId,
                                                                        kBinanceUsdmProviderId, kOkxSpotProviderId,
                                                                        kOkxSwapProviderId,     kPolymarketProviderId};

// A provider id is 1 to 64 bytes of ASCII letters, digits, '-', '.' and '_'.
inline constexpr std::size_t kMaxProviderIdBytes = 64;

}  // namespace corvane_zozi_lib::market_adapter
