#include "lib/cleanup.h"

#include "ai_api/api_state.h"
#include "ai_mcp/mcp_state.h"
#include "ai_result_files/ai_result_file_state.h"
#include "lib/startup.h"
#include "market_query/market_query_state.h"
#include "user_data/commands/commands.h"
#include "user_data/state/user_data_state.h"

namespace corvane_zozi_lib::lib {
namespace {

// Looks a state up just before its step uses it.
template <typename T>
T& state(host::StateRegistry& states, std::string_view full_name) {
  auto found = states.get<T>();
  if (!found) stop_process("state() called before manage() for " + std::string(full_name));
  return *found;
}

}  // namespace

void clean_up_page_work(host::StateRegistry& states) {
  // 1. The MCP broker.
  ai_mcp::McpState& mcp = state<ai_mcp::McpState>(states, "corvane_zozi_lib::ai_mcp::McpState");
  ai_mcp::stop_server(mcp);

  // 2. AI requests and the AI profile.
  ai_api::ApiState& api = state<ai_api::ApiState>(states, "corvane_zozi_lib::ai_api::ApiState");
  // A new generation, every request cancelled, the profile cleared when its
  // lock is free (a busy one is left: the generation makes it unusable).
  api.reset_page();

  // 3. Market queries: waiting ones are dropped, running ones end "cancelled".
  market_query::MarketQueryState& queries =
      state<market_query::MarketQueryState>(states, "corvane_zozi_lib::market_query::MarketQueryState");
  market_query::cancel_all(queries);

  // 4. User-data requests.
  // The generation rises, pending reads end, and when the library lock is
  // free the library is unloaded and a pending folder pick forgotten.
  user_data::state::UserDataState& user_data =
      state<user_data::state::UserDataState>(states, "corvane_zozi_lib::user_data::state::UserDataState");
  user_data::commands::cancel_all(user_data);

  // 5. Pending AI result files.
  ai_result_files::AiResultFileState& results =
      state<ai_result_files::AiResultFileState>(states, "corvane_zozi_lib::ai_result_files::AiResultFileState");
  results.discard_all();
}

void on_page_load(host::AppHandle& app, std::string_view label, PageLoadPhase phase) {
  if (label != "main" || phase != PageLoadPhase::started) return;
  clean_up_page_work(app.states());
}

void on_window_event(host::AppHandle& app, std::string_view label, WindowEventKind event) {
  if (label != "main" || event != WindowEventKind::destroyed) return;
  clean_up_page_work(app.states());
}

}  // namespace corvane_zozi_lib::lib
