// Family 4: user data. Main window only ("data_window_denied"); failures are
// bare codes. The bodies come with the user data sources; until then each
// command gathers its inputs, applies the window rule and answers
// "command_unavailable".
#include "contracts/user_data_changes.h"
#include "contracts/user_data_requests.h"
#include "lib/command_table.h"
#include "user_data/state/user_data_state.h"

namespace corvane_zozi_lib::lib {

namespace {

using user_data::state::UserDataState;

constexpr std::string_view kWindowDenied = "data_window_denied";

void user_data_begin(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, data, inv.state<UserDataState>());
  CZ_GATHER(inv, input, inv.decode<contracts::DataRequest>("input", contracts::DataRequest::from_command_arg));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

void with_request_id(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, data, inv.state<UserDataState>());
  CZ_GATHER(inv, request_id, inv.string("requestId"));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

void user_data_list(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, data, inv.state<UserDataState>());
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

void user_data_pick(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, data, inv.state<UserDataState>());
  CZ_GATHER(inv, replacement_id, inv.optional_string("replacementId"));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

void user_data_source(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, data, inv.state<UserDataState>());
  CZ_GATHER(inv, source_id, inv.string("sourceId"));
  CZ_GATHER(inv, revision, inv.string("revision"));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

void user_data_prepare(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, data, inv.state<UserDataState>());
  CZ_GATHER(inv, source_id, inv.string("sourceId"));
  CZ_GATHER(inv, revision, inv.string("revision"));
  CZ_GATHER(inv, change, inv.decode<contracts::Change>("change", contracts::Change::deserialize));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

void with_ticket_id(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, data, inv.state<UserDataState>());
  CZ_GATHER(inv, ticket_id, inv.string("ticketId"));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

}  // namespace

void add_user_data_commands(CommandList& out) {
  constexpr auto form = RejectionForm::bare_code;
  constexpr FaultForm kStorage{"data_storage_failed", ""};
  out.push_back({"user_data_begin", Mode::sync, form, user_data_begin, {}});
  out.push_back({"user_data_cancel", Mode::sync, form, with_request_id, {}});
  out.push_back({"user_data_execute", Mode::task, form, with_request_id, {"data_read_failed", ""}});
  out.push_back({"user_data_list", Mode::task, form, user_data_list, kStorage});
  out.push_back({"user_data_pick", Mode::task, form, user_data_pick, kStorage});
  out.push_back({"user_data_source", Mode::task, form, user_data_source, kStorage});
  out.push_back({"user_data_prepare", Mode::task, form, user_data_prepare, kStorage});
  out.push_back({"user_data_commit", Mode::task, form, with_ticket_id, kStorage});
  out.push_back({"user_data_rollback", Mode::task, form, with_ticket_id, kStorage});
  out.push_back({"user_data_finish", Mode::task, form, with_ticket_id, kStorage});
}

}  // namespace corvane_zozi_lib::lib
