// Family 5: AI API. Main window only ("window_denied"); failures are bare
// codes. ai_api_cancel is done here; the other bodies come with the AI API
// client and until then answer "command_unavailable" after their inputs and
// the window rule.
#include "ai_api/api_state.h"
#include "contracts/ai_api_records.h"
#include "lib/command_table.h"

namespace corvane_zozi_lib::lib {

namespace {

using ai_api::ApiState;

constexpr std::string_view kWindowDenied = "window_denied";

void ai_api_configure(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, api, inv.state<ApiState>());
  CZ_GATHER(inv, input, inv.decode<contracts::Configure>("input", contracts::decode_configure));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

void window_and_state(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, api, inv.state<ApiState>());
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

void ai_api_start(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, api, inv.state<ApiState>());
  CZ_GATHER(inv, request_id, inv.string("requestId"));
  CZ_GATHER(inv, profile_revision, inv.string("profileRevision"));
  CZ_GATHER(inv, payload, inv.any("payload"));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

void ai_api_next(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, api, inv.state<ApiState>());
  CZ_GATHER(inv, request_id, inv.string("requestId"));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

// Removes the running request and raises its cancellation signal under the
// table's lock; an id that is not running is not an error.
void ai_api_cancel(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, api, inv.state<ApiState>());
  CZ_GATHER(inv, request_id, inv.string("requestId"));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  api->cancel(request_id);
  inv.reply_null();
}

}  // namespace

void add_ai_api_commands(CommandList& out) {
  constexpr auto form = RejectionForm::bare_code;
  constexpr FaultForm kStorage{"secure_storage_unavailable", ""};
  // ai_api_start and ai_api_next have no blocking job; a faulted task still
  // answers, with a code of their own family.
  constexpr FaultForm kRequest{"request_failed", ""};
  out.push_back({"ai_api_configure", Mode::task, form, ai_api_configure, kStorage});
  out.push_back({"ai_api_load", Mode::task, form, window_and_state, kStorage});
  out.push_back({"ai_api_forget", Mode::task, form, window_and_state, kStorage});
  out.push_back({"ai_api_start", Mode::task, form, ai_api_start, kRequest});
  out.push_back({"ai_api_next", Mode::task, form, ai_api_next, kRequest});
  out.push_back({"ai_api_cancel", Mode::sync, form, ai_api_cancel, {}});
}

}  // namespace corvane_zozi_lib::lib
