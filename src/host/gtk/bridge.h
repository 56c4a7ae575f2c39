// host/gtk: the bridge between the application and the page in its web view,
// private to the GTK backend. It owns the page numbers (each committed
// document gets the next one; anything for an earlier number is dropped in
// both directions), the replies held until their answer, the events and
// channel messages batched to the page, and the reading of the page's
// bridge messages.
// Thread-safety: Core's post() and after_push(), its atomics, PageEvents and
// PageChannel may be used from any thread; everything that touches WebKit
// runs on the main thread (the members say so).
#pragma once

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "diagnostics/diagnostics.h"
#include "host/gtk/builtins.h"
#include "host/gtk/gtk_app.h"
#include "host/gtk/message_reader.h"
#include "host/gtk/push_queue.h"
#include "host/host.h"
#include "json/reader.h"
#include "json/writer.h"

namespace corvane_zozi_lib::host::gtk {

// Batches of pushes in flight to the page at once, and the size of one:
// enough to keep the page busy while the next batch is on its way, small
// enough that a reply waiting behind them is not held up for long. Measured
// with 4 KB events (bench/window): 64 KB batches halve the throughput,
// 512 KB ones triple a concurrent call's wait. A push larger than a batch
// goes in slices of this size: WebKit takes many times longer to hand the
// page one 12 MB string than 48 of 256 KB (measured in the window).
constexpr int kMaxBatchesInFlight = 2;
constexpr std::size_t kMaxBatchBytes = 256 * 1024;

struct GtkApp::Core : std::enable_shared_from_this<GtkApp::Core> {
  GMainContext* context = nullptr;
  std::thread::id main_thread;
  std::atomic<std::uint64_t> page{0};
  std::atomic<bool> gone{false};
  PushQueue pushes;
  EventListeners listeners;

  // Main thread only.
  WebKitWebView* view = nullptr;
  int batches_in_flight = 0;
  std::uint64_t pages_handed_out = 0;
  // The number the document of the load in progress will get when it
  // commits; the current page keeps its own until then.
  std::uint64_t page_in_preparation = 0;
  // Reads the page's messages off the main thread (made on the first one).
  std::unique_ptr<MessageReader> reader;
  // A random key that only the main frame's documents are given (as
  // __CORVANE_FRAME_KEY__); a message without it did not come from the main
  // frame. WebKit does not say which frame sent a script message.
  std::string frame_key;

  // Main thread: a load has started; its document will carry the next
  // number (set into `content`'s user script).
  void prepare_page(WebKitUserContentManager* content);
  // Main thread: that load has committed; its number is the current one.
  void commit_page();

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  void post(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
  }

  bool after_push(PushQueue::Pushed pushed) {
    switch (pushed) {
      case PushQueue::Pushed::closed:
      case PushQueue::Pushed::full:
        return false;
      case PushQueue::Pushed::queued:
        return true;
      case PushQueue::Pushed::schedule:
        post([self = shared_from_this()] { self->drain(); });
        return true;
    }
    return true;
  }

  // Main thread: hands queued pushes to the page through its bridge's
  // inbound functions, a batch or a slice of a large push at a time, with at
  // most kMaxBatchesInFlight calls unfinished; each finished call drains
  // again from the main loop, so other work runs between them.
  void drain() {
    while (batches_in_flight < kMaxBatchesInFlight) {
      if (gone.load() || !view) {
        pushes.close();
        return;
      }
      std::uint64_t current = page.load();
      auto taken = pushes.take(current, kMaxBatchBytes);
      if (!taken) return;
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert_value(&args, "page", g_variant_new_double(static_cast<double>(current)));
      if (auto* slice = std::get_if<PushSlice>(&*taken)) {
        g_variant_dict_insert_value(&args, "kind", g_variant_new_string(slice->kind.c_str()));
        g_variant_dict_insert_value(&args, "name", g_variant_new_string(slice->name.c_str()));
        g_variant_dict_insert_value(&args, "index", g_variant_new_string(slice->index.c_str()));
        g_variant_dict_insert_value(&args, "part", g_variant_new_string(slice->part.c_str()));
        g_variant_dict_insert_value(&args, "last", g_variant_new_double(slice->last ? 1 : 0));
        hand(kDispatchPartBody, g_variant_dict_end(&args));
        continue;
      }
      // One JSON array: kind, name, payload, index, kind, ... Each payload is
      // spliced in as the JSON text it already is, so the page parses the
      // batch once and receives values.
      std::string items = "[";
      for (const Push& push : std::get<std::vector<Push>>(*taken)) {
        if (items.size() > 1) items += ',';
        json::append_string(items, push.kind);
        items += ',';
        json::append_string(items, push.name);
        items += ',';
        items += push.payload.empty() ? std::string_view("null") : std::string_view(push.payload);
        items += ',';
        json::append_string(items, push.index);
      }
      items += ']';
      g_variant_dict_insert_value(&args, "items", g_variant_new_string(items.c_str()));
      hand(kDispatchBody, g_variant_dict_end(&args));
    }
  }

  // Main thread: runs `body` in the page with `args` bound; drains again once done.
  void hand(const char* body, GVariant* args) {
    ++batches_in_flight;
    auto* keep = new std::shared_ptr<Core>(shared_from_this());
    webkit_web_view_call_async_javascript_function(
        view, body, -1, args, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Core>> self(static_cast<std::shared_ptr<Core>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          if (error) diagnostics::Line("app.bridge.push_failed").text("error", error->message).emit();
          g_clear_error(&error);
          --(*self)->batches_in_flight;
          (*self)->drain();
        },
        keep);
  }

  // Runs in the page with `page` and `items` (the JSON text of kind, name,
  // payload value, index, kind, ...) bound.
  static constexpr const char* kDispatchBody =
      "const c = window.__CORVANE__;"
      "if (!c || c.page !== page) return 0;"
      "items = JSON.parse(items);"
      "for (let i = 0; i + 3 < items.length; i += 4)"
      "  c.dispatch(page, items[i], items[i + 1], items[i + 2], items[i + 3] === '' ? 0 : Number(items[i + 3]));"
      "return 0;";

  // Runs in the page with `page`, `kind`, `name`, `index`, `part` (a slice
  // of a payload's JSON text) and `last` (1 on the slice that completes it)
  // bound. The page joins the parts; the text is not parsed here.
  static constexpr const char* kDispatchPartBody =
      "const c = window.__CORVANE__;"
      "if (!c || c.page !== page) return 0;"
      "c.dispatchPart(page, kind, name, part, last === 1, index === '' ? 0 : Number(index));"
      "return 0;";
};

using Core = GtkApp::Core;

class PageEvents final : public EventSink {
 public:
  explicit PageEvents(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  Result<Unit, std::string> emit(std::string_view event, std::string payload_json) override {
    if (core_->gone.load()) return make_err(std::string(kWindowGoneText));
    std::uint64_t page = core_->page.load();
    if (!core_->listeners.wanted(page, event)) return Unit{};
    if (!json::is_valid_utf8(payload_json) || !json::is_valid_utf8(event)) return Unit{};
    const PushQueue::Pushed pushed = core_->pushes.push_event(page, event, std::move(payload_json));
    if (core_->after_push(pushed)) return Unit{};
    return make_err(std::string(pushed == PushQueue::Pushed::full ? kQueueFullText : kWindowGoneText));
  }

  // The reasons a refused event carries.
  static constexpr std::string_view kWindowGoneText = "the window has closed";
  static constexpr std::string_view kQueueFullText = "the page's event queue is full";

 private:
  std::shared_ptr<Core> core_;
};

class PageChannel final : public Channel {
 public:
  PageChannel(std::shared_ptr<Core> core, std::uint64_t page, std::uint64_t id)
      : core_(std::move(core)), page_(page), id_(id) {}
  std::uint64_t id() const override { return id_; }
  bool send(std::string message_json) override {
    if (core_->gone.load() || core_->page.load() != page_) return false;
    if (!json::is_valid_utf8(message_json)) return true;
    return core_->after_push(core_->pushes.push_channel(page_, id_, std::move(message_json)));
  }

 private:
  std::shared_ptr<Core> core_;
  std::uint64_t page_;
  std::uint64_t id_;
};

// Where a bridge message goes once it has been read.
struct BridgeRoutes {
  std::string_view label;           // the window's label, never the payload's
  const CommandHandler* handler;    // the application's commands
  Builtins* builtins;               // "plugin:" commands
  const PageReadyHook* page_ready;  // a page's bridge said hello
};

// Main thread: one message of the page's bridge. Refused unless it comes
// from a page of the application's own origin (`from_app_origin`) and from
// its main frame (it carries the frame key); the message is then read by the
// core's reader (a large one off the main thread) and routed on the main
// thread in the order messages came: a message for an earlier page gets
// bridge_page_gone, one it cannot read
// bridge_bad_message; a call is answered exactly once through its reply.
void receive_bridge_message(const std::shared_ptr<Core>& core, bool from_app_origin, JSCValue* message,
                            WebKitScriptMessageReply* reply, const BridgeRoutes& routes);

}  // namespace corvane_zozi_lib::host::gtk
