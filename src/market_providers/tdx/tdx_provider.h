// market_providers/tdx: the "tdx" provider - the provider interface and its
// quote facet over a market_data::tdx service (history and quotes of SH, SZ
// and BJ stocks, ETFs and indices). No catalog, no realtime. The provider
// holds no state of its own; every operation may run on many threads at
// once.
#pragma once

#include <memory>

#include "contracts/market_replies.h"
#include "market_adapter/provider.h"
#include "market_data/tdx/tdx.h"

namespace corvane_zozi_lib::market_providers::tdx {

// The provider under `descriptor` (which must outlive it). With a service it
// works against that service's hosts (tests, tools); without one against
// the application's service, market_data::tdx::default_service(), built on
// the first request.
market_adapter::ProviderHandle make_provider(const contracts::ProviderDescriptor& descriptor,
                                             std::shared_ptr<const market_data::tdx::TdxService> service = nullptr);

}  // namespace corvane_zozi_lib::market_providers::tdx
