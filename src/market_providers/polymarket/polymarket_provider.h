// market_providers/polymarket: the "polymarket" provider - probability
// history, the catalog facet (keyset pages of binary prediction markets)
// and the realtime facet (polling) over the public catalog and order-book
// services or the gateway that CORVANE_POLYMARKET_GATEWAY_URL names. No
// quote facet. The provider holds no state of its own; every operation may
// run on many threads at once.
#pragma once

#include "contracts/market_replies.h"
#include "market_adapter/provider.h"

namespace corvane_zozi_lib::market_providers::polymarket {

// The provider under `descriptor`, which must outlive it.
market_adapter::ProviderHandle make_provider(const contracts::ProviderDescriptor& descriptor);

}  // namespace corvane_zozi_lib::market_providers::polymarket
