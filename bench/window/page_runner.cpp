// Opens one page in a bare WebKitGTK window (default settings, as the
// application's web view) and quits when the page sets its title to
// "bench:done", or after the time limit. The in-page benchmarks use it to run
// in the engine the application ships (under a display, e.g. xvfb-run):
//   page_runner URL [seconds-limit]
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view kDoneTitle = "bench:done";
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: page_runner URL [seconds-limit]\n");
    return 2;
  }
  const unsigned limit = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 600;
  gtk_init(nullptr, nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  g_signal_connect(view, "notify::title", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer) {
                     const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(object));
                     if (title != nullptr && kDoneTitle == title) gtk_main_quit();
                   }),
                   nullptr);
  int status = 0;
  g_timeout_add_seconds(limit, +[](gpointer result) -> gboolean {
    *static_cast<int*>(result) = 1;
    std::fprintf(stderr, "page_runner: time limit reached\n");
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, &status);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_main();
  gtk_widget_destroy(window);
  g_object_unref(context);
  return status;
}
