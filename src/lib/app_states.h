// lib: the application's eight long-lived state objects, created once at
// start-up and registered with the host in a fixed order.
#pragma once

#include "host/host.h"

namespace corvane_zozi_lib::market_router {
class MarketRouter;
}

namespace corvane_zozi_lib::lib {

// The market router over the built-in provider list; fails the start
// (fail_start) with "built-in provider registry must be valid: <error>"
// when the list does not register.
market_router::MarketRouter builtin_router();

// Registers MarketRouter (the built-in router), RealtimeState, MarketQueryState, UserDataState,
// WorkspaceState, McpState, ApiState and AiResultFileState, in this order.
void register_states(host::StateRegistry& registry);

// The same with a router built beforehand (start-up builds the registry
// first, so that its failure stops the process before any state exists).
void register_states(host::StateRegistry& registry, market_router::MarketRouter router);

}  // namespace corvane_zozi_lib::lib
