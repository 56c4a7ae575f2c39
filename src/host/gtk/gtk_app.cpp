/*
 * Runs a one-window GTK application around a single web view. run() prepares the shared Core, the
 * built-in commands and the web context, builds the window and stays in gtk_main until that window
 * is destroyed. From then on WebKit signals drive the code: load events replace the current page,
 * policy decisions pass through decide_navigation, and script messages go to the bridge together
 * with the routes held here. Impl is also the WindowControl that the built-in commands act on.
 * Core is held by shared pointer because channels and the event sink use it too.
 */
#include "host/gtk/gtk_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "diagnostics/diagnostics.h"
#include "host/gtk/bridge.h"
#include "host/gtk/downloads.h"
#include "host/gtk/push_queue.h"
#include "host/gtk/scheme.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/files.h"
#include "platform/random.h"

namespace corvane_zozi_lib::host::gtk {
namespace {

// Markup must never make the web view resolve or connect to names of its
// choosing, and the content security policy does not govern DNS prefetching
// or preconnect: those features are turned off. A feature this WebKit does
// not know is reported once.
void disable_speculative_connections(WebKitSettings* settings) {
  // These are WebKit's own feature identifiers and must match exactly; a name that matches nothing
  // only produces the log line below, and the remaining names are still handled.
  static constexpr std::string_view kOff[] = {"LinkDNSPrefetch", "LinkPreconnect", "LinkPreconnectEarlyHints",
                                              "LinkPrefetch"};
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (std::string_view wanted : kOff) {
    bool found = false;
    for (gsize i = 0; i < webkit_feature_list_get_length(features) && !found; ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      if (wanted == webkit_feature_get_identifier(feature)) {
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
        found = true;
      }
    }
    if (!found) diagnostics::Line("app.window.feature_unknown").text("feature", wanted).emit();
  }
  // The list returned by webkit_settings_get_all_features belongs to the caller, so it is released
  // here.
  webkit_feature_list_unref(features);
}

// Context-menu entries that would open windows, save files or show the
// inspector go; editing and reload stay.
void remove_unsafe_menu_items(WebKitContextMenu* menu) {
  // Removing an item changes the menu's own list, so the loop walks a shallow copy whose links
  // stay valid. Only the copied links are freed at the end, not the items.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* it = items; it; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        webkit_context_menu_remove(menu, item);
        break;
      // Entries not named above, such as copy, paste and reload, stay in the menu.
      default:
        break;
    }
  }
  g_list_free(items);
}

}  // namespace

// Holds the state behind GtkApp and receives the GTK and WebKit callbacks, which get it as a raw
// pointer. It must therefore stay at one address while the window exists; GtkApp keeps it on the
// heap and cannot be copied.
struct GtkApp::Impl : WindowControl {
  // page_events is built from core, which works because core is declared before it and members are
  // initialised in declaration order.
  Impl() : core(std::make_shared<Core>()), page_events(core) {}

  // WindowControl
  std::string_view label() const override { return options.window.label; }
  // Reads the state from GDK instead of remembering the last request, so a change made by the
  // window manager is seen too. Before the window is realized there is no GdkWindow, and the
  // answer is false.
  bool is_fullscreen() const override {
    if (!window) return false;
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
  }
  void set_fullscreen(bool on) override {
    if (!window) return;
    if (on) {
      gtk_window_fullscreen(GTK_WINDOW(window));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(window));
    }
  }

  Result<Unit, std::string> run();
  void build_web_context();
  void build_window();
  void on_message(JSCValue* message, WebKitScriptMessageReply* reply);
  void on_load_changed(WebKitLoadEvent event);
  gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void open_external(const std::string& url);
  void on_destroyed();

  GtkAppOptions options;
  std::shared_ptr<Core> core;
  PageEvents page_events;
  CommandHandler handler;
  PageLoadHook page_load_hook;
  std::vector<WindowEventHook> window_event_hooks;
  PageReadyHook page_ready_hook;
  std::shared_ptr<UrlLauncher> launcher;
  // Created in run(), before the window, because bridge messages and clicked external links both
  // go through it.
  std::unique_ptr<Builtins> builtins;
  std::shared_ptr<platform::FolderPicker> picker;

  // Impl owns one reference to web_context and one to content, both released by ~GtkApp. window
  // and view are borrowed: GTK destroys them with the window, and on_destroyed() then sets them to
  // null, which is why their users test for null first.
  WebKitWebContext* web_context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

GtkApp::GtkApp() : impl_(std::make_unique<Impl>()) {
  // The picker asks for the parent window each time it needs it, since none exists yet at this
  // point. The answer is null before build_window() and again after on_destroyed().
  impl_->picker = platform::make_native_folder_picker([impl = impl_.get()]() -> void* { return impl->window; });
}

GtkApp::~GtkApp() {
  // Repeats what on_destroyed() does, for an app whose run() failed early or was never called.
  // Channels may still hold Core after this object is gone, and they learn from it that the page
  // has gone.
  impl_->core->gone.store(true);
  impl_->core->pushes.close();
  if (impl_->content) g_object_unref(impl_->content);
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

void GtkApp::set_handler(CommandHandler handler) { impl_->handler = std::move(handler); }
void GtkApp::set_page_load_hook(PageLoadHook hook) { impl_->page_load_hook = std::move(hook); }
void GtkApp::add_window_event_listener(WindowEventHook hook) { impl_->window_event_hooks.push_back(std::move(hook)); }
void GtkApp::set_page_ready_hook(PageReadyHook hook) { impl_->page_ready_hook = std::move(hook); }
// run() hands the launcher to Builtins, so an opener attached after that point does not reach the
// built-in commands.
void GtkApp::attach_url_opener(std::shared_ptr<UrlLauncher> launcher) { impl_->launcher = std::move(launcher); }
std::shared_ptr<platform::FolderPicker> GtkApp::folder_picker() { return impl_->picker; }
void GtkApp::post(std::function<void()> task) { impl_->core->post(std::move(task)); }
EventSink& GtkApp::events() { return impl_->page_events; }
std::uint64_t GtkApp::current_page() const { return impl_->core->page.load(); }

// Returns null when the value is not a channel reference, so callers must check the result.
std::shared_ptr<Channel> GtkApp::channel(const json::Value& reference) {
  auto id = parse_channel_reference(reference);
  if (!id) return nullptr;
  // A channel belongs to the page that passed it, which is the current one
  // while its command call is being handled.
  return std::make_shared<PageChannel>(impl_->core, impl_->core->page.load(), *id);
}

Result<Unit, std::string> GtkApp::run(GtkAppOptions options) {
  impl_->options = std::move(options);
  return impl_->run();
}

void GtkApp::reload() {
  if (impl_->view) webkit_web_view_reload(impl_->view);
}

void GtkApp::load_url(const std::string& url) {
  if (impl_->view) webkit_web_view_load_uri(impl_->view, url.c_str());
}

// Destroying the widget does not emit "delete-event", so the window hooks get destroyed without a
// preceding close_requested.
void GtkApp::close_window() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

// Without a view, done runs at once, before this call returns; otherwise it runs later from the
// main loop. Callers must cope with both.
void GtkApp::evaluate(const std::string& script, std::function<void(Result<std::string, std::string>)> done) {
  if (!impl_->view) {
    done(make_err(std::string("no web view")));
    return;
  }
  // The C callback can carry only a pointer, so the function moves to the heap. The unique_ptr in
  // the callback takes it back and frees it on the error path as well as on success.
  auto* heap = new std::function<void(Result<std::string, std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string, std::string>)>> callback(
            static_cast<std::function<void(Result<std::string, std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string message = error ? error->message : "script failed";
          g_clear_error(&error);
          (*callback)(make_err(std::move(message)));
          return;
        }
        // A script whose value is undefined has no JSON form, so it is reported as the text
        // "null", just like a script that returns null. A script that returns the string a gives
        // the three characters "a", quotes included.
        char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string json_text = text ? text : "null";
        g_free(text);
        g_object_unref(value);
        (*callback)(std::move(json_text));
      },
      heap);
}

Result<Unit, std::string> GtkApp::Impl::run() {
  // Core learns its main context and main thread before the bridge or any window exists.
  core->context = g_main_context_default();
  core->main_thread = std::this_thread::get_id();
  // Both names are set before GTK starts, because GDK derives the default window class from the
  // program name during initialisation.
  if (!options.program_name.empty()) g_set_prgname(options.program_name.c_str());
  if (!options.identity.name.empty()) g_set_application_name(options.identity.name.c_str());
  // gtk_init_check reports a missing display, where gtk_init would end the process, so the caller
  // gets an error to handle.
  if (!gtk_init_check(nullptr, nullptr)) return make_err(std::string("cannot open display"));
  std::array<std::uint8_t, 16> key_bytes{};
  if (!platform::fill_random(key_bytes)) return make_err(std::string("no random bytes for the bridge's frame key"));
  // Each byte becomes two lowercase hex digits, high half first: 0xA7 gives "a7". The 16 bytes
  // thus make a 32-character key, new for each run. It must be ready before build_window() starts
  // the first load.
  core->frame_key.clear();
  for (const std::uint8_t b : key_bytes) {
    core->frame_key += "0123456789abcdef"[b >> 4];
    core->frame_key += "0123456789abcdef"[b & 15];
  }
  // Builtins keeps references to this Impl and to the listeners in Core, so both must outlive it.
  // The window may still be null here, as the WindowControl methods allow for that.
  builtins = std::make_unique<Builtins>(options.identity, options.authorize, launcher, *this, core->listeners);
  build_web_context();
  build_window();
  // A termination request closes the window the ordinary way, so the
  // clean-up hooks run and the process ends normally.
  std::vector<guint> watches;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib calls this from the main loop, not inside the signal handler itself, so GTK calls are
    // allowed. Destroying the window leads to on_destroyed(), which ends gtk_main. The watch stays
    // installed, so a repeated signal finds no window and does nothing, and the removal after the
    // loop still has a valid source id.
    watches.push_back(g_unix_signal_add(
        signal,
        [](gpointer self) -> gboolean {
          auto* impl = static_cast<Impl*>(self);
          if (impl->window) gtk_widget_destroy(impl->window);
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  gtk_main();
  for (guint watch : watches) g_source_remove(watch);
  return Unit{};
}

void GtkApp::Impl::build_web_context() {
  WebKitWebsiteDataManager* data = nullptr;
  if (!options.data_dir.empty()) {
    // On a first run nothing of the storage root exists yet: every missing
    // folder down to the web view's own is made private (0700) here, before
    // WebKit would create them open to everyone.
    for (const auto& dir : {options.data_dir, options.cache_dir}) {
      // A folder that cannot be created is only logged; start-up goes on and the data manager is
      // still given both paths.
      if (auto made = platform::create_directories(dir, 0700); !made) {
        diagnostics::Line("app.window.storage_unavailable").text("error", made.error().message()).emit();
      }
    }
    data = webkit_website_data_manager_new("base-data-directory", options.data_dir.c_str(), "base-cache-directory",
                                           options.cache_dir.c_str(), nullptr);
  } else {
    // With no data directory, web storage lives in memory and is lost when the app ends.
    data = webkit_website_data_manager_new_ephemeral();
  }
  web_context = webkit_web_context_new_with_website_data_manager(data);
  // The web context keeps its own reference to the data manager.
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // The scheme and its flags must be known before the first view exists.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, options.origin.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options.origin.scheme.c_str());
  register_asset_scheme(web_context, options.origin, options.assets);
  attach_download_handler(web_context);
}

void GtkApp::Impl::build_window() {
  std::vector<GdkPixbuf*> icons;
  for (const std::string& png : options.icon_pngs) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    // An image that cannot be decoded is skipped without failing the start. The loader owns the
    // pixbuf, so an extra reference is taken before the loader is released; that reference is
    // dropped once GTK has the icon list.
    if (loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) icons.push_back(GDK_PIXBUF(g_object_ref(pixbuf)));
    }
    if (loader) g_object_unref(loader);
  }
  if (!icons.empty()) {
    GList* list = nullptr;
    for (GdkPixbuf* icon : icons) list = g_list_append(list, icon);
    gtk_window_set_default_icon_list(list);
    g_list_free(list);
    for (GdkPixbuf* icon : icons) g_object_unref(icon);
  }

  content = webkit_user_content_manager_new();
  // The handler name is the signal's detail, so only messages posted to that handler arrive here.
  // The signal is connected before the handler is registered, which leaves no moment when a
  // message could arrive unheard.
  std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandlerName);
  g_signal_connect(content, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<Impl*>(self)->on_message(message, reply);
                     // TRUE tells WebKit that the reply is taken care of, which also permits
                     // answering after this callback has returned.
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kBridgeHandlerName).c_str(), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  disable_speculative_connections(settings);
  webkit_settings_set_enable_developer_extras(settings, options.developer_extras);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.console_to_stdout);
  // Swipe gestures would bring back the history navigation that the context menu no longer offers.
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // The web context and content manager can only be given at construction, hence g_object_new with
  // properties. The view takes its own references, so settings can be released right after.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
                                      "settings", settings, nullptr));
  g_object_unref(settings);
  core->view = view;

  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     static_cast<Impl*>(self)->on_load_changed(event);
                   }),
                   this);
  g_signal_connect(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer self) -> gboolean { return static_cast<Impl*>(self)->on_decide_policy(decision, type); }),
      this);
  // Returning no widget means no second web view is ever made, even when the policy decision lets
  // a new-window request through.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  g_signal_connect(
      view, "context-menu",
      G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
        remove_unsafe_menu_items(menu);
        // FALSE lets WebKit show the menu, now without the removed entries.
        return FALSE;
      }),
      nullptr);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
                     diagnostics::Line("app.window.web_process_terminated")
                         .text("reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "other")
                         .emit();
                     // Reloading starts a fresh web process. The reload passes through
                     // on_load_changed() like any other load, so the page is replaced in the usual
                     // way.
                     webkit_web_view_reload(v);
                   }),
                   nullptr);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.window.width, options.window.height);
  gtk_window_set_resizable(GTK_WINDOW(window), options.window.resizable);
  // The minimum size is requested on the view, and the window cannot be made smaller than its
  // child asks for. The default size above applies only to the first showing.
  gtk_widget_set_size_request(GTK_WIDGET(view), options.window.min_width, options.window.min_height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Dropped files are refused: the view takes no drops at all.
  gtk_drag_dest_unset(GTK_WIDGET(view));

  // Hooks are told of the request but cannot stop it: their result is not used, and FALSE lets GTK
  // go on to destroy the window.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* impl = static_cast<Impl*>(self);
                     for (auto& hook : impl->window_event_hooks)
                       hook(impl->options.window.label, WindowEvent::close_requested);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<Impl*>(self)->on_destroyed(); }), this);

  // The first load starts only after the signals are connected, so on_load_changed() sees it from
  // its start and can prepare the page.
  std::string start = options.origin.url(options.window.start_path);
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

void GtkApp::Impl::on_destroyed() {
  // Hooks run first, while Core is not yet marked as gone and the push queue is still open. After
  // that the queue is closed and the borrowed pointers are cleared, so later calls such as
  // reload() do nothing. Quitting the loop last lets run() return.
  for (auto& hook : window_event_hooks) hook(options.window.label, WindowEvent::destroyed);
  core->gone.store(true);
  core->pushes.close();
  core->view = nullptr;
  view = nullptr;
  window = nullptr;
  gtk_main_quit();
}

void GtkApp::Impl::on_load_changed(WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_STARTED) {
    // Preparation happens at the start because the content manager must be ready before the new
    // document's scripts run; the page number changes only at commit.
    core->prepare_page(content);
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    // Only a load that commits replaces the page: one that ends as a
    // download or is refused leaves the current page and its number alone.
    core->commit_page();
    // The hook runs after the commit, so it already meets the new page.
    if (page_load_hook) page_load_hook(options.window.label, PageLoadPhase::started);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    diagnostics::Line("app.window.load_finished").text("uri", uri ? uri : "").emit();
    if (page_load_hook) page_load_hook(options.window.label, PageLoadPhase::finished);
  }
}

// Returning TRUE means the decision was settled here; FALSE leaves it to WebKit's default, which
// is used only for responses the view can display. Navigations and new-window requests share the
// second half and differ only in the kind passed to decide_navigation.
gboolean GtkApp::Impl::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the page cannot show becomes a download only when the page made
    // it (a blob); a response of the application's own origin never does:
    // it is refused here, before the current page is touched.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
      const char* uri = webkit_uri_request_get_uri(request);
      // A response without a URI counts as refused. Allow and download both become a download,
      // since the view cannot show this content; open_external falls to the last branch and is
      // ignored.
      NavigationVerdict verdict =
          uri ? decide_navigation(options.origin, NavigationRequest{uri}) : NavigationVerdict::refuse;
      // Tested before the verdict, so an own-origin address is refused here even if
      // decide_navigation would allow it.
      if (uri && options.origin.owns(uri)) {
        diagnostics::Line("app.window.download_refused").text("url", uri).emit();
        webkit_policy_decision_ignore(decision);
      } else if (verdict == NavigationVerdict::allow || verdict == NavigationVerdict::download) {
        webkit_policy_decision_download(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  NavigationRequest asked;
  asked.url = uri ? uri : "";
  asked.kind =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::new_window : NavigationKind::in_place;
  asked.link_clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  asked.user_gesture = webkit_navigation_action_is_user_gesture(action);
  switch (decide_navigation(options.origin, asked)) {
    case NavigationVerdict::allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::open_external:
      // The view itself must not follow the link, so the navigation is dropped before the address
      // goes to the opener.
      webkit_policy_decision_ignore(decision);
      open_external(std::string(asked.url));
      break;
    case NavigationVerdict::download:
      webkit_policy_decision_download(decision);
      break;
    case NavigationVerdict::refuse:
      diagnostics::Line("app.window.navigation_refused").text("url", asked.url).emit();
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

void GtkApp::Impl::open_external(const std::string& url) {
  // A clicked link goes through the same gate as the page's own open_url.
  json::Value args = json::Object{};
  args.push_member("url", json::Value(url));
  // The answer may come after this function has returned, so the responder keeps its own copy of
  // the address. Nobody waits for the result, and a failure is only logged.
  Responder responder([url](bool ok, std::string text) {
    if (!ok) diagnostics::Line("app.window.link_refused").text("url", url).text("error", text).emit();
  });
  builtins->call("plugin:opener|open_url", args, options.window.label, core->page.load(), responder);
}

void GtkApp::Impl::on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  // Only the application's page may use the bridge: the view shows the app
  // origin, and the message carries the key only its main frame is given.
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  // No view or no address counts as not from the application's origin. The result is passed on
  // instead of returning early, so that receive_bridge_message handles the reply in either case.
  const bool from_app_origin = uri != nullptr && options.origin.owns(uri);
  receive_bridge_message(core, from_app_origin, message, reply,
                         BridgeRoutes{options.window.label, &handler, builtins.get(), &page_ready_hook});
}

}  // namespace corvane_zozi_lib::host::gtk
