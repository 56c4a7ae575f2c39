// Process entry. "--help" and "--version" as the first argument print their
// answer; "--mcp-stdio" selects the MCP bridge mode before anything of the
// window application is built (no display, no GTK); any other command line
// starts the window application, one process per workspace.
#include <cstdio>
#include <string>
#include <string_view>

#include "ai_mcp/stdio/stdio_bridge.h"
#include "diagnostics/diagnostics.h"
#include "host/assets/assets.h"
#include "host/gtk/gtk_app.h"
#include "host/gtk/notice.h"
#include "host/permissions.h"
#include "lib/app_config.h"
#include "lib/startup.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "workspace_state/workspace_state.h"

namespace {

using namespace corvane_zozi_lib;
namespace gtk = host::gtk;

// The packaged web UI as the window serves it: the entry that answers a
// request path (after the page fallbacks) with its content security policy.
lib::AssetResolver packaged_assets() {
  return [](std::string_view request_path) -> std::optional<lib::ServedAsset> {
    auto served = assets::serve(assets::PackagedAssets::builtin(), request_path);
    if (!served) {
      diagnostics::Line("app.assets.not_served")
          .text("path", request_path)
          .text("error", assets::describe(served.error()))
          .emit();
      return std::nullopt;
    }
    lib::ServedAsset asset;
    asset.body = std::move(served->body);
    asset.content_type = std::string(served->content_type);
    asset.headers.emplace_back("Content-Security-Policy", std::move(served->content_security_policy));
    return asset;
  };
}

// The page's language setting, which the page mirrors into the workspace store.
constexpr std::string_view kLocaleKey = "corvane-zozi.locale.v1";

gtk::NoticeLanguage stored_language(const std::filesystem::path& root) {
  auto loaded = workspace_state::read_envelopes(root);
  if (!loaded) return gtk::NoticeLanguage::chinese;
  auto locale = loaded->entries.find(std::string(kLocaleKey));
  const bool english = locale != loaded->entries.end() && locale->second == "en-US";
  return english ? gtk::NoticeLanguage::english : gtk::NoticeLanguage::chinese;
}

// Takes the storage root's instance lock for the life of the process. False
// when another process holds it: it has then been told, on standard error and
// in a dialog, to use the window already open. A root that cannot be resolved
// or created, or a lock the file system refuses, lets the start go on (the
// store reports its own failure).
bool hold_workspace() {
  auto root = workspace_state::storage_root();
  if (!root) return true;
  if (!platform::create_directories(*root, 0700)) return true;
  auto lock = platform::hold_instance_lock(*root / workspace_state::kInstanceLockFile);
  if (!lock) {
    diagnostics::Line("app.instance_lock.unavailable").text("error", lock.error().message()).emit();
    return true;
  }
  if (*lock == platform::InstanceLock::held) return true;
  const gtk::Notice notice = gtk::already_open_notice(stored_language(*root));
  std::fprintf(stderr, "%.*s\n", static_cast<int>(notice.text.size()), notice.text.data());
  std::fflush(stderr);
  gtk::show_notice(lib::kProductName, notice);
  return false;
}

class GtkFramework final : public lib::WindowFramework {
 public:
  void attach_url_opener() override { app_.attach_url_opener(gtk::make_default_url_launcher()); }
  void attach_dialogs() override {
    // The commands that open the folder picker find it among the states.
    app_.states().manage<platform::FolderPicker>(app_.folder_picker(), "FolderPicker");
  }
  host::AppHandle& app() override { return app_; }
  void set_page_load_hook(PageLoadHook hook) override {
    app_.set_page_load_hook([this, hook](std::string_view label, gtk::PageLoadPhase phase) {
      hook(app_, label,
           phase == gtk::PageLoadPhase::started ? lib::PageLoadPhase::started : lib::PageLoadPhase::finished);
    });
  }
  void add_window_event_listener(WindowEventHook hook) override {
    app_.add_window_event_listener([this, hook](std::string_view label, gtk::WindowEvent event) {
      hook(app_, label,
           event == gtk::WindowEvent::destroyed ? lib::WindowEventKind::destroyed
                                                : lib::WindowEventKind::close_requested);
    });
  }
  void set_command_handler(host::CommandHandler handler) override { app_.set_handler(std::move(handler)); }

  Result<Unit, std::string> run(lib::AppContext context) override {
    const lib::WindowConfig& window = context.config.windows.front();
    gtk::GtkAppOptions options;
    options.identity = {context.config.product_name, context.config.version, context.config.identifier};
    options.program_name = context.package.crate_name;
    options.window.label = window.label;
    options.window.title = window.title;
    options.window.width = static_cast<int>(window.width);
    options.window.height = static_cast<int>(window.height);
    options.window.min_width = static_cast<int>(window.min_width);
    options.window.min_height = static_cast<int>(window.min_height);
    options.window.resizable = window.resizable;
    options.window.start_path = "/" + window.url;
    options.icon_pngs.emplace_back(context.default_window_icon.png);
    for (const lib::IconImage& icon : context.window_icons) options.icon_pngs.emplace_back(icon.png);
    options.assets = [resolve = context.assets](std::string_view path) -> std::optional<gtk::ServedAsset> {
      auto asset = resolve ? resolve(path) : std::nullopt;
      if (!asset) return std::nullopt;
      return gtk::ServedAsset{std::move(asset->body), std::move(asset->content_type), std::move(asset->headers)};
    };
    if (auto root = workspace_state::storage_root()) {
      options.data_dir = root.value() / "webview" / "data";
      options.cache_dir = root.value() / "webview" / "cache";
    } else {
      diagnostics::Line("app.window.storage_unavailable").text("error", root.error()).emit();
    }
    options.authorize = [permissions = std::move(context.permissions)](
                            std::string_view command,
                            std::string_view window_label) -> Result<gtk::CallScopes, std::string> {
      auto granted =
          host::authorize(permissions, command, host::Caller{window_label, window_label, host::CallOrigin::local});
      if (!granted) return make_err(std::move(granted).error());
      return gtk::CallScopes{std::move(granted->allow), std::move(granted->deny)};
    };
    return app_.run(std::move(options));
  }

 private:
  gtk::GtkApp app_;
};

}  // namespace

int main(int argc, char** argv) {
  if (auto text = lib::help_or_version_text(argc, argv)) {
    std::fputs(text->c_str(), stdout);
    return 0;
  }
  if (lib::is_mcp_stdio_mode(argc, argv)) return ai_mcp::stdio::run_mcp_stdio();
  if (!hold_workspace()) return lib::kStartFailedExitStatus;
  // Leaked on purpose: threads of the application may outlive main's frame.
  auto* framework = new GtkFramework();
  lib::run(*framework, packaged_assets());
  return 0;
}
