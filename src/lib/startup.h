// lib: start-up of the window application. The order is fixed: the built-in
// provider registry, then the framework's URL opener and dialogs, the eight
// state objects, the two main-window hooks, the command handler, the
// application context (built on a thread of its own with an 8 MiB stack and
// joined), and finally the framework's run, which owns the main thread from
// there. Every failure on this road (no display, for one) ends the process
// with status 1 after one line on standard error saying why. "--help",
// "--version" and the "--mcp-stdio" switch are read before any of this (see
// help_or_version_text and is_mcp_stdio_mode).
// Thread-safety: everything runs on the main thread except the context
// builder, which runs on the context thread while the main thread waits.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/host.h"
#include "lib/app_config.h"
#include "lib/cleanup.h"

namespace corvane_zozi_lib::market_router {
class MarketRouter;
}

namespace corvane_zozi_lib::lib {

inline constexpr int kFatalExitStatus = 101;
inline constexpr int kStartFailedExitStatus = 1;
inline constexpr std::size_t kContextThreadStackBytes = 8'388'608;
inline constexpr std::string_view kMcpStdioSwitch = "--mcp-stdio";

// True when the first argument after the program name is exactly
// "--mcp-stdio" (further arguments do not matter).
bool is_mcp_stdio_mode(int argc, const char* const* argv);

// What the program prints on standard output instead of starting when the
// first argument is "--help" (or "-h"), its usage, or "--version", its name
// and version; nothing for any other command line.
std::optional<std::string> help_or_version_text(int argc, const char* const* argv);

// Writes `message` and a line feed to standard error and ends the process
// with status 101 at once: a broken invariant of the running program.
[[noreturn]] void stop_process(std::string_view message);

// The same for a start that cannot go on, ending with status 1.
[[noreturn]] void fail_start(std::string_view message);

// What start-up drives of the desktop framework, in the order it uses it.
class WindowFramework {
 public:
  using PageLoadHook = void (*)(host::AppHandle& app, std::string_view label, PageLoadPhase phase);
  using WindowEventHook = void (*)(host::AppHandle& app, std::string_view label, WindowEventKind event);

  virtual ~WindowFramework() = default;
  // Links the page opens go to the system's default handler.
  virtual void attach_url_opener() = 0;
  // The native folder picker.
  virtual void attach_dialogs() = 0;
  // The application handle whose registry holds the states.
  virtual host::AppHandle& app() = 0;
  virtual void set_page_load_hook(PageLoadHook hook) = 0;
  virtual void add_window_event_listener(WindowEventHook hook) = 0;
  virtual void set_command_handler(host::CommandHandler handler) = 0;
  // Opens the window the context describes and runs the event loop; returns
  // when the application has ended normally.
  virtual Result<Unit, std::string> run(AppContext context) = 0;
};

// Runs `build` on a thread named "cv-app-context" with a stack of
// `stack_bytes` and waits for it. Fails with "unable to create thread with
// 8MiB stack: <system error>" when the thread cannot start, and with
// "building the generated application context failed: <what>" when the
// builder ends abnormally.
Result<AppContext, std::string> build_context_on_thread(std::function<AppContext()> build,
                                                        std::size_t stack_bytes = kContextThreadStackBytes);

// The whole start-up of the window application. Returns when the framework's
// run returns successfully; every failure stops the process.
void run(WindowFramework& framework, AssetResolver assets);
void build_and_run(market_router::MarketRouter registry, WindowFramework& framework, AssetResolver assets);

}  // namespace corvane_zozi_lib::lib
