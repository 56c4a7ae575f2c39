// market_router: providers, enablement, editions and routing by venue.
// Only the state object's type exists so far; the registry and routing come
// with the market data core.
#pragma once

namespace corvane_zozi_lib::market_router {

class MarketRouter {};

}  // namespace corvane_zozi_lib::market_router
