// Family 7: MCP. Main window only ("mcp_window_denied"); failures are bare
// codes. The bodies come with the MCP bridge; until then each command
// gathers its inputs, applies the window rule and answers
// "command_unavailable".
#include "ai_mcp/mcp_state.h"
#include "lib/command_table.h"

namespace corvane_zozi_lib::lib {

namespace {

using ai_mcp::McpState;

constexpr std::string_view kWindowDenied = "mcp_window_denied";

void ai_mcp_enabled(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

void ai_mcp_start(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, mcp, inv.state<McpState>());
  CZ_GATHER(inv, channel, inv.channel("channel"));
  CZ_GATHER(inv, remember, inv.boolean("remember"));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

void ai_mcp_stop(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, mcp, inv.state<McpState>());
  CZ_GATHER(inv, server_id, inv.string("serverId"));
  CZ_GATHER(inv, disable, inv.boolean("disable"));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

void ai_mcp_reset_credentials(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, mcp, inv.state<McpState>());
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

void with_connection(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, mcp, inv.state<McpState>());
  CZ_GATHER(inv, server_id, inv.string("serverId"));
  CZ_GATHER(inv, connection_id, inv.string("connectionId"));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

void ai_mcp_finish(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, mcp, inv.state<McpState>());
  CZ_GATHER(inv, server_id, inv.string("serverId"));
  CZ_GATHER(inv, connection_id, inv.string("connectionId"));
  CZ_GATHER(inv, sequence, inv.u64("sequence"));
  CZ_GATHER(inv, response, inv.optional_string("response"));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

}  // namespace

void add_ai_mcp_commands(CommandList& out) {
  constexpr auto form = RejectionForm::bare_code;
  out.push_back({"ai_mcp_enabled", Mode::sync, form, ai_mcp_enabled, {}});
  out.push_back({"ai_mcp_start", Mode::sync, form, ai_mcp_start, {}});
  out.push_back({"ai_mcp_stop", Mode::sync, form, ai_mcp_stop, {}});
  out.push_back({"ai_mcp_reset_credentials", Mode::sync, form, ai_mcp_reset_credentials, {}});
  out.push_back({"ai_mcp_disconnect", Mode::sync, form, with_connection, {}});
  out.push_back({"ai_mcp_finish", Mode::task, form, ai_mcp_finish, {"mcp_reply_failed", ""}});
  out.push_back({"ai_mcp_tools_changed", Mode::task, form, with_connection, {"mcp_notification_failed", ""}});
}

}  // namespace corvane_zozi_lib::lib
