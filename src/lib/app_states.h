// lib: the application's eight long-lived state objects, created once at
// start-up and registered with the host in a fixed order.
#pragma once

#include "host/host.h"

namespace corvane_zozi_lib::market_router {
class MarketRouter;
}

namespace corvane_zozi_lib::lib {

// Registers MarketRouter, RealtimeState, MarketQueryState, UserDataState,
// WorkspaceState, McpState, ApiState and AiResultFileState, in this order.
void register_states(host::StateRegistry& registry);

// The same with a router built beforehand (start-up builds the registry
// first, so that its failure stops the process before any state exists).
void register_states(host::StateRegistry& registry, market_router::MarketRouter router);

}  // namespace corvane_zozi_lib::lib
