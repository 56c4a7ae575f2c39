// cz-browser-host: the application's command layer for browser tests. Serves
// the packaged web UI on 127.0.0.1 (same lookup, content types and policy
// as the window) and a WebSocket bridge at /bridge that carries the page's
// bridge messages to the real dispatcher and state objects.
//
// First line of standard output: "<url> <token>". The page connects to
//   ws://127.0.0.1:<port>/bridge?token=<token>&label=<window label>&page=<n>
// A connection without the run's token is refused. Each connection is one
// page of the window named by its label ("main" for the main window); a new
// page runs the shell's page-load hook, as a load in the window does.
//
// Frames (JSON text), page → host: {"seq": n, "message": "<bridge message>"};
// host → page: {"seq": n, "reply": "<reply envelope>"} and
// {"push": [page, kind, name, payload, index]}, the payload spliced in as the
// JSON value it is (see frontend/src/bridge/PROTOCOL.md).
//
// The page served at "/?token=<token>" carries its bridge address in a
// <meta name="corvane-test-bridge"> element, so a plain browser opened at the
// address printed on standard error gets a working page without a test's
// init script. `--help` lists the options and variables.
// Stops when standard input closes.
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "cz-invoke/command_line.h"
#include "cz-invoke/offline.h"
#include "ai_api/api_state.h"
#include "fake_providers/fake_providers.h"
#include "host/assets/assets.h"
#include "host/host.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lib/app_config.h"
#include "lib/app_states.h"
#include "lib/cleanup.h"
#include "lib/command_table.h"
#include "lib/dispatcher.h"
#include "market_providers/builtin.h"
#include "market_router/market_router.h"
#include "platform/credential_store.h"
#include "platform/random.h"
#include "runtime/task_runtime.h"

namespace {

using namespace corvane_zozi_lib;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// These five names are answered inside Connection::handle and do not reach the dispatcher. They
// stand for what the window's own plugins would do, so the page can use them here with no window
// behind it.
constexpr std::string_view kListen = "plugin:event|listen";
constexpr std::string_view kUnlisten = "plugin:event|unlisten";
constexpr std::string_view kIsFullscreen = "plugin:window|is_fullscreen";
constexpr std::string_view kSetFullscreen = "plugin:window|set_fullscreen";
constexpr std::string_view kOpenUrl = "plugin:opener|open_url";

// Sixteen random bytes become 32 lowercase hexadecimal digits, high half first: byte 0xA7 gives
// "a7". Digits of this kind need no escaping, so the token can go unchanged into a URL, the first
// output line and an HTML attribute. Without a random source the program exits with status 1
// instead of running with a guessable token.
std::string random_token() {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::fill_random(bytes)) {
    std::fprintf(stderr, "cz-browser-host: no random source\n");
    std::exit(1);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto byte : bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

// Differences are gathered over the full length instead of stopping at the first one, so the time
// taken does not tell how many leading characters matched. Only a wrong length returns early; a
// missing token arrives as an empty string and fails there.
bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

// Query values whose every "%" is followed by two hexadecimal digits.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Reads two characters after the "%" without checking them, and std::stoi throws on text
      // that is not a number. The caller must therefore have checked each escape first, as
      // query_of does. "%2F" gives 0x2F, a slash, and the index then skips both digits.
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

// Splits at "&" and then at the first "=", so a value may itself contain "=". Names are kept as
// written and only values are decoded; a repeated name keeps its last well-formed value, and a
// piece without "=" is skipped. For "/bridge?token=ab&label=a%20b&x" the map holds token "ab" and
// label "a b".
std::map<std::string, std::string> query_of(std::string_view target) {
  std::map<std::string, std::string> out;
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return out;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) {
      bool hex_ok = true;
      std::string_view value = pair.substr(eq + 1);
      for (std::size_t i = 0; i < value.size(); ++i) {
        // An escape needs two characters after it: in "%4" the index is 0 and 0 + 2 reaches the
        // size 2, so it is refused. One bad escape leaves the whole pair out of the map, as if the
        // parameter had not been given.
        if (value[i] == '%' && (i + 2 >= value.size() || !std::isxdigit(static_cast<unsigned char>(value[i + 1])) ||
                                !std::isxdigit(static_cast<unsigned char>(value[i + 2])))) {
          hex_ok = false;
        }
      }
      if (hex_ok) out[std::string(pair.substr(0, eq))] = percent_decode(value);
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

// The body is spliced in raw, so it must already be JSON text: "null", a number, a quoted string
// or the object made by failure(). With page 3, ok false and a failure body, the result has
// "page": 3, "ok": false and that object under "error".
std::string envelope(std::uint64_t page, bool ok, std::string_view body) {
  std::string out;
  json::Writer(out)
      .begin_object()
      .key("page")
      .u64(page)
      .key("ok")
      .boolean(ok)
      .key(ok ? "value" : "error")
      .raw(body)
      .end_object();
  return out;
}

std::string failure(std::string_view code, std::string_view message) {
  std::string out;
  json::Writer(out).begin_object().key("code").string(code).key("message").string(message).end_object();
  return out;
}

class Host;

// One page: a WebSocket with its window label, page number and listeners.
// Lives on the I/O thread only.
// Largest page → host frame: a workspace value of 32 MiB, escaped as JSON text twice over.
inline constexpr std::size_t kMaxBridgeFrameBytes = 160 * 1024 * 1024;

// Each pending asynchronous operation holds a shared_ptr to its connection, and Host holds another
// from the finished handshake until a read fails. The object thus lives as long as a handler may
// still touch it. No lock guards its fields, so work from other threads has to be posted to the
// I/O context first.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Host& host, std::string label, std::uint64_t page)
      : ws_(std::move(socket)), host_(host), label_(std::move(label)), page_(page) {}

  void start(http::request<http::string_body> request);
  void send(std::string frame);
  void push(std::string_view event, const std::string& payload);
  const std::string& label() const { return label_; }
  std::uint64_t page() const { return page_; }

 private:
  void read();
  void on_frame(const std::string& text);
  void handle(std::uint64_t seq, const json::Value& message);
  void answer(std::uint64_t seq, std::string envelope_text);
  void write_next();

  websocket::stream<tcp::socket> ws_;
  Host& host_;
  std::string label_;
  std::uint64_t page_;
  beast::flat_buffer buffer_;
  // Frames waiting to be sent, oldest first. While writing_ is true the front one is in use by the
  // pending write and must stay where it is; appending to a deque does not move the elements
  // already there.
  std::deque<std::string> outbox_;
  bool writing_ = false;
  // True from the finished handshake until a read or write fails. Frames sent outside that span
  // are dropped by send().
  bool open_ = false;
  // Event name to the ids listening for it. An entry is erased with its last id, so the presence
  // of a name means at least one listener, which is what push() tests.
  std::map<std::string, std::set<std::uint64_t>> listeners_;
  std::uint64_t next_listener_ = 1;
  bool fullscreen_ = false;  // the window this page stands in for
};

// The application handle: events go to every page listening for them.
class Host final : public host::AppHandle, private host::EventSink {
 public:
  Host(net::io_context& io, std::string token) : io_(io), token_(std::move(token)) {}

  // The dispatcher is built from this handle, so it can only be handed over afterwards. It must be
  // set before the I/O loop runs, because dispatcher() dereferences the pointer unchecked; it is
  // not owned here.
  void set_dispatcher(lib::Dispatcher* dispatcher) { dispatcher_ = dispatcher; }
  lib::Dispatcher& dispatcher() { return *dispatcher_; }
  net::io_context& io() { return io_; }
  const std::string& token() const { return token_; }
  // A page number for a page opened by hand (tests number their own from 1).
  std::uint64_t next_page() { return next_page_++; }
  void add(const std::shared_ptr<Connection>& connection) { connections_.insert(connection); }
  void drop(const std::shared_ptr<Connection>& connection) { connections_.erase(connection); }

  host::EventSink& events() override { return *this; }
  std::shared_ptr<host::Channel> channel(const json::Value& reference) override;

  // The connection whose call the I/O thread is dispatching, for channels.
  Connection* current = nullptr;

 private:
  // The caller may be on another thread, while the connection set belongs to the I/O thread, so
  // the event is copied into a posted task. The result says only that the event was queued: a page
  // without a listener for it, or one that has gone, gets nothing.
  Result<Unit, std::string> emit(std::string_view event, std::string payload_json) override {
    net::post(io_, [this, event = std::string(event), payload = std::move(payload_json)] {
      for (const auto& connection : connections_) connection->push(event, payload);
    });
    return Unit{};
  }

  net::io_context& io_;
  std::string token_;
  // Starts well above the numbers tests count up from 1, so a page opened by hand does not share a
  // number with a test's page as long as a test stays below 1000.
  std::uint64_t next_page_ = 1000;
  lib::Dispatcher* dispatcher_ = nullptr;
  std::set<std::shared_ptr<Connection>> connections_;
};

// Carries a command's stream of messages to the page that made the call. The weak pointer keeps a
// long-running command from holding a closed page alive; once the page is gone, send() returns
// false and the sender can stop.
class PageChannel final : public host::Channel {
 public:
  PageChannel(std::weak_ptr<Connection> connection, net::io_context& io, std::uint64_t page, std::uint64_t id)
      : connection_(std::move(connection)), io_(io), page_(page), id_(id) {}
  std::uint64_t id() const override { return id_; }
  bool send(std::string message_json) override {
    if (connection_.expired()) return false;
    // The number is drawn on the calling thread, before posting. Two threads sending at once may
    // queue their frames in the other order, and the index in the frame still tells which number
    // each message drew. The first message carries 0.
    std::uint64_t index = next_index_++;
    net::post(io_, [connection = connection_, page = page_, id = id_, index, message = std::move(message_json)] {
      auto live = connection.lock();
      if (!live) return;
      std::string frame;
      json::Writer writer(frame);
      writer.begin_object().key("push").begin_array().u64(page).string("channel").string(std::to_string(id));
      writer.raw(message).u64(index).end_array().end_object();
      live->send(std::move(frame));
    });
    // True means queued, not delivered: the page may still close before the posted task runs, and
    // the message is then dropped without a report.
    return true;
  }

 private:
  std::weak_ptr<Connection> connection_;
  net::io_context& io_;
  std::uint64_t page_;
  std::uint64_t id_;
  std::atomic<std::uint64_t> next_index_{0};
};

void Connection::start(http::request<http::string_body> request) {
  // The window's bridge carries a whole workspace value (up to 32 MiB, escaped once more in the
  // bridge message); Beast's default cap of 16 MiB would drop such a frame.
  ws_.read_message_max(kMaxBridgeFrameBytes);
  // The connection joins the host's set only after the handshake succeeds, so events are not
  // pushed to a socket that cannot take frames yet. If the handshake fails, nothing else holds the
  // object and it is destroyed with this handler.
  ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
    if (error) return;
    self->open_ = true;
    self->host_.add(self);
    self->read();
  });
}

// One read is outstanding at a time, and the next starts only after the frame has been handed on,
// so calls are dispatched in the order they arrive. Any read error, an ordinary close included,
// ends the loop and takes the page out of the host's set.
void Connection::read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
    if (error) {
      self->open_ = false;
      self->host_.drop(self);
      return;
    }
    std::string text = beast::buffers_to_string(self->buffer_.data());
    // The buffer is emptied before the next read, which would otherwise append its message to this
    // one and give text that is no longer a single JSON value. The frame was copied out above for
    // that reason.
    self->buffer_.consume(self->buffer_.size());
    self->on_frame(text);
    self->read();
  });
}

// JSON is parsed twice: the frame, then the bridge message it carries as a string. A frame without
// a usable seq or message is ignored, since there is no call to answer. Once seq is known each
// fault gets a reply, with page 0 when the message names no valid page.
void Connection::on_frame(const std::string& text) {
  auto frame = json::read(text);
  const json::Value* seq = frame ? frame->find("seq") : nullptr;
  const json::Value* message = frame ? frame->find("message") : nullptr;
  if (!seq || seq->type() != json::Type::unsigned_integer || !message || !message->is_string())
    return;  // not a bridge frame
  auto parsed = json::read(message->as_string());
  const json::Value* page = parsed ? parsed->find("page") : nullptr;
  const json::Value* kind = parsed ? parsed->find("kind") : nullptr;
  if (!page || page->type() != json::Type::unsigned_integer || !kind || !kind->is_string()) {
    return answer(seq->as_u64(),
                  envelope(0, false, failure("bridge_bad_message", "the message is not a bridge message")));
  }
  // A message from an earlier page of the window is refused with its own number echoed back. On a
  // connection for page 2, a message naming page 1 is answered with page 1 and "bridge_page_gone",
  // and no command runs.
  if (page->as_u64() != page_) {
    return answer(seq->as_u64(),
                  envelope(page->as_u64(), false, failure("bridge_page_gone", "this page has been replaced")));
  }
  handle(seq->as_u64(), *parsed);
}

// Expects a message that on_frame has checked: "kind" is dereferenced at once because it is known
// to be a string there. Window and event commands are answered directly; any other name goes to
// the dispatcher, whose answer may come later and from another thread.
void Connection::handle(std::uint64_t seq, const json::Value& message) {
  const std::string& kind = message.find("kind")->as_string();
  if (kind == "ready") return answer(seq, envelope(page_, true, "null"));
  const json::Value* cmd = message.find("cmd");
  const json::Value* args = message.find("args");
  if (kind != "invoke" || !cmd || !cmd->is_string()) {
    return answer(seq, envelope(page_, false, failure("bridge_bad_message", "unknown message kind")));
  }
  const std::string& name = cmd->as_string();
  if (name == kListen || name == kUnlisten) {
    const json::Value* event = args ? args->find("event") : nullptr;
    if (!event || !event->is_string()) {
      std::string text;
      json::append_string(text, "invalid args `event` for command `" + name + "`");
      return answer(seq, envelope(page_, false, text));
    }
    if (name == kListen) {
      // Ids count up from 1 within this connection and are not reused, so a late unlisten cannot
      // remove a newer listener. The id's decimal text doubles as the JSON value of the reply.
      std::uint64_t id = next_listener_++;
      listeners_[event->as_string()].insert(id);
      return answer(seq, envelope(page_, true, std::to_string(id)));
    }
    // No null check on args is needed, since the event was found in it above. An unknown event, an
    // unknown id or a missing eventId removes nothing and is still answered with null, so
    // unlistening twice does no harm.
    const json::Value* id = args->find("eventId");
    auto found = listeners_.find(event->as_string());
    if (found != listeners_.end() && id && id->type() == json::Type::unsigned_integer) {
      found->second.erase(id->as_u64());
      if (found->second.empty()) listeners_.erase(found);
    }
    return answer(seq, envelope(page_, true, "null"));
  }
  if (name == kIsFullscreen) return answer(seq, envelope(page_, true, fullscreen_ ? "true" : "false"));
  if (name == kSetFullscreen) {
    const json::Value* value = args ? args->find("value") : nullptr;
    if (!value || !value->is_bool()) {
      std::string text;
      json::append_string(text, "invalid args `value` for command `" + name + "`");
      return answer(seq, envelope(page_, false, text));
    }
    // Only remembered for the next is_fullscreen call; nothing on the screen changes. The flag
    // belongs to the connection, so a reloaded page starts at false again.
    fullscreen_ = value->as_bool();
    return answer(seq, envelope(page_, true, "null"));
  }
  if (name == kOpenUrl) {
    // No browser to hand the link to: the test reads it from the log.
    const json::Value* url = args ? args->find("url") : nullptr;
    if (!url || !url->is_string()) {
      std::string text;
      json::append_string(text, "invalid args `url` for command `" + name + "`");
      return answer(seq, envelope(page_, false, text));
    }
    std::fprintf(stderr, "cz-browser-host: open_url %s\n", url->as_string().c_str());
    return answer(seq, envelope(page_, true, "null"));
  }
  auto self = shared_from_this();
  // Missing args become an empty object, so the dispatcher gets an object either way. The
  // responder may be called from a runtime thread; it posts the answer to the I/O thread, where
  // the outbox may be touched, and holds the connection until then. Its text is spliced into the
  // envelope, so it must be JSON.
  host::CommandCall call{
      name, args ? *args : json::Value(json::Object{}), false, label_,
      host::Responder([self, seq, &io = host_.io()](bool ok, std::string text) {
        net::post(io, [self, seq, ok, text = std::move(text)] { self->answer(seq, envelope(self->page_, ok, text)); });
      })};
  // Copied before the call is moved into the dispatcher, because the branch for an unknown command
  // below still needs it.
  host::Responder responder = call.responder;
  // Host::channel uses this to learn which page a channel reference belongs to. It is set just for
  // the length of the dispatch and cleared right after; a channel requested later gets nullptr.
  host_.current = this;
  bool handled = host_.dispatcher().invoke_handler(std::move(call));
  host_.current = nullptr;
  if (!handled) {
    std::string text;
    json::append_string(text, host::command_not_found_text(name));
    responder.reject_text(text);
  }
}

// The envelope goes in as a JSON string, escaped once more, whereas push() splices its payload in
// as a value. The page therefore parses a reply twice and a pushed payload once.
void Connection::answer(std::uint64_t seq, std::string envelope_text) {
  std::string frame;
  json::Writer(frame).begin_object().key("seq").u64(seq).key("reply").string(envelope_text).end_object();
  send(std::move(frame));
}

// Events without a listener on this page are dropped here, before a frame is built. For page 2 and
// event "tick" the array is 2, "event", "tick", the payload and 0; event frames carry a fixed 0
// where channel frames carry their index.
void Connection::push(std::string_view event, const std::string& payload) {
  if (!listeners_.contains(std::string(event))) return;
  std::string frame;
  json::Writer writer(frame);
  writer.begin_object().key("push").begin_array().u64(page_).string("event").string(event).raw(payload).u64(0);
  writer.end_array().end_object();
  send(std::move(frame));
}

// A WebSocket stream allows one write at a time, so a frame that arrives during a write only joins
// the queue, and the completion handler takes it from there.
void Connection::send(std::string frame) {
  if (!open_) return;
  outbox_.push_back(std::move(frame));
  if (!writing_) write_next();
}

void Connection::write_next() {
  if (outbox_.empty() || !open_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  ws_.text(true);
  // The write reads straight from the front string, so it is popped only on completion. After an
  // error the queue is cleared, as nothing more can be sent; otherwise write_next goes on until
  // the queue is empty and then resets writing_.
  ws_.async_write(net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code error, std::size_t) {
    self->outbox_.pop_front();
    if (error) {
      self->open_ = false;
      self->writing_ = false;
      self->outbox_.clear();
      return;
    }
    self->write_next();
  });
}

// Gives nullptr when the reference does not parse or when no page's call is being dispatched. The
// channel takes the calling page's number, so its frames name the page that asked for them.
std::shared_ptr<host::Channel> Host::channel(const json::Value& reference) {
  auto id = host::parse_channel_reference(reference);
  if (!id || current == nullptr) return nullptr;
  auto connection = current->shared_from_this();
  return std::make_shared<PageChannel>(connection, io_, connection->page(), *id);
}

// One HTTP exchange: an asset, or the upgrade to the bridge.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Host& host) : stream_(std::move(socket)), host_(host) {}

  void start() {
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (!error) self->route();
    });
  }

 private:
  void route() {
    std::string_view target = request_.target();
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/bridge" && websocket::is_upgrade(request_)) {
      auto query = query_of(target);
      // Zero stands for a missing or unreadable number and is refused below: strtoull gives 0 for
      // "abc". Page numbers therefore have to start at 1.
      std::uint64_t page = 0;
      if (auto found = query.find("page"); found != query.end())
        page = std::strtoull(found->second.c_str(), nullptr, 10);
      const std::string label = query.contains("label") ? query["label"] : std::string("main");
      // Each refusal has to come before the socket is released further down, because reply()
      // writes through this session's stream. A missing label falls back to "main", but an empty
      // one, as in "label=", is refused.
      if (!same_token(query["token"], host_.token()) || page == 0 || label.empty()) {
        return reply(http::status::forbidden, "text/plain", "forbidden", "");
      }
      // A new page of a window is what a page load is in the real window: the
      // main window's hook ends the work the previous page started (the MCP
      // broker among it), so a reloaded page can start it again.
      lib::on_page_load(host_, label, lib::PageLoadPhase::started);
      // The socket moves to the new connection, and the session is not used for this exchange
      // again. The parsed request goes along because the WebSocket handshake is answered from its
      // headers.
      auto connection = std::make_shared<Connection>(stream_.release_socket(), host_, label, page);
      connection->start(std::move(request_));
      return;
    }
    if (request_.method() != http::verb::get) return reply(http::status::method_not_allowed, "text/plain", "", "");
    auto served = assets::serve(assets::PackagedAssets::builtin(), path);
    if (!served) {
      auto status = served.error() == assets::AssetError::not_found ? http::status::not_found
                                                                    : http::status::internal_server_error;
      return reply(status, "text/plain", std::string(assets::describe(served.error())), "");
    }
    if (served->content_type.starts_with("text/html")) {
      auto query = query_of(target);
      // A page requested without the right token is served all the same, only without the bridge
      // address, so the token does not leak into it. The body has to be changed before reply()
      // works out its length.
      if (same_token(query["token"], host_.token())) announce_bridge(served->body);
    }
    reply(http::status::ok, std::string(served->content_type), std::move(served->body),
          served->content_security_policy);
  }

  // Names this page's bridge in the document, for a browser opened by hand.
  void announce_bridge(std::string& html) {
    // The match is exact and the element goes right behind the 6 characters of the tag. A document
    // without a plain "<head>" is served unchanged.
    const auto head = html.find("<head>");
    if (head == std::string::npos) return;
    // The port was picked by the system at start, so it is read back from the connected socket.
    // The "&amp;" in the attribute reads as "&" once the browser has parsed it, and each load uses
    // up a new page number: 1000, then 1001.
    const auto port = stream_.socket().local_endpoint().port();
    const std::string meta = "<meta name=\"corvane-test-bridge\" content=\"ws://127.0.0.1:" + std::to_string(port) +
                             "/bridge?token=" + host_.token() +
                             "&amp;label=main&amp;page=" + std::to_string(host_.next_page()) + "\">";
    html.insert(head + 6, meta);
  }

  void reply(http::status status, std::string type, std::string body, std::string policy) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
    response->set(http::field::content_type, type);
    // Caching is turned off because an HTML body may carry a page number meant for one load; a
    // stored copy would bring back an old one.
    response->set(http::field::cache_control, "no-store");
    if (!policy.empty()) response->set("Content-Security-Policy", policy);
    response->keep_alive(false);
    response->body() = std::move(body);
    // Sets the Content-Length from the body, so it must follow the line that fills it: "forbidden"
    // gives 9.
    response->prepare_payload();
    // The write refers to the response until it completes, hence the shared_ptr in the handler.
    // Shutting down the sending side then tells the browser that no more follows, which matches
    // keep_alive(false).
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  beast::tcp_stream stream_;
  Host& host_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

// Starts the next accept from inside the handler, also after a failed one, so the server goes on
// listening. Acceptor and host are captured by reference and must outlive the I/O loop; in main
// both are locals declared before it runs.
void accept(tcp::acceptor& acceptor, Host& host) {
  acceptor.async_accept([&acceptor, &host](beast::error_code error, tcp::socket socket) {
    if (!error) {
      // Small frames go out at once: bridge replies and pushes are latency-bound.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(std::move(socket), host)->start();
    }
    accept(acceptor, host);
  });
}

}  // namespace

constexpr char kUsage[] =
    "usage: cz-browser-host [--fake-providers] [--live] [--list-commands] [--help] [--version]\n"
    "\n"
    "Serves the packaged web UI on 127.0.0.1 with the real command dispatcher behind a\n"
    "WebSocket bridge. First line of standard output: \"<url> <token>\"; standard error\n"
    "names the address to open in a browser. Stops when standard input closes.\n"
    "\n"
    "  --fake-providers  serve the six provider ids from in-process fakes\n"
    "  --live            let providers whose test variable is unset reach the real venues\n"
    "  --list-commands   print the dispatcher's command names and exit\n"
    "  --help            print this text and exit\n"
    "  --version         print the version and exit\n"
    "\n"
    "Variables:\n"
    "  CORVANE_WORKSPACE_ROOT          workspace folder (absolute path)\n"
    "  CORVANE_TEST_PICK_DIR           folder every folder pick answers with (empty: cancelled)\n"
    "  CORVANE_TEST_TDX_HOSTS          TDX quote hosts, e.g. 127.0.0.1:7709 (build/bin/fake-tdx)\n"
    "  CORVANE_TEST_BINANCE_SPOT_REST  Binance spot REST base, http://127.0.0.1:PORT (build/bin/fake-binance)\n"
    "  CORVANE_TEST_BINANCE_SPOT_WS    Binance spot stream base, ws:// or wss://\n"
    "  CORVANE_TEST_BINANCE_USDM_REST  Binance USD-M REST base\n"
    "  CORVANE_TEST_BINANCE_USDM_WS    Binance USD-M stream base\n"
    "  CORVANE_TEST_OKX_REST           OKX REST base\n"
    "  CORVANE_TEST_OKX_WS             OKX WebSocket base\n"
    "  CORVANE_TEST_CA_FILE            PEM roots trusted instead of the built-in set\n"
    "  CORVANE_POLYMARKET_GATEWAY_URL  Polymarket gateway (build/bin/fake-polymarket)\n"
    "  CORVANE_TEST_CREDENTIAL_STORE   \"memory\": the AI key profile kept in memory, not the keyring\n"
    "  CORVANE_TEST_PREDICTION_NAME    with --fake-providers: the name of the first prediction market\n";

// Options are taken from left to right, and the first that prints something or is unknown ends the
// program, so "--list-commands --bogus" lists the commands and returns 0. After that the order
// matters: states are registered, the dispatcher is built on them and handed to the host, and only
// then does the loop start serving.
int main(int argc, char** argv) {
  bool use_fakes = false;
  bool live = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--live") {
      live = true;
      continue;
    }
    if (corvane_zozi_tools::cz_invoke::answered_help_or_version("cz-browser-host", arg, kUsage)) return 0;
    if (arg == "--list-commands") {
      for (const auto& command : lib::all_commands())
        std::printf("%.*s\n", int(command.name.size()), command.name.data());
      return 0;
    }
    if (arg == "--fake-providers") {
      use_fakes = true;
    } else {
      return corvane_zozi_tools::cz_invoke::refused_option("cz-browser-host", arg);
    }
  }

  net::io_context io;
  Host app(io, random_token());
  // Offline unless --live: a venue whose test variable is unset answers at
  // once naming it, as in cz-invoke.
  auto builtin = corvane_zozi_tools::cz_invoke::with_test_endpoints(market_providers::builtin_providers());
  if (!live) builtin = corvane_zozi_tools::cz_invoke::offline_providers(std::move(builtin));
  fake_providers::FakeSet fakes = fake_providers::builtin_fakes();
  if (const char* name = std::getenv("CORVANE_TEST_PREDICTION_NAME"); use_fakes && name != nullptr) {
    // The first prediction market of the fake catalog carries this name (text a venue could send).
    const auto polymarket = fakes.by_id("polymarket");
    // Name and descriptor are copied into the handler, so it does not depend on the environment or
    // on these locals when a catalog is requested later.
    polymarket->on_catalog([name = std::string(name), descriptor = polymarket->descriptor()](
                               const market_adapter::CatalogRequest& request) {
      auto catalog = fake_providers::good_catalog(descriptor, request.venue, 3);
      catalog.front().name = name;
      return Result<std::vector<contracts::Instrument>, contracts::AppError>(std::move(catalog));
    });
  }
  auto router =
      use_fakes ? fake_providers::fake_router(fakes) : market_router::builtin_registry(std::move(builtin));
  if (!router) {
    std::fprintf(stderr, "cz-browser-host: %s\n", router.error().debug_text().c_str());
    return corvane_zozi_tools::cz_invoke::kFailedStartStatus;
  }
  lib::register_states(app.states(), std::move(router).value());
  namespace cz_invoke = corvane_zozi_tools::cz_invoke;
  if (!cz_invoke::attach_tdx(app.states(), use_fakes, live)) {
    std::fprintf(stderr, "cz-browser-host: CORVANE_TEST_TDX_HOSTS names no host\n");
    return corvane_zozi_tools::cz_invoke::kFailedStartStatus;
  }
  if (const char* store = std::getenv("CORVANE_TEST_CREDENTIAL_STORE")) {
    // Any other value, an empty one included, stops the start instead of quietly using the
    // keyring. With the variable unset this block is skipped and the registered state stays.
    if (std::string_view(store) != "memory") {
      std::fprintf(stderr, "cz-browser-host: CORVANE_TEST_CREDENTIAL_STORE takes only \"memory\"\n");
      return corvane_zozi_tools::cz_invoke::kFailedStartStatus;
    }
    app.states().manage(std::make_shared<ai_api::ApiState>(ai_api::ApiServices(
                            std::make_shared<platform::MemoryCredentialStore>(), std::string(lib::kIdentifier))),
                        "ApiState");
  }
  cz_invoke::attach_test_folder_picker(app.states());
  lib::Dispatcher dispatcher(app, runtime::shared_runtime());
  app.set_dispatcher(&dispatcher);

  // Port 0 lets the system pick a free port, so several runs can go side by side. The acceptor
  // listens as soon as it is constructed, so the address printed below can be connected to at
  // once.
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  accept(acceptor, app);
  std::printf("http://127.0.0.1:%u/ %s\n", static_cast<unsigned>(acceptor.local_endpoint().port()),
              app.token().c_str());
  // Standard output is usually block-buffered when it is a pipe, so without the flush a test
  // waiting for the first line would not see it.
  std::fflush(stdout);
  std::fprintf(stderr, "cz-browser-host: open http://127.0.0.1:%u/?token=%s in a browser\n",
               static_cast<unsigned>(acceptor.local_endpoint().port()), app.token().c_str());

  // Input is read only to notice its end and the lines are discarded. When the parent process
  // exits, its end of the pipe closes and this host stops too. io_context::stop may be called from
  // another thread and makes run() below return.
  std::thread stdin_watch([&io] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    io.stop();
  });
  // Blocks here, serving everything on this one thread, which is why connections need no locks.
  // The pending accept keeps the loop from running out of work, so it returns only once stopped.
  io.run();
  // _exit does not flush stdio buffers, so this has to be done by hand. Leaving that way also
  // skips the destructor of stdin_watch, which is not joined and would otherwise terminate the
  // program.
  std::fflush(stdout);
  // Leave without static destructors while runtime threads may still run.
  _exit(0);
}
