/*
 * Answers the early command-line questions and then assembles the window application around a
 * WindowFramework. run supplies the built-in router to build_and_run, which prepares states, hooks
 * and command handler, builds the context on a separate thread and hands it to the framework's
 * blocking run. Errors from the last two steps go to fail_start, which does not return, so the
 * code after each check can rely on success.
 */
#include "lib/startup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

#include "ai_result_files/ai_result_file_state.h"
#include "diagnostics/diagnostics.h"
#include "lib/app_states.h"
#include "lib/dispatcher.h"
#include "lib/market_commands/tdx_services.h"
#include "market_router/market_router.h"
#include "platform/threads.h"
#include "runtime/task_runtime.h"

namespace corvane_zozi_lib::lib {
namespace {

std::string os_error_text(const std::error_code& error) {
  // A thread refused for lack of resources, for example, reads "Resource temporarily unavailable
  // (os error 11)" on Linux.
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// Pending result files an earlier run left behind (it ended between prepare
// and commit or rollback) are removed off the main thread; this run's own
// pending files are newer than its start and stay.
void sweep_stale_result_files() {
  // The cutoff is taken here, before the job is queued, not inside the job. Otherwise files this
  // run prepares while the job waits for a thread could count as older than the start.
  const auto started = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  runtime::shared_runtime().run_blocking(
      [started] { return ai_result_files::sweep_stale_pending(ai_result_files::resolve_location, started); },
      [](runtime::JobOutcome<std::size_t> outcome) {
        // A failed job and a sweep that removed nothing are both silent; only a positive count is
        // logged.
        if (outcome && *outcome > 0) diagnostics::Line("ai.result_files.stale_swept").u64("files", *outcome).emit();
      });
}

}  // namespace

bool is_mcp_stdio_mode(int argc, const char* const* argv) {
  // The null check must come before the string_view, because building one from a null pointer is
  // undefined.
  return argc > 1 && argv[1] != nullptr && std::string_view(argv[1]) == kMcpStdioSwitch;
}

std::optional<std::string> help_or_version_text(int argc, const char* const* argv) {
  // Only the first argument is looked at: "--mcp-stdio --help" yields nothing here and is left to
  // is_mcp_stdio_mode.
  if (argc < 2 || argv[1] == nullptr) return std::nullopt;
  const std::string_view arg = argv[1];
  if (arg == "--version") return "corvane-zozi (" + std::string(kProductName) + ") " + std::string(kVersion) + "\n";
  if (arg != "--help" && arg != "-h") return std::nullopt;
  return "usage: corvane-zozi [--mcp-stdio | --help | --version]\n"
         "\n"
         "Corvane Zozi, a market-chart application. Without an argument it opens the\n"
         "application window (it needs a display).\n"
         "\n"
         "  --mcp-stdio  serve an outside MCP client on standard input and output, bridged to\n"
         "               the running application's MCP broker (the client starts it with the\n"
         "               CORVANE_MCP_* variables the application's MCP settings show)\n"
         "  --help       print this text and exit\n"
         "  --version    print the version and exit\n"
         "\n"
         "Workspace, settings and the web view's storage and cache: $XDG_CONFIG_HOME/Corvane Zozi\n"
         "(~/.config/Corvane Zozi), or the absolute folder CORVANE_WORKSPACE_ROOT names. The AI\n"
         "key is kept in the desktop keyring. Diagnostics go to standard error.\n";
}

namespace {

[[noreturn]] void write_line_and_exit(std::string_view message, int status) {
  // Message and line feed go out in one fwrite, so another thread writing to stderr through stdio
  // cannot get between them.
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // _Exit runs no static destructors or atexit handlers, so threads still at work never meet
  // destroyed objects. It need not flush stdio either, hence the explicit fflush before it.
  std::_Exit(status);
}

}  // namespace

void stop_process(std::string_view message) { write_line_and_exit(message, kFatalExitStatus); }

void fail_start(std::string_view message) { write_line_and_exit(message, kStartFailedExitStatus); }

Result<AppContext, std::string> build_context_on_thread(std::function<AppContext()> build, std::size_t stack_bytes) {
  // Both variables are written on the new thread and read here only after it has been waited for,
  // so they need no lock and may be captured by reference.
  std::optional<AppContext> context;
  std::string failure;
  // An exception leaving the thread's function would terminate the process, so both handlers turn
  // it into text and leave context empty.
  auto ran = platform::run_on_thread_and_wait("cv-app-context", stack_bytes, [&]() noexcept {
    try {
      context = build();
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "unknown failure";
    }
  });
  // Here the builder never ran. An empty context below means that it ran and threw, and failure
  // then holds the reason.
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
  // States come before the command handler and the framework's run, so commands find them
  // registered once the page starts calling.
  register_states(framework.app().states(), std::move(registry));
  attach_tdx_client(framework.app().states());
  sweep_stale_result_files();
  framework.set_page_load_hook(&on_page_load);
  framework.add_window_event_listener(&on_window_event);
  // Lives as long as the process (never destroyed, still reachable): tasks
  // that outlive the event loop may still answer through it.
  static auto* dispatchers = new std::vector<Dispatcher*>();
  Dispatcher* dispatcher = dispatchers->emplace_back(new Dispatcher(framework.app(), runtime::shared_runtime()));
  framework.set_command_handler(dispatcher->handler());

  // The lambda is mutable so that the resolver can be moved on into app_context; this works
  // because the builder is called just once.
  auto context =
      build_context_on_thread([assets = std::move(assets)]() mutable { return app_context(std::move(assets)); });
  if (!context) fail_start(context.error());

  auto ran = framework.run(std::move(context).value());
  if (!ran) fail_start("failed to run Corvane Zozi: " + ran.error());
}

}  // namespace corvane_zozi_lib::lib
