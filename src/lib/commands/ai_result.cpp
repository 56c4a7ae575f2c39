// Family 6: AI result files. Any calling window; failures are bare codes
// beginning "result_file_".
#include "ai_result_files/ai_result_file_state.h"
#include "contracts/result_file_records.h"
#include "lib/command_table.h"

namespace corvane_zozi_lib::lib {

namespace {

using ai_result_files::AiResultFileState;

// Prepare leaves a pending file that a later commit or rollback names by ticket. Files still
// pending when the main window's page reloads or the window is destroyed are discarded by
// clean_up_page_work.
void ai_result_prepare(Invocation& inv) {
  CZ_GATHER(inv, files, inv.state<AiResultFileState>());
  CZ_GATHER(inv, input, inv.decode<contracts::ResultFileInput>("input", contracts::decode_result_file_input));
  auto prepared = files->prepare(input);
  if (!prepared) return inv.reject_code(prepared.error());
  inv.reply_json(contracts::encode_prepared_result_file(*prepared));
}

void ai_result_commit(Invocation& inv) {
  CZ_GATHER(inv, files, inv.state<AiResultFileState>());
  CZ_GATHER(inv, ticket, inv.string("ticket"));
  // The ticket goes to commit as received; a refusal comes back as the code to reject with.
  auto committed = files->commit(ticket);
  if (!committed) return inv.reject_code(committed.error());
  inv.reply_null();
}

void ai_result_rollback(Invocation& inv) {
  CZ_GATHER(inv, files, inv.state<AiResultFileState>());
  CZ_GATHER(inv, ticket, inv.string("ticket"));
  // No outcome is checked, so the page gets null even when the ticket names no pending file, for
  // example after a clean-up.
  files->rollback(ticket);
  inv.reply_null();
}

}  // namespace

// All three run on the main thread before the dispatcher returns, so they need no fault form.
void add_ai_result_commands(CommandList& out) {
  constexpr auto form = RejectionForm::bare_code;
  out.push_back({"ai_result_prepare", Mode::sync, form, ai_result_prepare, {}});
  out.push_back({"ai_result_commit", Mode::sync, form, ai_result_commit, {}});
  out.push_back({"ai_result_rollback", Mode::sync, form, ai_result_rollback, {}});
}

}  // namespace corvane_zozi_lib::lib
