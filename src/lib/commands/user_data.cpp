// Family 4: user data. Main window only ("data_window_denied", after every
// input has been gathered); failures are bare codes. The work is in
// user_data::commands; begin and cancel run here on the calling thread, the
// other eight as tasks whose file work goes to the blocking pool.
#include <memory>
#include <string>
#include <utility>

#include "contracts/user_data_changes.h"
#include "contracts/user_data_requests.h"
#include "lib/command_table.h"
#include "platform/folder_picker.h"
#include "user_data/commands/commands.h"
#include "user_data/state/user_data_state.h"

namespace corvane_zozi_lib::lib {

namespace {

using user_data::state::UserDataState;
namespace commands = user_data::commands;

// Answers from any thread: the call is kept alive by the callback.
commands::Done answer_to(Invocation& inv) {
  // The heap copy outlives the handler's own Invocation, which may be gone when the work finishes.
  // Copies share one responder, so the answer still reaches the original call.
  auto call = std::make_shared<Invocation>(inv);
  return [call](commands::Answer answer) {
    // An error goes out as a bare code. A success is already encoded JSON text, hence reply_json
    // and not reply_string, which would quote it a second time.
    if (!answer) return call->reject_code(answer.error());
    call->reply_json(std::move(*answer));
  };
}

// The window label is gathered first but judged last: a call from another window with an
// undecodable input gets the input's text, not the window code. The same order holds in the
// handlers below.
void user_data_begin(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, data, inv.state<UserDataState>());
  CZ_GATHER(inv, input, inv.decode<contracts::DataRequest>("input", contracts::DataRequest::from_command_arg));
  // A plain return is enough here, because require_main_window has already rejected the call;
  // answering again would break the one-answer rule.
  if (!inv.require_main_window(window, commands::kWindowDenied)) return;
  auto id = commands::begin_request(*data, input);
  if (!id) return inv.reject_code(id.error());
  inv.reply_string(*id);
}

// The reply is null whatever cancel_request found, so the page cannot learn from it whether the id
// was known.
void user_data_cancel(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, data, inv.state<UserDataState>());
  CZ_GATHER(inv, request_id, inv.string("requestId"));
  if (!inv.require_main_window(window, commands::kWindowDenied)) return;
  commands::cancel_request(*data, request_id);
  inv.reply_null();
}

// Passes the shared_ptr rather than a reference, so the work can hold the state after this body
// returns. The answer comes through the callback, so no reply is made here.
void user_data_execute(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, data, inv.state<UserDataState>());
  CZ_GATHER(inv, request_id, inv.string("requestId"));
  if (!inv.require_main_window(window, commands::kWindowDenied)) return;
  commands::execute_request(inv.runtime(), data, request_id, answer_to(inv));
}

// Shares run_library_command with source, prepare and the ticket commands; they differ only in the
// step handed over.
void user_data_list(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, data, inv.state<UserDataState>());
  if (!inv.require_main_window(window, commands::kWindowDenied)) return;
  commands::run_library_command(inv.runtime(), data, commands::list_step(), answer_to(inv));
}

// An absent or null replacementId becomes an empty optional, while a value of another type, such
// as 5, is rejected as an invalid argument.
void user_data_pick(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, data, inv.state<UserDataState>());
  CZ_GATHER(inv, replacement_id, inv.optional_string("replacementId"));
  if (!inv.require_main_window(window, commands::kWindowDenied)) return;
  // The window backend (or a test host) registers its picker as a state;
  // without one the pick ends as if the picker could not be shown.
  auto picker = inv.app().states().get<platform::FolderPicker>();
  // The picker pointer may be null and is passed on as it is, leaving pick_folder to deal with
  // that case.
  commands::pick_folder(inv.runtime(), data, std::move(picker), std::move(replacement_id), answer_to(inv));
}

// The id and revision are locals of this body, so they are moved into the step, which then does
// not depend on them staying alive.
void user_data_source(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, data, inv.state<UserDataState>());
  CZ_GATHER(inv, source_id, inv.string("sourceId"));
  CZ_GATHER(inv, revision, inv.string("revision"));
  if (!inv.require_main_window(window, commands::kWindowDenied)) return;
  commands::run_library_command(inv.runtime(), data, commands::source_step(std::move(source_id), std::move(revision)),
                                answer_to(inv));
}

// The change is decoded before the window check and before any step exists, so a malformed one
// never reaches the library.
void user_data_prepare(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, data, inv.state<UserDataState>());
  CZ_GATHER(inv, source_id, inv.string("sourceId"));
  CZ_GATHER(inv, revision, inv.string("revision"));
  // The result type is written out because it cannot be deduced from a plain function converted to
  // a Decoder.
  CZ_GATHER(inv, change, inv.decode<contracts::Change>("change", contracts::Change::deserialize));
  if (!inv.require_main_window(window, commands::kWindowDenied)) return;
  commands::run_library_command(inv.runtime(), data,
                                commands::prepare_step(std::move(source_id), std::move(revision), std::move(change)),
                                answer_to(inv));
}

// The step factory is a template argument, not a captured value, so each instantiation is a plain
// void(Invocation&) function that fits the command table. The factory runs only once the ticket id
// is gathered and the window accepted.
template <commands::LibraryStep (*Step)(std::string)>
void with_ticket_id(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, data, inv.state<UserDataState>());
  CZ_GATHER(inv, ticket_id, inv.string("ticketId"));
  if (!inv.require_main_window(window, commands::kWindowDenied)) return;
  commands::run_library_command(inv.runtime(), data, Step(std::move(ticket_id)), answer_to(inv));
}

}  // namespace

// Begin and cancel are sync and fall back to the dispatcher's own fault, so theirs stays empty.
// Each task command names the code sent when its task ends abnormally.
void add_user_data_commands(CommandList& out) {
  constexpr auto form = RejectionForm::bare_code;
  // The prefix is empty because the bare form sends the code alone and drops the description.
  constexpr FaultForm kStorage{"data_storage_failed", ""};
  out.push_back({"user_data_begin", Mode::sync, form, user_data_begin, {}});
  out.push_back({"user_data_cancel", Mode::sync, form, user_data_cancel, {}});
  out.push_back({"user_data_execute", Mode::task, form, user_data_execute, {"data_read_failed", ""}});
  out.push_back({"user_data_list", Mode::task, form, user_data_list, kStorage});
  out.push_back({"user_data_pick", Mode::task, form, user_data_pick, kStorage});
  out.push_back({"user_data_source", Mode::task, form, user_data_source, kStorage});
  out.push_back({"user_data_prepare", Mode::task, form, user_data_prepare, kStorage});
  out.push_back({"user_data_commit", Mode::task, form, with_ticket_id<commands::commit_step>, kStorage});
  out.push_back({"user_data_rollback", Mode::task, form, with_ticket_id<commands::rollback_step>, kStorage});
  out.push_back({"user_data_finish", Mode::task, form, with_ticket_id<commands::finish_step>, kStorage});
}

}  // namespace corvane_zozi_lib::lib
