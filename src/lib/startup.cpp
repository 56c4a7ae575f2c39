#include "lib/startup.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

#include "lib/app_states.h"
#include "lib/dispatcher.h"
#include "lib/market_commands/tdx_services.h"
#include "market_router/market_router.h"
#include "platform/threads.h"
#include "runtime/task_runtime.h"

namespace corvane_zozi_lib::lib {
namespace {

std::string os_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace

bool is_mcp_stdio_mode(int argc, const char* const* argv) {
  return argc > 1 && argv[1] != nullptr && std::string_view(argv[1]) == kMcpStdioSwitch;
}

void stop_process(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(kFatalExitStatus);
}

Result<AppContext, std::string> build_context_on_thread(std::function<AppContext()> build, std::size_t stack_bytes) {
  std::optional<AppContext> context;
  std::string failure;
  auto ran = platform::run_on_thread_and_wait("cv-app-context", stack_bytes, [&]() noexcept {
    try {
      context = build();
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "unknown failure";
    }
  });
  if (!ran) return make_err("unable to create thread with 8MiB stack: " + os_error_text(ran.error()));
  if (!context) return make_err("building the generated application context failed: " + failure);
  return std::move(*context);
}

void run(WindowFramework& framework, AssetResolver assets) {
  build_and_run(builtin_router(), framework, std::move(assets));
}

void build_and_run(market_router::MarketRouter registry, WindowFramework& framework, AssetResolver assets) {
  framework.attach_url_opener();
  framework.attach_dialogs();
  register_states(framework.app().states(), std::move(registry));
  attach_tdx_client(framework.app().states());
  framework.set_page_load_hook(&on_page_load);
  framework.add_window_event_listener(&on_window_event);
  // Lives as long as the process (never destroyed, still reachable): tasks
  // that outlive the event loop may still answer through it.
  static auto* dispatchers = new std::vector<Dispatcher*>();
  Dispatcher* dispatcher = dispatchers->emplace_back(new Dispatcher(framework.app(), runtime::shared_runtime()));
  framework.set_command_handler(dispatcher->handler());

  auto context =
      build_context_on_thread([assets = std::move(assets)]() mutable { return app_context(std::move(assets)); });
  if (!context) stop_process(context.error());

  auto ran = framework.run(std::move(context).value());
  if (!ran) stop_process("failed to run Corvane Zozi: " + ran.error());
}

}  // namespace corvane_zozi_lib::lib
