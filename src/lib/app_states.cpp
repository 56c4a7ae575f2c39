#include "lib/app_states.h"

#include "ai_api/api_state.h"
#include "ai_mcp/mcp_state.h"
#include "ai_result_files/ai_result_file_state.h"
#include "lib/app_config.h"
#include "market_query/market_query_state.h"
#include "market_router/market_router.h"
#include "platform/credential_store.h"
#include "realtime/realtime_state.h"
#include "user_data/state/user_data_state.h"
#include "workspace_state/workspace_state.h"

namespace corvane_zozi_lib::lib {

void register_states(host::StateRegistry& registry) { register_states(registry, market_router::MarketRouter()); }

void register_states(host::StateRegistry& registry, market_router::MarketRouter router) {
  registry.manage(std::make_shared<market_router::MarketRouter>(std::move(router)), "MarketRouter");
  registry.manage(std::make_shared<realtime::RealtimeState>(), "RealtimeState");
  registry.manage(std::make_shared<market_query::MarketQueryState>(), "MarketQueryState");
  registry.manage(std::make_shared<user_data::state::UserDataState>(), "UserDataState");
  registry.manage(std::make_shared<workspace_state::WorkspaceState>(), "WorkspaceState");
  registry.manage(std::make_shared<ai_mcp::McpState>(), "McpState");
  registry.manage(std::make_shared<ai_api::ApiState>(
                      ai_api::ApiServices(platform::make_secret_service_store(), std::string(kIdentifier))),
                  "ApiState");
  registry.manage(std::make_shared<ai_result_files::AiResultFileState>(), "AiResultFileState");
}

}  // namespace corvane_zozi_lib::lib
