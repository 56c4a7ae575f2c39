// Frame probe for the real application window, loaded into an unchanged
// corvane-zozi with LD_PRELOAD by frontend/bench/mcp_window_large_lines.mjs:
//
//   dbus-run-session -- env LD_PRELOAD=build/bin/libwindow_frame_probe.so
//     CORVANE_FRAME_PROBE_OUT=/tmp/frames.txt build/bin/corvane-zozi
//
// It records the gaps of both main threads of the window, one line each:
//   gtk <wall ms> <gap ms>    a 10 ms timeout on the GTK main loop;
//   raf <wall ms> <gap ms>    requestAnimationFrame in the page;
//   timer <wall ms> <gap ms>  a 10 ms timer chain in the page;
//   mark <wall ms> <name>     performance.mark('frame-probe:<name>') in the
//                             page, for finding what holds a frame (add the
//                             marks by hand while looking; never commit them).
// The page side runs in a script world of its own and reports through a
// message handler of its own, so the page's bridge and globals never see it.
// The variables are read and removed at load, so the web view's helper
// processes (which inherit the environment) load nothing.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kOutputVariable = "CORVANE_FRAME_PROBE_OUT";
constexpr const char* kWorld = "corvane-frame-probe";
constexpr const char* kHandler = "corvaneFrameProbe";
constexpr guint kTickMs = 10;

// Collects the page's gaps and sends them in batches, so reporting adds no
// message per frame.
constexpr const char* kPageProbe = R"JS(
(() => {
  if (globalThis.__frameProbe) return;
  globalThis.__frameProbe = true;
  const wall = () => performance.timeOrigin + performance.now();
  const handler = window.webkit.messageHandlers.corvaneFrameProbe;
  const MARK_PREFIX = 'frame-probe:';
  let lines = [];
  let sentAt = wall();
  const record = (kind, last) => {
    const now = wall();
    if (last !== 0) lines.push(`${kind} ${now.toFixed(1)} ${(now - last).toFixed(1)}`);
    if (now - sentAt >= 250 && lines.length > 0) {
      for (const mark of performance.getEntriesByType('mark')) {
        if (!mark.name.startsWith(MARK_PREFIX)) continue;
        lines.push(`mark ${(performance.timeOrigin + mark.startTime).toFixed(1)} ${mark.name.slice(MARK_PREFIX.length)}`);
        performance.clearMarks(mark.name);
      }
      handler.postMessage(lines.join('\n'));
      lines = [];
      sentAt = now;
    }
    return now;
  };
  let frameAt = 0;
  const frame = () => { frameAt = record('raf', frameAt); requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  let timerAt = 0;
  const timer = () => { timerAt = record('timer', timerAt); setTimeout(timer, 10); };
  setTimeout(timer, 10);
})();
)JS";

struct Probe {
  FILE* out = nullptr;
  gint64 tick_at = 0;
  WebKitWebView* view = nullptr;
};

Probe& probe() {
  static Probe instance;
  return instance;
}

double wall_ms() { return static_cast<double>(g_get_real_time()) / 1000.0; }

gboolean on_tick(gpointer) {
  Probe& p = probe();
  const gint64 now = g_get_real_time();
  if (p.tick_at != 0) {
    std::fprintf(p.out, "gtk %.1f %.1f\n", static_cast<double>(now) / 1000.0,
                 static_cast<double>(now - p.tick_at) / 1000.0);
  }
  p.tick_at = now;
  return G_SOURCE_CONTINUE;
}

gboolean on_flush(gpointer) {
  std::fflush(probe().out);
  return G_SOURCE_CONTINUE;
}

void on_page_lines(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::fprintf(probe().out, "%s\n", text);
  g_free(text);
}

void start_page_probe(WebKitWebView* view) {
  webkit_web_view_evaluate_javascript(view, kPageProbe, -1, kWorld, "corvane-frame-probe.js", nullptr, nullptr,
                                      nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) start_page_probe(view);
}

WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* each = children; each != nullptr && found == nullptr; each = each->next)
    found = find_view(GTK_WIDGET(each->data));
  g_list_free(children);
  return found;
}

// Waits for the application's web view, then attaches the page side.
gboolean on_look_for_view(gpointer) {
  Probe& p = probe();
  GList* windows = gtk_window_list_toplevels();
  for (GList* each = windows; each != nullptr && p.view == nullptr; each = each->next)
    p.view = find_view(GTK_WIDGET(each->data));
  g_list_free(windows);
  if (p.view == nullptr) return G_SOURCE_CONTINUE;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(p.view);
  g_signal_connect(content, (std::string("script-message-received::") + kHandler).c_str(), G_CALLBACK(on_page_lines),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kHandler, kWorld);
  g_signal_connect(p.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  start_page_probe(p.view);
  std::fprintf(p.out, "attached %.1f\n", wall_ms());
  return G_SOURCE_REMOVE;
}

__attribute__((constructor)) void start_probe() {
  const char* path = std::getenv(kOutputVariable);
  if (path == nullptr) return;
  Probe& p = probe();
  p.out = std::fopen(path, "w");
  unsetenv(kOutputVariable);
  unsetenv("LD_PRELOAD");
  if (p.out == nullptr) return;
  // Both run on the default context, which gtk_main() turns once it starts.
  g_timeout_add(kTickMs, on_tick, nullptr);
  g_timeout_add(500, on_flush, nullptr);
  g_timeout_add(50, on_look_for_view, nullptr);
}

}  // namespace
