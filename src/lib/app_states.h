// lib: the application's eight long-lived state objects, created once at
// start-up and registered with the host in a fixed order.
#pragma once

#include "host/host.h"

namespace corvane_zozi_lib::lib {

// Registers MarketRouter, RealtimeState, MarketQueryState, UserDataState,
// WorkspaceState, McpState, ApiState and AiResultFileState, in this order.
void register_states(host::StateRegistry& registry);

}  // namespace corvane_zozi_lib::lib
