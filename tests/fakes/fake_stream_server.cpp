/*
 * Runs a test WebSocket server on blocking threads: one thread accepts, and each connection gets
 * its own thread and io_context. start() binds, loads any TLS identity and launches the accept
 * thread, which hands sockets to session threads. There State::serve reads the upgrade request,
 * answers it as the options say and, on a real upgrade, runs the script with a Session. Session
 * makes Beast's asynchronous calls look blocking by pumping its context until they finish. stop()
 * sets a shared flag, wakes the acceptor, then joins the threads. BlackholePort is independent of
 * all this and uses plain sockets.
 */
#include "fakes/fake_stream_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace corvane_zozi_lib::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Runs handlers one at a time on the calling thread. done() is tested before the clock, so an
// operation that has already finished counts as success even when the deadline has passed.
template <typename Done>
bool run_until(asio::io_context& ioc, Done done, std::chrono::steady_clock::time_point until) {
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    // A context that ran out of work stays stopped, and run_one_for would return at once without
    // running anything newly started until it is restarted.
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(until - now);
  }
  return true;
}

// Applies to each wait, so run() can take up to twice this: once for the operation and once for
// its cancellation.
constexpr std::chrono::seconds kOpLimit{10};

template <typename Ws>
class Session final : public FakeStreamSession {
 public:
  template <typename... Args>
  Session(asio::io_context& ioc, const std::atomic<bool>& stopping, std::string target, Args&&... args)
      : ioc_(ioc), stopping_(stopping), target_(std::move(target)), ws_(std::forward<Args>(args)...) {}

  Ws& ws() { return ws_; }
  const std::string& target() const override { return target_; }

  // Starts an operation and pumps until its handler fires. The handler writes to locals of this
  // call, so the timeout path has to let it finish before returning. Its trailing pack lets one
  // lambda serve handlers with a byte count (write) and without one (ping, close).
  template <typename Start>
  bool run(Start start) {
    bool done = false;
    beast::error_code result;
    start([&](const beast::error_code& e, auto&&...) {
      done = true;
      result = e;
    });
    if (!run_until(
            ioc_, [&] { return done; }, std::chrono::steady_clock::now() + kOpLimit)) {
      beast::error_code ignored;
      // Closing the socket makes the pending operation complete with an error; the second pump
      // then delivers that completion while done and result still exist.
      beast::get_lowest_layer(ws_).close(ignored);
      run_until(
          ioc_, [&] { return done; }, std::chrono::steady_clock::now() + kOpLimit);
      return false;
    }
    return !result;
  }

  bool write(const std::string& data, bool text) {
    ws_.text(text);
    return run([&](auto handler) { ws_.async_write(asio::buffer(data), handler); });
  }

  bool send_text(const std::string& text) override { return write(text, true); }
  bool send_binary(const std::string& data) override { return write(data, false); }
  bool ping(const std::string& payload) override {
    websocket::ping_data data(payload.data(), payload.size());
    return run([&](auto handler) { ws_.async_ping(data, handler); });
  }
  // async_close sends the close frame and then waits for the peer's own, so a peer that stays
  // silent holds this call until kOpLimit.
  bool close(const std::string& reason) override {
    websocket::close_reason why(websocket::close_code::normal, reason);
    if (reason.empty()) why = websocket::close_reason(websocket::close_code::normal);
    bool ok = run([&](auto handler) { ws_.async_close(why, handler); });
    return ok;
  }
  bool send_raw(const std::string& bytes) override {
    // Writes to the lowest layer, beneath the framing and beneath any TLS layer too.
    return run([&](auto handler) { asio::async_write(beast::get_lowest_layer(ws_), asio::buffer(bytes), handler); });
  }
  void drop() override {
    auto& socket = beast::get_lowest_layer(ws_);
    beast::error_code ignored;
    // Lingering with a zero timeout makes close() discard unsent data and reset the connection
    // instead of ending it in order.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    gone_ = true;
  }
  // A timeout leaves the read outstanding, because Beast allows one read at a time and cancelling
  // it would cost the connection. The next call resumes the same read. If the message arrives
  // while a later send_text() pumps the context, read_done_ is already set and the next call
  // returns it without waiting.
  std::optional<std::string> read_text(std::chrono::milliseconds limit) override {
    if (!read_pending_) {
      read_pending_ = true;
      read_done_ = false;
      buffer_.clear();
      ws_.async_read(buffer_, [this](const beast::error_code& e, std::size_t) {
        read_done_ = true;
        read_error_ = e;
      });
    }
    if (!run_until(
            ioc_, [&] { return read_done_; }, std::chrono::steady_clock::now() + limit))
      return std::nullopt;
    read_pending_ = false;
    if (read_error_) {
      gone_ = true;
      return std::nullopt;
    }
    // The message type is not checked, so a binary message is returned the same way.
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return text;
  }
  std::size_t pongs() const override { return pongs_; }
  // Also true after drop() or a failed read, so a script that loops on this ends when its own
  // connection does.
  bool stopping() const override { return stopping_.load() || gone_; }

  // Beast calls this back from within a read, so pongs are counted only while a read is pending
  // and the context is being pumped.
  void count_pongs() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
  }

 private:
  asio::io_context& ioc_;
  const std::atomic<bool>& stopping_;
  std::string target_;
  Ws ws_;
  beast::flat_buffer buffer_;
  bool read_pending_ = false;
  bool read_done_ = false;
  bool gone_ = false;
  beast::error_code read_error_;
  std::size_t pongs_ = 0;
};

}  // namespace

// Shared by the accept thread, the session threads and the callers. The mutex guards targets,
// connections, sessions and session_iocs; options, script and tls are set before the accept thread
// starts and only read afterwards. Sessions call the one script concurrently, so whatever it
// captures must allow that.
struct FakeStreamServer::State {
  FakeStreamOptions options;
  Script script;
  asio::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};
  std::optional<asio::ssl::context> tls;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  mutable std::mutex mutex;
  std::vector<std::string> targets;
  std::size_t connections = 0;
  std::list<std::thread> sessions;
  std::list<std::shared_ptr<asio::io_context>> session_iocs;

  template <typename Stream>
  void serve(asio::io_context& ioc, Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::error_code ec;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    const std::string target(request.target());
    {
      // Recorded before the upgrade is answered, so targets() also lists requests that get a wrong
      // answer.
      std::lock_guard lock(mutex);
      targets.push_back(target);
    }
    if (options.upgrade == FakeStreamOptions::Upgrade::http_200) {
      http::response<http::string_body> response{http::status::ok, request.version()};
      response.set(http::field::content_type, "text/plain");
      response.body() = "not a websocket";
      response.prepare_payload();
      http::write(stream, response, ec);
      return;
    }
    if (options.upgrade == FakeStreamOptions::Upgrade::bad_accept) {
      // The accept value is fixed and not computed from the client's key, so a client that checks
      // it must refuse the upgrade.
      std::string raw =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: dGhpcyBpcyBub3QgdGhlIGtleQ==\r\n\r\n";
      asio::write(stream, asio::buffer(raw), ec);
      return;
    }
    Session<websocket::stream<Stream>> session(ioc, stopping, target, std::move(stream));
    // Limits incoming messages to 1048576 bytes; a longer one fails the read, and read_text() then
    // returns nothing.
    session.ws().read_message_max(1 << 20);
    session.count_pongs();
    // The request was already read above to record its target and choose the answer, so it is
    // passed in instead of being read again.
    bool accepted = session.run([&](auto handler) { session.ws().async_accept(request, handler); });
    if (!accepted) return;
    // When the script returns, the session is destroyed and the socket closes, with no closing
    // handshake unless the script called close().
    script(session);
  }
};

Result<std::unique_ptr<FakeStreamServer>, std::string> FakeStreamServer::start(Script script,
                                                                               FakeStreamOptions options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->script = std::move(script);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address(state->options.bind_ip, ec), state->options.port);
  if (ec) return make_err("bad bind address: " + ec.message());
  // Each step runs only if the one before succeeded, so ec still holds the first failure when it
  // is reported.
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(64, ec);
  if (ec) return make_err("cannot listen: " + ec.message());
  if (state->options.tls) {
    state->tls.emplace(asio::ssl::context::tls_server);
    state->tls->use_certificate_chain(asio::buffer(state->options.tls->cert_pem), ec);
    if (!ec) state->tls->use_private_key(asio::buffer(state->options.tls->key_pem), asio::ssl::context::pem, ec);
    if (ec) return make_err("bad TLS identity: " + ec.message());
  }
  // The threads hold a plain pointer, so State must outlive them; the destructor ensures this by
  // joining through stop().
  State* s = state.get();
  state->accept_thread = std::thread([s] {
    while (!s->stopping.load()) {
      beast::error_code accept_error;
      tcp::socket socket(s->accept_ioc);
      s->acceptor.accept(socket, accept_error);
      // The flag is checked again because the connection stop() makes to wake this thread is
      // accepted like any other and must not become a session.
      if (accept_error || s->stopping.load()) break;
      std::lock_guard lock(s->mutex);
      ++s->connections;
      auto ioc = std::make_shared<asio::io_context>();
      s->session_iocs.push_back(ioc);
      // The socket belongs to accept_ioc, so its descriptor is released and wrapped again in the
      // session's own context. The wrapping assumes IPv4.
      const int fd = socket.release();
      s->sessions.emplace_back([s, ioc, fd] {
        tcp::socket own(*ioc, tcp::v4(), fd);
        own.set_option(tcp::no_delay(true));
        if (s->tls) {
          beast::ssl_stream<tcp::socket> stream(std::move(own), *s->tls);
          beast::error_code e;
          stream.handshake(asio::ssl::stream_base::server, e);
          if (e) return;
          s->serve(*ioc, std::move(stream));
        } else {
          s->serve(*ioc, std::move(own));
        }
      });
    }
  });
  return std::unique_ptr<FakeStreamServer>(new FakeStreamServer(std::move(state)));
}

FakeStreamServer::~FakeStreamServer() { stop(); }

void FakeStreamServer::stop() {
  // The exchange lets one caller do the shutdown; a later or concurrent call returns at once,
  // possibly before the first has finished.
  if (state_->stopping.exchange(true)) return;
  beast::error_code ignored;
  // Wake the blocking accept with a connection of our own.
  {
    asio::io_context ioc;
    tcp::socket poke(ioc);
    poke.connect(state_->acceptor.local_endpoint(ignored), ignored);
  }
  // Joined before the session list is taken, so no session can be added after the swap.
  if (state_->accept_thread.joinable()) state_->accept_thread.join();
  state_->acceptor.close(ignored);
  // The threads are moved out under the lock but joined without it, since a session needs the
  // mutex to record its target and would otherwise deadlock. The join waits for each script to
  // return, so long scripts should poll stopping().
  std::list<std::thread> sessions;
  {
    std::lock_guard lock(state_->mutex);
    sessions.swap(state_->sessions);
  }
  for (auto& t : sessions) t.join();
}

std::uint16_t FakeStreamServer::port() const {
  beast::error_code ignored;
  // After stop() the acceptor is closed, the lookup fails and the port reads as 0.
  return state_->acceptor.local_endpoint(ignored).port();
}

std::string FakeStreamServer::base_url() const {
  return std::string(state_->options.tls ? "wss://" : "ws://") + state_->options.bind_ip + ":" + std::to_string(port());
}

std::size_t FakeStreamServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::vector<std::string> FakeStreamServer::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

Result<std::unique_ptr<BlackholePort>, std::string> BlackholePort::open(const std::string& ip, std::uint16_t port) {
  std::unique_ptr<BlackholePort> hole(new BlackholePort());
  // Stored in the object straight away so that its destructor closes the socket on the error
  // returns below.
  hole->listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return make_err(std::string("bad address"));
  int one = 1;
  ::setsockopt(hole->listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(hole->listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(hole->listener_, 0) != 0) {
    return make_err(std::string("cannot listen: ") + std::strerror(errno));
  }
  // Reads back the port the system chose when 0 was asked for; the fillers below connect to this
  // updated address.
  socklen_t length = sizeof address;
  ::getsockname(hole->listener_, reinterpret_cast<sockaddr*>(&address), &length);
  hole->port_ = ntohs(address.sin_port);
  // Fill the accept queue (never accepted); later SYNs are dropped.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a blocking connect would hang here once the queue is full.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    hole->fillers_.push_back(fd);
  }
  // Gives the fillers time to occupy the queue before a test's own connection could take a place
  // in it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return hole;
}

BlackholePort::~BlackholePort() {
  // The fillers stay open for the object's whole life, since they are what occupies the queue.
  for (int fd : fillers_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace corvane_zozi_lib::fakes
