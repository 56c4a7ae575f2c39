// Family 5: AI API. Main window only ("window_denied"); failures are bare
// codes. The bodies live in ai_api: the key profile commands in its profile
// layer, the request commands with its request registry.
#include <memory>

#include "ai_api/api_state.h"
#include "ai_api/profile_commands.h"
#include "ai_api/request_commands.h"
#include "contracts/ai_api_records.h"
#include "lib/command_table.h"

namespace corvane_zozi_lib::lib {

namespace {

using ai_api::ApiState;

// Rejection code that the handlers below hand to require_main_window.
constexpr std::string_view kWindowDenied = "window_denied";

// Decodes the input, checks the window, then leaves the work to configure_profile and answers from
// its callback with the settings snapshot it delivers.
void ai_api_configure(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, api, inv.state<ApiState>());
  CZ_GATHER(inv, input, inv.decode<contracts::Configure>("input", contracts::decode_configure));
  // On a refused window the handler returns without replying itself; require_main_window was given
  // the code for that. The check stands before the first use of api, so a refused call never
  // reaches the profile.
  if (!inv.require_main_window(window, kWindowDenied)) return;
  // The callback owns this copy of the call, so it can answer after the handler has returned and
  // inv is gone.
  auto call = std::make_shared<Invocation>(inv);
  ai_api::configure_profile(inv.runtime(), api, std::move(input),
                            [call](Result<contracts::SettingsSnapshot, std::string_view> result) {
                              // The return keeps a rejected call from being answered a second
                              // time.
                              if (!result) return call->reject_code(result.error());
                              call->reply_json(contracts::encode_settings_snapshot(*result));
                            });
}

void ai_api_load(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, api, inv.state<ApiState>());
  if (!inv.require_main_window(window, kWindowDenied)) return;
  auto call = std::make_shared<Invocation>(inv);
  ai_api::load_active_profile(inv.runtime(), api,
                              [call](Result<std::optional<contracts::SettingsSnapshot>, std::string_view> result) {
                                // An empty optional counts as success and is encoded below, so a
                                // load that finds no snapshot is not rejected.
                                if (!result) return call->reject_code(result.error());
                                call->reply_json(contracts::encode_optional_settings_snapshot(*result));
                              });
}

void ai_api_forget(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, api, inv.state<ApiState>());
  if (!inv.require_main_window(window, kWindowDenied)) return;
  auto call = std::make_shared<Invocation>(inv);
  // Unit marks success without data, hence the null reply.
  ai_api::forget_profile(inv.runtime(), api, [call](Result<Unit, std::string_view> result) {
    if (!result) return call->reject_code(result.error());
    call->reply_null();
  });
}

// The payload is taken as any value and passed on with the profile revision; checking either is
// left to start_request. The null reply says only that start_request succeeded; events are fetched
// through ai_api_next under a request id.
void ai_api_start(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, api, inv.state<ApiState>());
  CZ_GATHER(inv, request_id, inv.string("requestId"));
  CZ_GATHER(inv, profile_revision, inv.string("profileRevision"));
  CZ_GATHER(inv, payload, inv.any("payload"));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  auto call = std::make_shared<Invocation>(inv);
  ai_api::start_request(inv.runtime(), api, std::move(request_id), std::move(profile_revision), std::move(payload),
                        [call](Result<Unit, std::string_view> result) {
                          if (!result) return call->reject_code(result.error());
                          call->reply_null();
                        });
}

// Each call answers with at most one event, so the page calls again with the same id for the next
// one.
void ai_api_next(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, api, inv.state<ApiState>());
  CZ_GATHER(inv, request_id, inv.string("requestId"));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  auto call = std::make_shared<Invocation>(inv);
  ai_api::next_event(inv.runtime(), api, std::move(request_id),
                     [call](Result<contracts::ApiEvent, std::string_view> result) {
                       if (!result) return call->reject_code(result.error());
                       call->reply_json(contracts::encode_api_event(*result));
                     });
}

// Removes the request and raises its cancel signal; an unknown id is not an
// error.
void ai_api_cancel(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, api, inv.state<ApiState>());
  CZ_GATHER(inv, request_id, inv.string("requestId"));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  // Runs inline without a callback, so null is sent once cancel has returned.
  api->cancel(request_id);
  inv.reply_null();
}

}  // namespace

// Appends the family's six rows. The names are string literals, which live as long as the program,
// so the views in CommandSpec stay valid.
void add_ai_api_commands(CommandList& out) {
  constexpr auto form = RejectionForm::bare_code;
  // Fault of the three profile commands. Failures here are bare codes, so the second field stays
  // empty.
  constexpr FaultForm kStorage{"secure_storage_unavailable", ""};
  // ai_api_start and ai_api_next have no blocking job; a faulted task still
  // answers, with a code of their own family.
  constexpr FaultForm kRequest{"request_failed", ""};
  out.push_back({"ai_api_configure", Mode::task, form, ai_api_configure, kStorage});
  out.push_back({"ai_api_load", Mode::task, form, ai_api_load, kStorage});
  out.push_back({"ai_api_forget", Mode::task, form, ai_api_forget, kStorage});
  out.push_back({"ai_api_start", Mode::task, form, ai_api_start, kRequest});
  out.push_back({"ai_api_next", Mode::task, form, ai_api_next, kRequest});
  // Cancel finishes on the main thread before the dispatcher returns, so it needs no fault form.
  out.push_back({"ai_api_cancel", Mode::sync, form, ai_api_cancel, {}});
}

}  // namespace corvane_zozi_lib::lib
