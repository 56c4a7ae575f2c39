// market_providers/binance: the "binance_spot" and "binance_usdm" providers -
// history (klines), the quote facet (24-hour ticker), the catalog facet
// (exchange information, paged by offset) and the realtime facet (combined
// streams on their own detached threads). Providers keep no per-call state;
// every operation may run on many threads at once. A provider builds its
// market's REST client on first use and keeps it, or its construction error,
// for its whole life.
#pragma once

#include <optional>
#include <string>

#include "contracts/market_replies.h"
#include "market_adapter/provider.h"

namespace corvane_zozi_lib::market_providers::binance {

// Where a provider reaches its market. The defaults are Binance's public
// endpoints; tests and tools point them at fakes on 127.0.0.1.
struct BinanceEndpoints {
  // REST base (scheme, host, port); empty: the market's public base over the
  // process-wide Binance HTTP client.
  std::optional<std::string> rest_base;
  // Stream base (scheme, host, port): "wss://..." or "ws://..."; empty: the
  // market's public stream host.
  std::optional<std::string> stream_base;
  // PEM roots that replace the built-in root set (and the system store for
  // REST). Empty: production trust.
  std::optional<std::string> ca_file;
};

market_adapter::ProviderHandle make_spot_provider(const contracts::ProviderDescriptor& descriptor,
                                                  BinanceEndpoints endpoints = {});
market_adapter::ProviderHandle make_usdm_provider(const contracts::ProviderDescriptor& descriptor,
                                                  BinanceEndpoints endpoints = {});

}  // namespace corvane_zozi_lib::market_providers::binance
