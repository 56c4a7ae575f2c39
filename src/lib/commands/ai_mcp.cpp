// Family 7: MCP. Main window only ("mcp_window_denied"); failures are bare
// codes. The synchronous commands run their body on the calling thread;
// ai_mcp_finish and ai_mcp_tools_changed write to the client on the
// blocking pool, so a slow client never holds a task worker.
#include "ai_mcp/mcp_state.h"
#include "contracts/mcp_records.h"
#include "lib/command_table.h"
#include "runtime/task_runtime.h"

namespace corvane_zozi_lib::lib {

namespace {

using ai_mcp::McpState;
namespace broker = ai_mcp::broker;

void ai_mcp_enabled(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, mcp, inv.state<McpState>());
  if (!inv.require_main_window(window, ai_mcp::kWindowDenied)) return;
  auto enabled = ai_mcp::enabled(*mcp);
  // This test looks at the Result, the reply below at the bool inside it: false is a normal
  // answer, and only a failed lookup is rejected.
  if (!enabled) return inv.reject_code(enabled.error());
  inv.reply_bool(*enabled);
}

void ai_mcp_start(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, mcp, inv.state<McpState>());
  CZ_GATHER(inv, channel, inv.channel("channel"));
  CZ_GATHER(inv, remember, inv.boolean("remember"));
  if (!inv.require_main_window(window, ai_mcp::kWindowDenied)) return;
  // The channel is moved into the sink, so the call no longer owns it after this line.
  auto info = ai_mcp::start(*mcp, ai_mcp::channel_sink(std::move(channel)), remember);
  if (!info) return inv.reject_code(info.error());
  inv.reply_json(contracts::encode_mcp_runtime_info(*info));
}

// Takes the id of the server to stop, unlike stop_server in the page clean-up, which takes only
// the state.
void ai_mcp_stop(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, mcp, inv.state<McpState>());
  CZ_GATHER(inv, server_id, inv.string("serverId"));
  CZ_GATHER(inv, disable, inv.boolean("disable"));
  if (!inv.require_main_window(window, ai_mcp::kWindowDenied)) return;
  auto stopped = ai_mcp::stop(*mcp, server_id, disable);
  if (!stopped) return inv.reject_code(stopped.error());
  inv.reply_null();
}

// Has no server id: it acts on the McpState as a whole.
void ai_mcp_reset_credentials(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, mcp, inv.state<McpState>());
  if (!inv.require_main_window(window, ai_mcp::kWindowDenied)) return;
  auto reset = ai_mcp::reset_credentials(*mcp);
  if (!reset) return inv.reject_code(reset.error());
  inv.reply_null();
}

void ai_mcp_disconnect(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, mcp, inv.state<McpState>());
  CZ_GATHER(inv, server_id, inv.string("serverId"));
  CZ_GATHER(inv, connection_id, inv.string("connectionId"));
  if (!inv.require_main_window(window, ai_mcp::kWindowDenied)) return;
  // server_for resolves the id to a running server or gives the code to reject with, so an
  // unmatched id never reaches the broker.
  auto running = ai_mcp::server_for(*mcp, server_id);
  if (!running) return inv.reject_code(running.error());
  // running is a Result holding a handle, hence the double dereference. The reply is null whatever
  // disconnect found.
  broker::disconnect(**running, connection_id);
  inv.reply_null();
}

// Runs `job` (true on success) on the blocking pool and answers null or
// `code`; a job that ends abnormally answers the command's fault (`code` too).
template <typename Job>
void answer_from_pool(Invocation& inv, std::string_view code, Job job) {
  // The continuation holds its own copy of the call because it runs after this function has
  // returned. code is kept as a view, so its text must outlive the job too.
  auto call = std::make_shared<Invocation>(inv);
  inv.runtime().run_blocking(std::move(job), [call, code](runtime::JobOutcome<bool> outcome) {
    // Two separate tests: the first asks whether the job ended normally, the second reads its
    // bool. The order matters because the bool exists only after a normal end.
    if (!outcome) return call->reject_fault(outcome.error().description);
    if (!*outcome) return call->reject_code(code);
    call->reply_null();
  });
}

// Window, arguments and server id are dealt with here; only the write to the client goes to the
// pool. A missing response is passed on as an empty optional rather than rejected.
void ai_mcp_finish(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, mcp, inv.state<McpState>());
  CZ_GATHER(inv, server_id, inv.string("serverId"));
  CZ_GATHER(inv, connection_id, inv.string("connectionId"));
  CZ_GATHER(inv, sequence, inv.u64("sequence"));
  CZ_GATHER(inv, response, inv.optional_string("response"));
  if (!inv.require_main_window(window, ai_mcp::kWindowDenied)) return;
  auto running = ai_mcp::server_for(*mcp, server_id);
  if (!running) return inv.reject_code(running.error());
  // The job takes over the handle from server_for and copies the other arguments, so it needs
  // nothing from this handler's stack.
  answer_from_pool(inv, ai_mcp::kReplyFailed,
                   [running = std::move(running).value(), connection_id, sequence, response] {
                     // Only success or failure leaves the job; the error detail of finish is
                     // dropped and the page sees kReplyFailed.
                     return broker::finish(*running, connection_id, sequence, response).ok();
                   });
}

void ai_mcp_tools_changed(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, mcp, inv.state<McpState>());
  CZ_GATHER(inv, server_id, inv.string("serverId"));
  CZ_GATHER(inv, connection_id, inv.string("connectionId"));
  if (!inv.require_main_window(window, ai_mcp::kWindowDenied)) return;
  auto running = ai_mcp::server_for(*mcp, server_id);
  if (!running) return inv.reject_code(running.error());
  // Three outcomes: an error is rejected with the fixed notification code rather than its own, an
  // empty reservation answers null at once, and a reserved peer is carried to the pool.
  auto reserved = broker::reserve_notification(**running, connection_id);
  if (!reserved) return inv.reject_code(ai_mcp::kNotificationFailed);
  // A notification for this connection is already on its way.
  if (!*reserved) return inv.reply_null();
  // The job owns the reserved peer until the write is done.
  answer_from_pool(inv, ai_mcp::kNotificationFailed,
                   [peer = std::move(reserved).value()] { return broker::notify_tools_changed(*peer).ok(); });
}

}  // namespace

// The first five rows answer on the main thread and need no fault form. The last two write to a
// client, so they are tasks with a fault code each.
void add_ai_mcp_commands(CommandList& out) {
  constexpr auto form = RejectionForm::bare_code;
  out.push_back({"ai_mcp_enabled", Mode::sync, form, ai_mcp_enabled, {}});
  out.push_back({"ai_mcp_start", Mode::sync, form, ai_mcp_start, {}});
  out.push_back({"ai_mcp_stop", Mode::sync, form, ai_mcp_stop, {}});
  out.push_back({"ai_mcp_reset_credentials", Mode::sync, form, ai_mcp_reset_credentials, {}});
  out.push_back({"ai_mcp_disconnect", Mode::sync, form, ai_mcp_disconnect, {}});
  out.push_back({"ai_mcp_finish", Mode::task, form, ai_mcp_finish, {"mcp_reply_failed", ""}});
  out.push_back({"ai_mcp_tools_changed", Mode::task, form, ai_mcp_tools_changed, {"mcp_notification_failed", ""}});
}

}  // namespace corvane_zozi_lib::lib
