// Family 6: AI result files. Any calling window; failures are bare codes
// beginning "result_file_". The bodies come with the result files; until
// then each command gathers its inputs and answers "command_unavailable".
#include "ai_result_files/ai_result_file_state.h"
#include "contracts/result_file_records.h"
#include "lib/command_table.h"

namespace corvane_zozi_lib::lib {

namespace {

using ai_result_files::AiResultFileState;

void ai_result_prepare(Invocation& inv) {
  CZ_GATHER(inv, files, inv.state<AiResultFileState>());
  CZ_GATHER(inv, input, inv.decode<contracts::ResultFileInput>("input", contracts::decode_result_file_input));
  inv.reject_unavailable();
}

void with_ticket(Invocation& inv) {
  CZ_GATHER(inv, files, inv.state<AiResultFileState>());
  CZ_GATHER(inv, ticket, inv.string("ticket"));
  inv.reject_unavailable();
}

}  // namespace

void add_ai_result_commands(CommandList& out) {
  constexpr auto form = RejectionForm::bare_code;
  out.push_back({"ai_result_prepare", Mode::sync, form, ai_result_prepare, {}});
  out.push_back({"ai_result_commit", Mode::sync, form, with_ticket, {}});
  out.push_back({"ai_result_rollback", Mode::sync, form, with_ticket, {}});
}

}  // namespace corvane_zozi_lib::lib
