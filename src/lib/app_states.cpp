/*
 * Builds the application's shared state objects and hands each to the host registry, from which
 * command handlers and the page clean-up later fetch them by type. The one-argument
 * register_states makes the built-in router and passes it to the two-argument form, which does the
 * registering. The router comes first because a provider list that fails to register must end the
 * start before any state exists.
 */
#include "lib/app_states.h"

#include "ai_api/api_state.h"
#include "ai_mcp/mcp_state.h"
#include "ai_result_files/ai_result_file_state.h"
#include "lib/app_config.h"
#include "lib/startup.h"
#include "market_providers/builtin.h"
#include "market_query/market_query_state.h"
#include "market_router/market_router.h"
#include "platform/credential_store.h"
#include "realtime/realtime_state.h"
#include "user_data/formats/frame/root_files.h"
#include "user_data/state/user_data_state.h"
#include "workspace_state/workspace_state.h"

namespace corvane_zozi_lib::lib {

market_router::MarketRouter builtin_router() {
  auto registry = market_router::builtin_registry(market_providers::builtin_providers());
  // fail_start must not return: the next line takes the value without another check.
  if (!registry) fail_start("built-in provider registry must be valid: " + registry.error().debug_text());
  return std::move(registry).value();
}

void register_states(host::StateRegistry& registry) { register_states(registry, builtin_router()); }

void register_states(host::StateRegistry& registry, market_router::MarketRouter router) {
  registry.manage(std::make_shared<market_router::MarketRouter>(std::move(router)), "MarketRouter");
  registry.manage(std::make_shared<realtime::RealtimeState>(), "RealtimeState");
  registry.manage(std::make_shared<market_query::MarketQueryState>(), "MarketQueryState");
  auto user_data_state = std::make_shared<user_data::state::UserDataState>();
  // The reader is set before the pointer is moved into the registry below, since user_data_state
  // is empty after that move.
  user_data_state->set_format_reader([](const user_data::access::SharedRoot& root,
                                        const contracts::FileOperation& operation,
                                        const user_data::state::LivenessCallback& alive) {
    return user_data::formats::sqlite::read_snapshot(root, operation, alive);
  });
  registry.manage(std::move(user_data_state), "UserDataState");
  registry.manage(std::make_shared<workspace_state::WorkspaceState>(), "WorkspaceState");
  registry.manage(std::make_shared<ai_mcp::McpState>(), "McpState");
  // The secret store is chosen here and handed in, together with an owned copy of the identifier.
  registry.manage(std::make_shared<ai_api::ApiState>(
                      ai_api::ApiServices(platform::make_secret_service_store(), std::string(kIdentifier))),
                  "ApiState");
  registry.manage(std::make_shared<ai_result_files::AiResultFileState>(), "AiResultFileState");
}

}  // namespace corvane_zozi_lib::lib
