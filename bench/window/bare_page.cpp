/*
 * Measures how fast a bare WebKitGTK page takes in JSON events or large text replies. Both entry
 * functions fill a Bare, and the query string tells the page's script which measurement to run.
 * For a flood, the page posts "start", a native thread queues payloads, and the GTK main loop
 * hands them to the page in batches; for large replies, the page asks and the native side answers.
 * In both cases the page does the timing and posts a JSON report, which ends the main loop. The
 * flood thread touches only the queue side of Bare; WebKit calls stay on the main thread.
 */
#include "bare_page.h"

#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/gtk/bridge.h"
#include "json/reader.h"

namespace corvane_zozi_bench {
namespace {

using namespace corvane_zozi_lib;

// The same batching as the application's bridge, so the two figures compare.
using host::gtk::kMaxBatchBytes;
using host::gtk::kMaxBatchesInFlight;

constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bare</title><script type="module" src="bare://bench/bare.js"></script></head>
<body></body></html>
)";

// The flood clock runs from the native timestamp in the first payload to the arrival of the last,
// both in wall-clock microseconds: 50000 events over 2000000 us give 25000 per second.
// window.__bare is set before "start" is posted, because a batch arriving earlier would be
// dropped.
constexpr std::string_view kScript = R"(
const handler = window.webkit.messageHandlers.bare;
const query = new URLSearchParams(location.search);
if (query.get('mode') === 'large') {
  // Large replies: every page in turn, then the history ten times; each
  // reply parsed as the application's page parses its replies.
  (async () => {
    const pages = Number(query.get('pages'));
    const t0 = performance.now();
    for (let i = 0; i < pages; i += 1) JSON.parse(await handler.postMessage('page ' + i));
    const wholeMs = performance.now() - t0;
    const histories = [];
    for (let i = 0; i < 10; i += 1) {
      const t = performance.now();
      JSON.parse(await handler.postMessage('history'));
      histories.push(performance.now() - t);
    }
    histories.sort((a, b) => a - b);
    handler.postMessage(JSON.stringify({ wholeMs, historyMs: histories[5] }));
  })();
}
const total = Number(query.get('count'));
const wall = () => (performance.timeOrigin + performance.now()) * 1000;
let received = 0, firstEmit = 0, lastAt = 0;
window.__bare = { take(items) {
  for (const payload of items) {
    if (received === 0) firstEmit = payload.t;
    received += 1;
    lastAt = wall();
  }
  if (received === total) {
    handler.postMessage(JSON.stringify({ events: received, eventsPerSecond: received / ((lastAt - firstEmit) / 1e6) }));
  }
} };
if (query.get('mode') !== 'large') handler.postMessage('start');
)";

// Uses the system clock, not a steady one, because the page subtracts this value from its own
// epoch-based time.
std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Bare {
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  std::uint64_t count = 0;
  std::thread flood;
  std::mutex mutex;
  std::deque<std::string> queue;
  // True from the push that schedules a drain until a drain finds the queue empty; guarded by the
  // mutex, like the queue.
  bool drain_due = false;
  // Batches handed to the page and not yet finished. Only the main thread touches it, so it needs
  // no lock.
  int in_flight = 0;
  BareFlood result;
  // Borrowed from the caller, which stays blocked until the page reports. Non-null also selects
  // the large-reply mode in on_message.
  const std::vector<std::string>* pages = nullptr;
  const std::string* history = nullptr;
  BareLarge large;

  // Called from the flood thread. Only the first push after an empty queue adds an idle callback;
  // later ones rely on the drain already due.
  void push(std::string payload) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(payload));
    if (drain_due) return;
    drain_due = true;
    g_idle_add(
        +[](gpointer self) -> gboolean {
          static_cast<Bare*>(self)->drain();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Runs from the idle callback and again whenever a batch finishes. Leaving because all slots are
  // taken keeps drain_due set, since a finishing batch will resume the work.
  void drain() {
    while (in_flight < kMaxBatchesInFlight) {
      std::string items = "[";
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) {
          drain_due = false;
          return;
        }
        std::size_t bytes = 0;
        // The size test on items lets the first payload in whatever its length, so one above the
        // limit travels alone instead of blocking the queue. The byte count leaves out commas and
        // brackets.
        while (!queue.empty() && (items.size() == 1 || bytes + queue.front().size() <= kMaxBatchBytes)) {
          if (items.size() > 1) items += ',';
          bytes += queue.front().size();
          items += queue.front();
          queue.pop_front();
        }
      }
      items += ']';
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert_value(&args, "items", g_variant_new_string(items.c_str()));
      ++in_flight;
      // The batch travels as a named argument, so its text needs no escaping inside the script.
      // The mutex is already released, letting the flood thread keep pushing.
      webkit_web_view_call_async_javascript_function(
          view, "const b = window.__bare; if (b) b.take(JSON.parse(items)); return 0;", -1, g_variant_dict_end(&args),
          nullptr, nullptr, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer self) {
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value) g_object_unref(value);
            auto* bare = static_cast<Bare*>(self);
            // The slot is freed even when the call failed; otherwise failures would use up the
            // slots and stop the drain.
            --bare->in_flight;
            bare->drain();
          },
          this);
    }
  }

  void on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    char* raw = jsc_value_to_string(message);
    std::string text = raw ? raw : "";
    g_free(raw);
    if (pages != nullptr && (text.starts_with("page ") || text == "history")) {
      // "page 12" yields "12" from offset 5 and so picks element 12.
      const std::string& answer = text == "history" ? *history : (*pages)[std::stoul(text.substr(5))];
      JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), answer.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      return;
    }
    webkit_script_message_reply_return_value(reply, jsc_value_new_null(jsc_value_get_context(message)));
    if (pages != nullptr) {
      if (auto report = json::read(text)) {
        if (const json::Value* ms = report->find("wholeMs"); ms && ms->is_number()) large.whole_ms = ms->as_f64();
        if (const json::Value* ms = report->find("historyMs"); ms && ms->is_number()) large.history_ms = ms->as_f64();
      }
      gtk_main_quit();
      return;
    }
    if (text == "start") {
      // Must start once per run: assigning over a thread that is still joinable terminates the
      // program.
      flood = std::thread([this] {
        std::string pad(4000, 'x');
        for (std::uint64_t i = 0; i < count; ++i) {
          push("{\"seq\":" + std::to_string(i) + ",\"t\":" + std::to_string(wall_us()) + ",\"pad\":\"" + pad + "\"}");
        }
      });
      return;
    }
    if (auto report = json::read(text)) {
      if (const json::Value* rate = report->find("eventsPerSecond"); rate && rate->is_number()) {
        result.events_per_second = rate->as_f64();
      }
      if (const json::Value* events = report->find("events"); events && events->is_number()) {
        result.events = events->as_f64();
      }
    }
    gtk_main_quit();
  }
};

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  std::string_view body = path == "/bare.js" ? kScript : kPage;
  const char* type = path == "/bare.js" ? "text/javascript" : "text/html";
  // The stream owns this copy and releases it with g_free.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                             static_cast<gssize>(body.size()), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), type);
  g_object_unref(stream);
}

}  // namespace

namespace {

// Runs one bare window on `bare` at `query` until its page reports.
void run_bare(Bare& bare, const std::string& query) {
  gtk_init(nullptr, nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, and both before the load, so the page's first
  // message finds a receiver.
  g_signal_connect(content, "script-message-with-reply-received::bare",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<Bare*>(self)->on_message(message, reply);
                     return TRUE;
                   }),
                   &bare);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  bare.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  bare.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(bare.window), 1200, 760);
  gtk_container_add(GTK_CONTAINER(bare.window), GTK_WIDGET(bare.view));
  gtk_widget_show_all(bare.window);
  std::string uri = "bare://bench/index.html?" + query;
  webkit_web_view_load_uri(bare.view, uri.c_str());
  gtk_main();
  // A joinable thread must not reach its destructor; in large mode none was started.
  if (bare.flood.joinable()) bare.flood.join();
  gtk_widget_destroy(bare.window);
  g_object_unref(content);
  g_object_unref(context);
}

}  // namespace

BareFlood run_bare_flood(std::uint64_t count) {
  Bare bare;
  bare.count = count;
  run_bare(bare, "count=" + std::to_string(count));
  return bare.result;
}

BareLarge run_bare_large(const std::vector<std::string>& pages, const std::string& history) {
  Bare bare;
  bare.pages = &pages;
  bare.history = &history;
  // Three pages give "mode=large&pages=3", and the page asks for 0, 1 and 2.
  run_bare(bare, "mode=large&pages=" + std::to_string(pages.size()));
  return bare.large;
}

}  // namespace corvane_zozi_bench
