// host/gtk: the desktop backend of the host layer on GTK 3 and WebKitGTK
// 4.1. One window (from WindowOptions) with one web view that shows the
// application's own origin, served from memory by a custom URI scheme
// registered secure and CORS-enabled. The bridge is a script-message handler
// with reply: command calls go to the application's handler (or, for
// "plugin:" names, to the built-in commands behind the permission check),
// and every answer returns as {ok, value} with the value as JSON text.
// Events and channel messages may be sent from any thread; they reach the
// page in the order sent. Each document gets a number when its load commits
// (a load that is refused or would become a download leaves the page as it
// is); anything for an earlier number is dropped in both directions. The
// bridge (host/gtk/bridge.h) holds the replies, page numbers and push
// batching; this file builds the window and applies the navigation policy.
//
// Thread-safety: construct, configure and run() on the main thread, which
// then owns every GTK and WebKit object. events(), channel(), Responders and
// post() may be used from any thread, also after run() has returned (they
// then report that the page has gone). Main-thread-only members say so.
// This header includes no GTK header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "host/gtk/builtins.h"
#include "host/gtk/navigation.h"
#include "host/gtk/opener.h"
#include "host/gtk/scheme.h"
#include "host/host.h"
#include "platform/folder_picker.h"

namespace corvane_zozi_lib::host::gtk {

struct WindowOptions {
  std::string label = "main";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  // The page the window opens, on the application's origin.
  std::string start_path = "/index.html";
};

struct GtkAppOptions {
  AppIdentity identity;
  // The program's name for the desktop (window class, .desktop matching).
  std::string program_name;
  WindowOptions window;
  // PNG images of the window icon (any sizes); the first must decode.
  std::vector<std::string> icon_pngs;
  AppOrigin origin{"corvane", "app"};
  AssetSource assets;
  // Persistent web storage (localStorage, IndexedDB, caches); empty paths
  // give an ephemeral store.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  BuiltinAuthorizer authorize;
  // Page console messages to standard output (tests, development).
  bool console_to_stdout = false;
  bool developer_extras = false;
};

enum class PageLoadPhase { started, finished };
enum class WindowEvent { close_requested, destroyed };

using PageLoadHook = std::function<void(std::string_view label, PageLoadPhase phase)>;
using WindowEventHook = std::function<void(std::string_view label, WindowEvent event)>;
// A page's bridge said hello and got its number.
using PageReadyHook = std::function<void(std::uint64_t page)>;

// Name of the page-side message handler: window.webkit.messageHandlers.corvane
inline constexpr std::string_view kBridgeHandlerName = "corvane";

class GtkApp final : public AppHandle {
 public:
  GtkApp();
  ~GtkApp() override;
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  // Configuration, before run(). The states() registry is usable at once.
  void set_handler(CommandHandler handler);
  void set_page_load_hook(PageLoadHook hook);
  void add_window_event_listener(WindowEventHook hook);
  void set_page_ready_hook(PageReadyHook hook);
  // The URL opener: open_url is carried out only once one is attached.
  void attach_url_opener(std::shared_ptr<UrlLauncher> launcher);

  // Initialises GTK (failing without a display), opens the window that
  // `options` describe and runs the event loop until the window has been
  // destroyed. Once per GtkApp.
  Result<Unit, std::string> run(GtkAppOptions options);

  // The native folder picker, modal to the window. Usable from any thread;
  // its answer comes on the main thread.
  std::shared_ptr<platform::FolderPicker> folder_picker();

  // Runs `task` on the main thread (queued behind what is already there).
  void post(std::function<void()> task);

  // Main thread only, while running.
  void reload();
  void load_url(const std::string& url);
  void close_window();
  // Runs script text in the page (not subject to its content security
  // policy); `done` gets the result as JSON text or the error message.
  void evaluate(const std::string& script, std::function<void(Result<std::string, std::string>)> done);
  std::uint64_t current_page() const;

  EventSink& events() override;
  std::shared_ptr<Channel> channel(const json::Value& reference) override;

  struct Core;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane_zozi_lib::host::gtk
