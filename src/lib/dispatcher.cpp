#include "lib/dispatcher.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "diagnostics/diagnostics.h"
#include "lib/command_table.h"
#include "runtime/panic_text.h"

namespace corvane_zozi_lib::lib {

namespace {

// The table by name, with its shortest and longest name, so that a name of
// another length is refused without hashing it. Built once from the table
// the families fill; leaked, read by every thread until exit.
struct CommandIndex {
  std::unordered_map<std::string_view, const CommandSpec*> by_name;
  std::size_t shortest = 0;
  std::size_t longest = 0;
};

const CommandIndex& command_index() {
  static const CommandIndex* index = [] {
    auto* built = new CommandIndex;
    const CommandList& table = all_commands();
    if (!table.empty()) built->shortest = table.front().name.size();
    for (const CommandSpec& spec : table) {
      built->by_name.emplace(spec.name, &spec);
      built->shortest = std::min(built->shortest, spec.name.size());
      built->longest = std::max(built->longest, spec.name.size());
    }
    return built;
  }();
  return *index;
}

const CommandSpec* find_command(std::string_view name) {
  const CommandIndex& index = command_index();
  if (name.size() < index.shortest || name.size() > index.longest) return nullptr;
  auto it = index.by_name.find(name);
  return it == index.by_name.end() ? nullptr : it->second;
}

}  // namespace

void run_sync(Invocation& invocation, void (*run)(Invocation&)) {
  try {
    run(invocation);
  } catch (...) {
    // Nothing may leave the handler: it is called from the window system's
    // C callbacks. The call still gets its one answer.
    auto message = runtime::panic_message(std::current_exception());
    std::string description = "command " + invocation.command() + " panicked";
    if (message) description += " with message " + runtime::debug_quoted(*message);
    diagnostics::Line("app.command.panicked").text("command", invocation.command()).emit();
    invocation.reject_fault(description);
  }
}

bool Dispatcher::invoke_handler(host::CommandCall call) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;

  if (spec->mode == Mode::sync) {
    Invocation invocation(std::move(call), app_, spec->form, kSyncFault);
    run_sync(invocation, spec->run);
    return true;
  }

  auto invocation = std::make_shared<Invocation>(std::move(call), app_, spec->form, spec->fault, &runtime_);
  runtime_.spawn_guarded([invocation, run = spec->run] { run(*invocation); },
                         [invocation](std::string description) { invocation->reject_fault(description); });
  return true;
}

}  // namespace corvane_zozi_lib::lib
