#include "host/gtk/bridge.h"

namespace corvane_zozi_lib::host::gtk {
namespace {

std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// The reply envelope of the bridge, as JSON text:
// {"page":N,"ok":true,"value":V} or {"page":N,"ok":false,"error":E}.
// Written around the reply in its own buffer: replies keep room for it
// (json::kReplyEnvelopeBytes), so a reply of megabytes is not copied again.
std::string envelope(std::uint64_t page, bool ok, std::string json_text) {
  std::string head = "{\"page\":";
  json::append_u64(head, page);
  head += ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":";
  json_text.insert(0, head);
  json_text.push_back('}');
  return json_text;
}

// The part of the application that answers and pushes may reach from any
// thread, and that outlives the window.

// What a page that has been replaced gets instead of an answer, so that it
// stops calling.
constexpr std::string_view kPageGone =
    "{\"code\":\"bridge_page_gone\",\"message\":\"this page has been replaced by a newer load\"}";

constexpr std::string_view kBadMessage =
    "{\"code\":\"bridge_bad_message\",\"message\":\"the bridge message is not one it understands\"}";

void return_text(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// One bridge reply kept until its answer: the WebKit reply object and the
// JavaScript context its value must be made in. Released on the main thread.
struct PendingReply {
  PendingReply(std::shared_ptr<Core> c, WebKitScriptMessageReply* r, JSCContext* ctx)
      : core(std::move(c)), reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(ctx))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    WebKitScriptMessageReply* r = reply;
    JSCContext* ctx = context;
    auto release = [r, ctx] {
      webkit_script_message_reply_unref(r);
      g_object_unref(ctx);
    };
    if (core->on_main_thread()) {
      release();
    } else {
      core->post(release);
    }
  }

  // Main thread. The value of a reply for a page that has gone is dropped;
  // that page only learns that it has been replaced.
  void answer(bool ok, std::string json_text) {
    if (core->gone.load()) return;
    bool current = core->page.load() == page;
    if (!current) diagnostics::Line("app.bridge.reply_dropped").u64("page", page).emit();
    std::string text = current ? envelope(page, ok, std::move(json_text)) : envelope(page, false, std::string(kPageGone));
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  // Main thread: answers with `text` as it is (a refusal before the call is known).
  void answer_raw(const std::string& text) { return_text(reply, context, text); }

  std::shared_ptr<Core> core;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::uint64_t page = 0;  // set on the main thread once the message is read
};

Responder make_responder(const std::shared_ptr<PendingReply>& pending) {
  return Responder([pending](bool ok, std::string json_text) {
    if (pending->core->on_main_thread()) {
      pending->answer(ok, std::move(json_text));
    } else {
      pending->core->post([pending, ok, text = std::move(json_text)]() mutable { pending->answer(ok, std::move(text)); });
    }
  });
}

// Compared in constant time: the key is a secret of the main frame.
bool same_key(std::string_view given, std::string_view key) {
  if (given.size() != key.size() || key.empty()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < key.size(); ++i) differ |= static_cast<unsigned char>(given[i] ^ key[i]);
  return differ == 0;
}

}  // namespace

void GtkApp::Core::prepare_page(WebKitUserContentManager* content) {
  // The document that this load creates carries the next number before any
  // of its scripts run (the script update reaches the web process ahead of
  // the document's bytes). It becomes the current number at commit.
  page_in_preparation = pages_handed_out + 1;
  std::string source =
      "Object.defineProperty(window, '__CORVANE_PAGE__', {value: " + std::to_string(page_in_preparation) +
      ", writable: false, configurable: false, enumerable: false});"
      "Object.defineProperty(window, '__CORVANE_FRAME_KEY__', {value: '" +
      frame_key + "', writable: false, configurable: false, enumerable: false});";
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_remove_all_scripts(content);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void GtkApp::Core::commit_page() {
  // The commit reaches this process before any message of the new document
  // (one connection, in order): from here on an earlier number is stale.
  if (page_in_preparation <= pages_handed_out) page_in_preparation = pages_handed_out + 1;
  pages_handed_out = page_in_preparation;
  page.store(pages_handed_out);
  listeners.keep_only(pages_handed_out);
}

namespace {

// Main thread: a message read (or not) by the reader, answered or routed.
void route_bridge_message(const std::shared_ptr<PendingReply>& pending, std::optional<json::Value> parsed,
                          const BridgeRoutes& routes) {
  const std::shared_ptr<Core>& core = pending->core;
  const json::Value* page_value = parsed ? parsed->find("page") : nullptr;
  const json::Value* kind = parsed ? parsed->find("kind") : nullptr;
  if (!page_value || page_value->type() != json::Type::unsigned_integer || !kind || !kind->is_string()) {
    pending->answer_raw(envelope(0, false, std::string(kBadMessage)));
    return;
  }
  // Only the main frame's documents hold the key (injected into the top frame only).
  const json::Value* frame_key = parsed->find("frameKey");
  if (!frame_key || !frame_key->is_string() || !same_key(frame_key->as_string(), core->frame_key)) {
    diagnostics::Line("app.bridge.refused").text("reason", "not_main_frame").emit();
    webkit_script_message_reply_return_error_message(pending->reply, "bridge refused");
    return;
  }
  std::uint64_t page = page_value->as_u64();
  if (page != core->page.load()) {
    pending->answer_raw(envelope(page, false, std::string(kPageGone)));
    return;
  }
  if (kind->as_string() == "ready") {
    pending->answer_raw(envelope(page, true, "null"));
    diagnostics::Line("app.window.page_ready").u64("page", page).emit();
    if (routes.page_ready && *routes.page_ready) (*routes.page_ready)(page);
    return;
  }
  const json::Value* cmd = parsed->find("cmd");
  if (kind->as_string() != "invoke" || !cmd || !cmd->is_string()) {
    pending->answer_raw(envelope(page, false, std::string(kBadMessage)));
    return;
  }
  std::string name = cmd->as_string();
  json::Value args = json::Object{};
  // The arguments are moved out of the message, never copied (they can be megabytes).
  for (auto& [key, value] : parsed->as_object()) {
    if (key == "args" && !value.is_null()) args = std::move(value);
  }

  pending->page = page;
  Responder responder = make_responder(pending);
  if (name.compare(0, kBuiltinPrefix.size(), kBuiltinPrefix) == 0) {
    routes.builtins->call(name, args, routes.label, page, responder);
    return;
  }
  CommandCall call{name, std::move(args), false, std::string(routes.label), responder};
  const bool taken = routes.handler && *routes.handler && (*routes.handler)(std::move(call));
  if (!taken) responder.reject_text(json_string(command_not_found_text(name)));
}

}  // namespace

void receive_bridge_message(const std::shared_ptr<Core>& core, bool from_app_origin, JSCValue* message,
                            WebKitScriptMessageReply* reply, const BridgeRoutes& routes) {
  JSCContext* context = jsc_value_get_context(message);
  if (!from_app_origin || !jsc_value_is_string(message)) {
    webkit_script_message_reply_return_error_message(reply, "bridge refused");
    return;
  }
  char* raw = jsc_value_to_string(message);
  std::string text(raw ? raw : "");
  g_free(raw);
  auto pending = std::make_shared<PendingReply>(core, reply, context);
  if (!core->reader) {
    core->reader = std::make_unique<MessageReader>([weak = std::weak_ptr<Core>(core)](std::function<void()> task) {
      if (auto alive = weak.lock()) alive->post(std::move(task));
    });
  }
  // The routes point into the window, which outlives the page's messages
  // unless the window has gone: then nothing is routed any more.
  core->reader->read(std::move(text), [pending, routes](std::optional<json::Value> parsed) {
    if (pending->core->gone.load()) return;
    route_bridge_message(pending, std::move(parsed), routes);
  });
}

}  // namespace corvane_zozi_lib::host::gtk
