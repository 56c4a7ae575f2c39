// Family 1: workspace state. Any calling window; failures are bare codes.
#include "json/writer.h"
#include "lib/command_table.h"
#include "workspace_state/commands.h"
#include "workspace_state/workspace_state.h"

namespace corvane_zozi_lib::lib {

namespace {

using workspace_state::WorkspaceState;

// Only success or failure matters to the page, so a success value of whatever type T is dropped
// and null is sent.
template <typename T>
void answer_unit(Invocation& inv, const Result<T, std::string>& result) {
  if (result) {
    inv.reply_null();
  } else {
    inv.reject_code(result.error());
  }
}

// Replies with one JSON object of string values, members in the iteration order of the loaded
// entries; an empty store gives {}.
void workspace_state_load(Invocation& inv) {
  CZ_GATHER(inv, store, inv.state<WorkspaceState>());
  auto entries = workspace_state::load(*store);
  if (!entries) return inv.reject_code(entries.error());
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  for (const auto& [key, value] : *entries) writer.key(key).string(value);
  writer.end_object();
  inv.reply_json(std::move(out));
}

// Both key and value must be JSON strings; a structured value has to be serialized by the page
// first.
void workspace_state_set(Invocation& inv) {
  CZ_GATHER(inv, store, inv.state<WorkspaceState>());
  CZ_GATHER(inv, key, inv.string("key"));
  CZ_GATHER(inv, value, inv.string("value"));
  answer_unit(inv, workspace_state::set(*store, key, value));
}

void workspace_state_remove(Invocation& inv) {
  CZ_GATHER(inv, store, inv.state<WorkspaceState>());
  CZ_GATHER(inv, key, inv.string("key"));
  answer_unit(inv, workspace_state::remove(*store, key));
}

// One member that is not a string rejects the call before merge runs, so the store is not touched.
void workspace_state_merge(Invocation& inv) {
  CZ_GATHER(inv, store, inv.state<WorkspaceState>());
  CZ_GATHER(inv, entries, inv.string_map("entries"));
  workspace_state::Entries given;
  // A later duplicate replaces an earlier one: pairs a=1 then a=2 leave a=2. The moves empty the
  // gathered pairs, which are not read again.
  for (auto& [key, value] : entries) given.insert_or_assign(std::move(key), std::move(value));
  answer_unit(inv, workspace_state::merge(*store, given));
}

// Absent and null both arrive as an empty optional for expected and value, so the two cannot be
// told apart here. A false result is still a successful reply; only an error from the store
// rejects.
void workspace_state_compare_exchange(Invocation& inv) {
  CZ_GATHER(inv, store, inv.state<WorkspaceState>());
  CZ_GATHER(inv, key, inv.string("key"));
  CZ_GATHER(inv, expected, inv.optional_string("expected"));
  CZ_GATHER(inv, value, inv.optional_string("value"));
  auto swapped = workspace_state::compare_exchange(*store, key, expected, value);
  if (!swapped) return inv.reject_code(swapped.error());
  inv.reply_bool(*swapped);
}

}  // namespace

// Each entry is sync, so the handlers run on the calling thread and the empty faults are never
// used.
void add_workspace_commands(CommandList& out) {
  constexpr auto form = RejectionForm::bare_code;
  out.push_back({"workspace_state_load", Mode::sync, form, workspace_state_load, {}});
  out.push_back({"workspace_state_set", Mode::sync, form, workspace_state_set, {}});
  out.push_back({"workspace_state_remove", Mode::sync, form, workspace_state_remove, {}});
  out.push_back({"workspace_state_merge", Mode::sync, form, workspace_state_merge, {}});
  out.push_back({"workspace_state_compare_exchange", Mode::sync, form, workspace_state_compare_exchange, {}});
}

}  // namespace corvane_zozi_lib::lib
