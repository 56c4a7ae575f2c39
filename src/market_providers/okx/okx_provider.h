// market_providers/okx: the "okx_spot" and "okx_swap" providers - candle
// history, the quote facet (24-hour ticker), the catalog facet (instrument
// list, paged by offset) and the realtime facet. Providers keep no per-call
// state; every operation may run on many threads at once.
#pragma once

#include <optional>
#include <string>

#include "contracts/market_replies.h"
#include "market_adapter/provider.h"

namespace corvane_zozi_lib::market_providers::okx {

// Where a provider reaches OKX. The defaults are OKX's public endpoints over
// the process-wide market HTTP client; tests and tools point them at fakes
// on 127.0.0.1.
struct OkxEndpoints {
  // REST base (scheme, host, port; "/api/v5/..." is appended).
  std::optional<std::string> rest_base;
  // WebSocket base: "/ws/v5/public" and "/ws/v5/business" are appended.
  std::optional<std::string> stream_base;
  // PEM roots that replace the built-in root set and the system store, for
  // https and wss bases alike. Empty: production trust.
  std::optional<std::string> ca_file;
};

market_adapter::ProviderHandle make_spot_provider(const contracts::ProviderDescriptor& descriptor,
                                                  OkxEndpoints endpoints = {});
market_adapter::ProviderHandle make_swap_provider(const contracts::ProviderDescriptor& descriptor,
                                                  OkxEndpoints endpoints = {});

}  // namespace corvane_zozi_lib::market_providers::okx
