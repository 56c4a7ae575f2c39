#include "lib/dispatcher.h"

#include <memory>
#include <string_view>
#include <unordered_map>

#include "diagnostics/diagnostics.h"
#include "lib/command_table.h"
#include "runtime/panic_text.h"

namespace corvane_zozi_lib::lib {

namespace {

// Shortest and longest command names: ai_api_load .. list_binance_usd_margined_symbols.
constexpr std::size_t kShortestName = 11;
constexpr std::size_t kLongestName = 33;

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  static const auto* by_name = [] {
    auto* index = new std::unordered_map<std::string_view, const CommandSpec*>;
    for (const CommandSpec& spec : all_commands()) index->emplace(spec.name, &spec);
    return index;
  }();
  auto it = by_name->find(name);
  return it == by_name->end() ? nullptr : it->second;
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
