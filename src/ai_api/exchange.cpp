/*
 * Sends one AI request with libcurl and feeds the reply into an EventChannel. send_request checks
 * the payload and settings, builds the headers, then drives a single transfer on the calling
 * thread. curl calls back into Transfer on that same thread: on_header judges status, length and
 * content type, and on_body either passes on server-sent events as they complete or gathers a JSON
 * body for one delivery at the end. A callback that gives up records its reason in `stop` and
 * returns 0, and that reason outranks curl's own result. Another thread's cancel reaches the poll
 * through Wakeup.
 */
#include "ai_api/exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "ai_api/profile.h"
#include "ai_api/settings.h"
#include "ai_api/sse_decoder.h"
#include "diagnostics/diagnostics.h"
#include "json/reader.h"
#include "json/writer.h"

namespace corvane_zozi_lib::ai_api {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kInvalidRequest = "invalid_request";

// Must hold before as_u64 is compared: the string "4096" or a negative number is refused for its
// type.
bool is_whole_number(const json::Value& v) { return v.type() == json::Type::unsigned_integer; }

// Folds ASCII letters only, which is enough for header names and independent of the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A missing or non-array value counts as 0, so the error log can ask for members that were not
// checked.
std::uint64_t array_size(const json::Value* v) { return v && v->is_array() ? v->as_array().size() : 0; }

// Wakes the transfer's poll from another thread while the transfer lives.
struct Wakeup {
  // Guards `multi` for the whole wakeup call, so the handle cannot be cleaned up while another
  // thread is using it.
  std::mutex mutex;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(mutex);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

// State of one transfer, reached by curl through a raw pointer. It holds references to the
// request, channel and signal, which must outlive it, and it must itself outlive the easy handle.
// The callbacks run inside curl_multi_perform, on the thread that also reads these fields, so no
// lock is needed.
struct Transfer {
  Transfer(const ExchangeRequest& r, EventChannel& e, CancelSignal& c, Clock::time_point d, Clock::duration i)
      : request(r), events(e), cancel(c), deadline(d), idle(i) {}

  const ExchangeRequest& request;
  EventChannel& events;
  CancelSignal& cancel;
  Clock::time_point deadline;
  Clock::duration idle;
  // Moves forward when the reply head is accepted and after each body chunk, whereas `deadline`
  // stays fixed for the whole request.
  Clock::time_point idle_deadline;
  std::string host;
  std::uint64_t request_bytes = 0;

  CURL* easy = nullptr;
  bool head_done = false;
  std::optional<std::string> content_type;
  ReplyKind kind = ReplyKind::unknown;
  SseDecoder decoder;
  std::string json_body;

  // Why the transfer was stopped from inside, when it was.
  std::optional<ExchangeEnd> stop;

  size_t fail(ExchangeEnd end) {
    stop = end;
    return 0;  // any short count makes curl abort the transfer
  }

  // True when the event went in; otherwise `stop` says why not.
  bool deliver(contracts::ApiEvent event) {
    // May block while the channel is full. curl reads nothing more from the socket during that
    // time, so a slow reader holds back the provider instead of filling memory.
    switch (events.send(std::move(event), cancel, deadline)) {
      case EventChannel::SendResult::sent:
        return true;
      case EventChannel::SendResult::cancelled:
        stop = ExchangeEnd{ExchangeEnd::Kind::cancelled, {}};
        return false;
      case EventChannel::SendResult::timed_out:
        stop = ExchangeEnd{ExchangeEnd::Kind::deadline, {}};
        return false;
      case EventChannel::SendResult::reader_gone:
        // A reader that left ends the exchange as finished with the code "cancelled", unlike a
        // raised signal, which has its own kind.
        stop = ExchangeEnd{ExchangeEnd::Kind::finished, "cancelled"};
        return false;
    }
    return false;
  }

  // curl passes one header line per call, line ending included, and the blank line that closes a
  // head comes last. Lines before it only record the first Content-Type; the blank line triggers
  // the checks. Returning the full size means carry on.
  size_t on_header(std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") {
      content_type.reset();  // a new head (after an interim 1xx one)
      return line.size();
    }
    if (line != "\r\n" && line != "\n") {
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && !content_type &&
          equals_ignoring_case(line.substr(0, colon), "content-type")) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
        content_type.emplace(value);
      }
      return line.size();
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 && status >= 100) return line.size();  // an interim head; the real one follows
    // Set before the checks below. send_request uses it to tell a connection lost during the reply
    // ("stream_disconnected") from one that gave no final head ("network_error").
    head_done = true;
    if (status < 200 || status > 299) {
      // The log gets sizes and counts, not the content of the conversation. Turns are counted from
      // "messages" when the payload has it, otherwise from "input".
      const json::Value& payload = request.payload;
      const json::Value* messages = payload.find("messages");
      const std::uint64_t turn_items = messages ? array_size(messages) : array_size(payload.find("input"));
      diagnostics::Line("ai.api.http_error")
          .i64("status", status)
          .text("host", host)
          .text("model", request.settings.model)
          .u64("request_bytes", request_bytes)
          .u64("tools", array_size(payload.find("tools")))
          .u64("turn_items", turn_items)
          .emit();
      return fail({ExchangeEnd::Kind::finished, status_code_for(status)});
    }
    // Stays -1 when the reply declares no length, which passes this test; on_body then counts the
    // JSON bytes as they arrive.
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > static_cast<curl_off_t>(kMaxResponseBytes)) {
      return fail({ExchangeEnd::Kind::finished, "response_too_large"});
    }
    kind = classify_content_type(content_type ? std::optional<std::string_view>(*content_type) : std::nullopt);
    if (kind == ReplyKind::unknown) return fail({ExchangeEnd::Kind::finished, "invalid_content_type"});
    // The reply must have the form the settings asked for: an event stream when `stream` is true,
    // JSON when it is false.
    if ((kind == ReplyKind::event_stream) != request.settings.stream) {
      return fail({ExchangeEnd::Kind::finished, "stream_mode_mismatch"});
    }
    idle_deadline = Clock::now() + idle;
    return line.size();
  }

  size_t on_body(std::string_view chunk) {
    if (kind == ReplyKind::json) {
      // Tested before the append, so json_body does not grow past the limit even when the declared
      // length was absent.
      if (json_body.size() + chunk.size() > kMaxResponseBytes) {
        return fail({ExchangeEnd::Kind::finished, "response_too_large"});
      }
      json_body.append(chunk);
    } else {
      auto texts = decoder.push(chunk);
      if (!texts) return fail({ExchangeEnd::Kind::finished, texts.error()});
      // One chunk can complete several events, or none. They go out in order, and a failed
      // delivery has already set `stop`, so returning 0 is enough to abort.
      for (auto& text : *texts) {
        if (!deliver(contracts::ApiEvent::sse(std::move(text)))) return 0;
      }
    }
    idle_deadline = Clock::now() + idle;  // re-armed only once the chunk is handed over
    return chunk.size();
  }
};

// curl hands over `size * count` bytes with no terminating zero, hence the explicit length.
size_t header_callback(char* data, size_t size, size_t count, void* user) {
  return static_cast<Transfer*>(user)->on_header(std::string_view(data, size * count));
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  return static_cast<Transfer*>(user)->on_body(std::string_view(data, size * count));
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// On failure curl_slist_append returns null and leaves the old list intact, still owned by `list`.
// On success it returns the head, usually the same pointer, so ownership is released first; a
// plain reset would free the list it had just taken.
bool append_header(std::unique_ptr<curl_slist, ListDeleter>& list, const std::string& header) {
  curl_slist* grown = curl_slist_append(list.get(), header.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// Tab is allowed; other bytes below 32, and 127, are not. The cast keeps bytes of 128 and above
// from turning negative and being caught by the first test.
bool has_control_byte(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 32 && u != '\t') || u == 127;
  });
}

}  // namespace

// Accepts a payload only if its members are all on the list and agree with the settings. The
// agreement matters because the URL, the Accept header and the check on the reply's form come from
// the settings, not from the payload. Missing "messages" or "input" is not an error here.
Result<Unit, std::string_view> check_payload(const contracts::Settings& settings, const json::Value& payload) {
  static constexpr std::string_view kMembers[] = {"model",
                                                  "input",
                                                  "store",
                                                  "tools",
                                                  "system",
                                                  "stream",
                                                  "include",
                                                  "messages",
                                                  "max_tokens",
                                                  "tool_choice",
                                                  "instructions",
                                                  "stream_options",
                                                  "max_output_tokens",
                                                  "max_completion_tokens"};
  if (!payload.is_object()) return make_err(kInvalidRequest);
  for (const auto& [name, value] : payload.as_object()) {
    if (std::find(std::begin(kMembers), std::end(kMembers), name) == std::end(kMembers)) {
      return make_err(kInvalidRequest);
    }
  }
  const json::Value* model = payload.find("model");
  if (!model || !model->is_string() || model->as_string() != settings.model) return make_err(kInvalidRequest);
  const json::Value* stream = payload.find("stream");
  if (!stream || !stream->is_bool() || stream->as_bool() != settings.stream) return make_err(kInvalidRequest);
  // "store" may be left out, but if present it must be the boolean false.
  if (const json::Value* store = payload.find("store"); store && !(store->is_bool() && !store->as_bool())) {
    return make_err(kInvalidRequest);
  }
  // Each limit is optional, and any that is present must equal the settings' value: with
  // max_tokens 4096, a payload limit of 8192 is refused under all three names.
  for (const char* limit : {"max_tokens", "max_completion_tokens", "max_output_tokens"}) {
    const json::Value* v = payload.find(limit);
    if (v && !(is_whole_number(*v) && v->as_u64() == settings.max_tokens)) return make_err(kInvalidRequest);
  }
  if (const json::Value* tools = payload.find("tools")) {
    if (!tools->is_array()) return make_err(kInvalidRequest);
    for (const json::Value& tool : tools->as_array()) {
      if (!tool.is_object()) return make_err(kInvalidRequest);
      // The two tool forms are checked differently. Anthropic tools may carry just these three
      // members, so one with a "type" is refused; for other protocols "type" must be "function"
      // and further members are let through.
      if (settings.protocol == contracts::Protocol::anthropic) {
        for (const auto& [name, value] : tool.as_object()) {
          if (name != "name" && name != "description" && name != "input_schema") return make_err(kInvalidRequest);
        }
      } else {
        const json::Value* type = tool.find("type");
        if (!type || !type->is_string() || type->as_string() != "function") return make_err(kInvalidRequest);
      }
    }
  }
  return Unit{};
}

// Maps a status outside 200 to 299 to a stable error code. The switch runs before the 505 to 599
// range, so 529 gives "provider_overloaded" while 520 gives "provider_unavailable". A status with
// no entry, such as 418, gives "http_error".
std::string_view status_code_for(long status) {
  if (status >= 300 && status <= 399) return "redirect_blocked";
  switch (status) {
    case 400:
    case 422:
      return "provider_rejected_request";
    case 401:
      return "authentication_failed";
    case 403:
      return "access_denied";
    case 404:
      return "endpoint_or_model_missing";
    case 429:
      return "rate_or_quota_limit";
    case 500:
      return "provider_internal_error";
    case 501:
      return "provider_unavailable";
    case 502:
      return "provider_bad_gateway";
    case 503:
    case 529:
      return "provider_overloaded";
    case 504:
      return "provider_gateway_timeout";
    default:
      break;
  }
  if (status >= 505 && status <= 599) return "provider_unavailable";
  return "http_error";
}

// Compares only the part before the first ';', with spaces and tabs trimmed: " application/json;
// charset=utf-8" is json. A missing value, or one with a byte outside printable ASCII and tab, is
// unknown.
ReplyKind classify_content_type(std::optional<std::string_view> value) {
  if (!value) return ReplyKind::unknown;
  for (const char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (!((u >= 32 && u <= 126) || c == '\t')) return ReplyKind::unknown;
  }
  std::string_view type = value->substr(0, value->find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (type == "text/event-stream") return ReplyKind::event_stream;
  if (type == "application/json") return ReplyKind::json;
  return ReplyKind::unknown;
}

ExchangeEnd send_request(const ExchangeRequest& request, EventChannel& events, CancelSignal& cancel,
                         Clock::time_point deadline) {
  // A function-local static is initialised once even when several threads arrive together, and its
  // result stays: if it failed, each later call ends in "network_error" too.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);  // once, before any handle
  const auto finished = [](std::string_view code) { return ExchangeEnd{ExchangeEnd::Kind::finished, code}; };
  if (global != CURLE_OK) return finished("network_error");
  if (!check_payload(request.settings, request.payload)) return finished(kInvalidRequest);
  // curl does not copy CURLOPT_POSTFIELDS, so this string must stay alive and unchanged until the
  // transfer is over.
  const std::string body = json::write(request.payload, json::KeyOrder::sorted);
  if (body.size() > kMaxRequestBodyBytes) return finished("request_too_large");
  auto url = validate_settings(request.settings);
  if (!url) return finished(url.error());

  // Declared before the curl handles and so destroyed after them, as they hold its address for the
  // callbacks.
  Transfer t(request, events, cancel, deadline,
             request.idle_timeout.value_or(std::chrono::seconds(request.settings.timeout_seconds)));
  t.host = url->host && url->host->kind != net::UrlHost::Kind::empty ? url->host->text : "unknown";
  t.request_bytes = body.size();

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return finished("network_error");
  t.easy = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  bool built =
      append_header(headers, "Content-Type: application/json") &&
      append_header(headers, request.settings.stream ? "Accept: text/event-stream" : "Accept: application/json") &&
      append_header(headers, "Expect:");  // no 100-continue round trip for large bodies
  if (!request.key.empty()) {
    // A CR or LF inside the key would end the header line early and start another one.
    if (has_control_byte(request.key)) return finished("invalid_api_key");
    std::string auth = request.settings.protocol == contracts::Protocol::anthropic
                           ? "x-api-key: " + request.key
                           : "Authorization: Bearer " + request.key;
    built = built && append_header(headers, auth);
    // curl_slist_append has made its own copy, so this one can be cleared straight away.
    wipe(auth);
  }
  if (request.settings.protocol == contracts::Protocol::anthropic) {
    built = built && append_header(headers, "anthropic-version: 2023-06-01");
  }
  if (!built) return finished("network_error");

  const std::string href = url->href();
  CURL* e = easy.get();
  bool configured =
      curl_easy_setopt(e, CURLOPT_URL, href.c_str()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK &&  // "" also ignores *_proxy variables
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count() * 1000)) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK && curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_callback) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_callback) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (configured && request.ca_bundle_path) {
    configured = curl_easy_setopt(e, CURLOPT_CAINFO, request.ca_bundle_path->c_str()) == CURLE_OK;
  }
  if (!configured || curl_multi_add_handle(multi.get(), e) != CURLM_OK) return finished("network_error");

  // Shared with the waker, which stays in the cancel signal after this function returns.
  auto wakeup = std::make_shared<Wakeup>();
  wakeup->multi = multi.get();
  // Registered before the loop first tests cancel.raised(). A raise from here on is either seen by
  // that test or makes the next poll return early.
  cancel.on_raise([wakeup] { wakeup->wake(); });
  // Declared after `multi`, so it is destroyed first on every return path and clears the pointer
  // before the handle is cleaned up. A later raise then finds null and does nothing.
  struct Unhook {
    std::shared_ptr<Wakeup> wakeup;
    ~Unhook() {
      std::lock_guard lock(wakeup->mutex);
      wakeup->multi = nullptr;
    }
  } unhook{wakeup};

  // Also covers connecting and waiting for the reply head, since nothing has arrived yet.
  t.idle_deadline = Clock::now() + t.idle;
  std::optional<CURLcode> result;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return finished("network_error");
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    // Finished or stopped transfers leave here, before the time checks, so a reply that completes
    // just at the deadline still counts.
    if (result || t.stop) break;
    if (cancel.raised()) return {ExchangeEnd::Kind::cancelled, {}};
    const auto now = Clock::now();
    if (now >= deadline) return {ExchangeEnd::Kind::deadline, {}};
    if (now >= t.idle_deadline) return finished("request_timeout");
    // Sleeps until the nearer deadline, but at most one second. With 7200 s and 60 s left it waits
    // 1000 ms; with 0.4 ms left, rounding up gives 1 ms, where rounding down would give 0 and
    // spin.
    const auto wait = std::min({deadline - now, t.idle_deadline - now, Clock::duration(std::chrono::seconds(1))});
    const int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (curl_multi_poll(multi.get(), nullptr, 0, std::max(wait_ms, 1), nullptr) != CURLM_OK) {
      return finished("network_error");
    }
  }
  curl_multi_remove_handle(multi.get(), e);
  // Tested before `*result`, which may be empty when a callback stopped the transfer; past this
  // line the loop can only have ended with a result.
  if (t.stop) return *t.stop;
  // A cancel raised during the last step wins over a transfer that completed.
  if (cancel.raised()) return {ExchangeEnd::Kind::cancelled, {}};
  if (*result != CURLE_OK) {
    if (*result == CURLE_OPERATION_TIMEDOUT) return finished("request_timeout");
    return finished(t.head_done ? "stream_disconnected" : "network_error");
  }
  if (t.kind == ReplyKind::json) {
    // Checked on the whole body, because a character may be split between two chunks.
    if (!json::is_valid_utf8(t.json_body)) return finished("invalid_utf8");
    if (!t.deliver(contracts::ApiEvent::body(std::move(t.json_body)))) return *t.stop;
    return finished({});
  }
  // A connection that closes normally is not enough for a stream: the decoder must also be idle,
  // otherwise the result is "stream_incomplete". An empty code reports no error.
  return finished(t.decoder.idle() ? std::string_view() : std::string_view("stream_incomplete"));
}

}  // namespace corvane_zozi_lib::ai_api
