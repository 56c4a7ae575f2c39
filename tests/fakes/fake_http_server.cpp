/*
 * Runs a scriptable HTTP/1.1 server with one acceptor thread and one thread per connection, all
 * sharing a State. A connection thread loops through read_request(), the handler and
 * send_response() until either side asks to close, something fails or the server stops. Bytes read
 * beyond one request stay in the stream's pending buffer for the next. stop() wakes the threads
 * through a pipe, shuts down the open sockets and joins, which must happen before State is
 * destroyed because the threads hold plain pointers to it. RefusingPort is separate and only
 * reserves a port.
 */
#include "fakes/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace corvane_zozi_lib::fakes {
namespace {

// Checked before each further read, so a head can exceed this by up to one read buffer before it
// is refused. The body limit is applied to the declared length, before any waiting for the body.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A response that says "Connection: close" ends its connection once sent
// (so a body shorter than its declared length reaches the peer as one).
bool response_closes(const FakeResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (same_name(name, "Connection") && same_name(value, "close")) return true;
  }
  return false;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Takes the oldest error off this thread's OpenSSL queue. The buffer starts zeroed, so an empty
// queue leaves just the prefix.
std::string openssl_text(const char* what) {
  unsigned long code = ERR_get_error();
  char buffer[256] = {};
  if (code != 0) ERR_error_string_n(code, buffer, sizeof buffer);
  return std::string(what) + ": " + buffer;
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

// State shared by the acceptor, the connection threads and the public methods. The mutex guards
// requests, connections and live; the handler is called without it, and possibly from several
// connection threads at once.
struct FakeHttpServer::State {
  FakeHandler handler;
  SSL_CTX* tls = nullptr;
  int listen_fd = -1;
  // Read end of the wake-up pipe. The byte that stop() writes is never read, so this end stays
  // readable and wakes every thread that polls it, now or later.
  int wake_read = -1;
  int wake_write = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;
  std::vector<FakeRequest> requests;
  std::size_t connections = 0;
  struct Connection {
    // Set to -1 once serve() closes the socket, so that stop() does not shut down a descriptor
    // number that has since been reused.
    int fd;
    std::thread thread;
  };
  // Entries stay here after their connection ends, because their threads still have to be joined
  // by stop().
  std::list<Connection> live;

  // Also cleans up after a start() that fails halfway, which is why the descriptors begin at -1
  // and tls at null.
  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  // One connection's byte stream, plain or TLS.
  struct Stream {
    State& server;
    int fd;
    SSL* ssl = nullptr;
    std::string pending;  // read but not yet consumed

    // Waits until the socket has data (or has closed); false when the
    // server is stopping.
    bool wait_readable() {
      // OpenSSL may already hold decrypted bytes that poll cannot see on the socket; without this
      // check the thread could wait for data it already has.
      if (ssl != nullptr && SSL_pending(ssl) > 0) return true;
      pollfd fds[2] = {{fd, POLLIN, 0}, {server.wake_read, POLLIN, 0}};
      while (true) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // A stop takes precedence over data that is ready. A hang-up or socket error returns true
        // instead, and the read that follows reports it.
        if (n < 0 || (fds[1].revents & POLLIN) != 0) return false;
        return true;
      }
    }

    // Appends what arrives to pending; false on close, error or stop.
    bool read_more() {
      if (!wait_readable()) return false;
      char buffer[16 * 1024];
      long n = 0;
      if (ssl != nullptr) {
        n = SSL_read(ssl, buffer, sizeof buffer);
      } else {
        do n = ::recv(fd, buffer, sizeof buffer, 0);
        while (n < 0 && errno == EINTR);
      }
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
      return true;
    }

    bool write_all(std::string_view data) {
      while (!data.empty()) {
        // Checked before each write so that an endless response ends on stop; a write that is
        // already blocked is released by the shutdown in stop().
        if (server.stopping.load()) return false;
        long n = 0;
        if (ssl != nullptr) {
          n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        } else {
          n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR) continue;
        }
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }

    // Waits until the peer goes away or the server stops.
    void stall() {
      // Input is read and thrown away, so a peer that keeps sending neither fills pending nor ends
      // the stall.
      while (wait_readable()) {
        if (!read_more()) return;
        pending.clear();
      }
    }
  };

  // Reads one request, or returns nullopt when the connection should end: on close, stop, a
  // malformed request line, a bad length or an exceeded limit. No error response is sent in these
  // cases.
  static std::optional<FakeRequest> read_request(Stream& stream) {
    std::size_t head_end;
    while ((head_end = stream.pending.find("\r\n\r\n")) == std::string::npos) {
      if (stream.pending.size() > kMaxHead || !stream.read_more()) return std::nullopt;
    }
    // This view points into pending, so it must not be used after the erase below; the request's
    // fields are copied out as strings first.
    std::string_view head(stream.pending.data(), head_end);
    FakeRequest request;
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = request_line.rfind(' ');
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving a target of 10 - 3 - 1 = 6
    // characters. A line with a single space has sp1 equal to sp2 and is refused.
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    request.method = std::string(request_line.substr(0, sp1));
    request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    while (line_end != std::string_view::npos) {
      std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view line =
          head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
      std::size_t colon = line.find(':');
      // Lines without a colon are skipped; line_end has already moved on, so the loop still
      // advances.
      if (colon == std::string_view::npos) continue;
      request.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    stream.pending.erase(0, head_end + 4);

    std::size_t length = 0;
    if (auto value = request.header("Content-Length")) {
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
      // The whole value must be a number: "12a" stops early at the 'a' and is refused, as is an
      // empty value. Without the header the length stays 0 and no body is read.
      if (ec != std::errc() || end != value->data() + value->size() || length > kMaxBody) return std::nullopt;
    }
    while (stream.pending.size() < length) {
      if (!stream.read_more()) return std::nullopt;
    }
    request.body = stream.pending.substr(0, length);
    // Removes exactly this body, leaving the start of a pipelined request in place.
    stream.pending.erase(0, length);
    return request;
  }

  // The size is in hexadecimal: 26 bytes are preceded by 1a. Empty data would produce the chunk
  // that ends the body, so callers must not pass it for ordinary data.
  static std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
  }

  // False when the connection must end after this response.
  static bool send_response(Stream& stream, const FakeRequest& request, const FakeResponse& response) {
    using Mode = FakeResponse::Mode;
    if (response.mode == Mode::stall_before_status) {
      stream.stall();
      return false;
    }
    const bool chunked = response.chunked || response.mode == Mode::endless_chunks;
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : response.headers) {
      head += name + ": " + value + "\r\n";
      // A Content-Length set by the handler is kept, even if it differs from the body, which lets
      // a test announce more than it sends.
      has_length = has_length || same_name(name, "Content-Length");
    }
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length) {
      head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    head += "\r\n";
    if (!stream.write_all(head)) return false;
    // A HEAD answer ends after the headers, whose length still describes the body. This comes
    // before the switch, so the two later modes do not apply to HEAD.
    if (request.method == "HEAD") return true;

    switch (response.mode) {
      case Mode::stall_after_headers:
        // Sends the first half, rounded down: 5 of 10 bytes, while the default Content-Length has
        // already promised all 10.
        stream.write_all(response.body.substr(0, response.body.size() / 2));
        stream.stall();
        return false;
      case Mode::endless_chunks: {
        // An empty body is replaced by "x", since an empty chunk would end the stream at once.
        const std::string one = chunk(response.body.empty() ? std::string_view("x") : response.body);
        while (stream.write_all(one)) {
        }
        return false;
      }
      default:
        break;
    }
    if (chunked) {
      if (!response.body.empty() && !stream.write_all(chunk(response.body))) return false;
      return stream.write_all("0\r\n\r\n");
    }
    return stream.write_all(response.body);
  }

  void serve(int fd) {
    Stream stream{*this, fd, nullptr, {}};
    bool ok = true;
    if (tls != nullptr) {
      stream.ssl = SSL_new(tls);
      ok = stream.ssl != nullptr && SSL_set_fd(stream.ssl, fd) == 1 && SSL_accept(stream.ssl) == 1;
    }
    while (ok && !stopping.load()) {
      std::optional<FakeRequest> request = read_request(stream);
      if (!request) break;
      {
        // Recorded before the handler runs, so a client that has its answer will find the request
        // listed. The lock ends with this block; holding it would deadlock a handler that calls
        // requests() and would serialize the connections.
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(*request);
      }
      FakeResponse response = handler(*request);
      if (!send_response(stream, *request, response)) break;
      auto connection = request->header("Connection");
      if (connection && same_name(*connection, "close")) break;
      if (response_closes(response)) break;
    }
    if (stream.ssl != nullptr) {
      SSL_shutdown(stream.ssl);
      SSL_free(stream.ssl);
    }
    // Held until the function returns, so marking the entry and closing the descriptor form one
    // step as seen by stop().
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& connection : live) {
      if (connection.fd == fd) connection.fd = -1;
    }
    ::close(fd);
  }

  void accept_loop() {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
    while (!stopping.load()) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The entry is added and its thread assigned under one lock, so serve() cannot reach its own
      // cleanup before both are in place.
      std::lock_guard<std::mutex> lock(mutex);
      ++connections;
      live.push_back(Connection{fd, std::thread()});
      live.back().thread = std::thread([this, fd] { serve(fd); });
    }
  }
};

Result<std::unique_ptr<FakeHttpServer>, std::string> FakeHttpServer::start(FakeHandler handler,
                                                                           std::optional<TlsIdentity> tls) {
  // A peer that leaves mid-write must not kill the test process (TLS writes
  // cannot pass MSG_NOSIGNAL).
  ::signal(SIGPIPE, SIG_IGN);

  auto state = std::make_unique<State>();
  state->handler = std::move(handler);

  if (tls) {
    state->tls = SSL_CTX_new(TLS_server_method());
    if (state->tls == nullptr) return make_err(openssl_text("SSL_CTX_new"));
    BIO* cert_bio = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    bool ok = cert != nullptr && SSL_CTX_use_certificate(state->tls, cert) == 1;
    // Further certificates in the PEM form the chain.
    while (ok) {
      X509* extra = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
      if (extra == nullptr) break;
      // On success the context owns the certificate, so it is freed here only on failure. The main
      // certificate and the key are reference-counted by the context, so start() releases its own
      // references below.
      if (SSL_CTX_add_extra_chain_cert(state->tls, extra) != 1) {
        X509_free(extra);
        ok = false;
      }
    }
    ERR_clear_error();  // the end of the PEM text leaves an error behind
    X509_free(cert);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(state->tls, key) == 1;
    EVP_PKEY_free(key);
    BIO_free(key_bio);
    if (!ok) return make_err(openssl_text("loading the TLS identity"));
  }

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return make_err(errno_text("pipe2"));
  state->wake_read = wake[0];
  state->wake_write = wake[1];

  state->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listen_fd < 0) return make_err(errno_text("socket"));
  int one = 1;
  ::setsockopt(state->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return make_err(errno_text("bind"));
  }
  if (::listen(state->listen_fd, 64) != 0) return make_err(errno_text("listen"));
  socklen_t length = sizeof address;
  if (::getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return make_err(errno_text("getsockname"));
  }
  state->port = ntohs(address.sin_port);

  State* raw = state.get();
  // Launched after the last step that can fail: destroying a State whose thread is still joinable
  // would terminate the process. The raw pointer stays valid when the unique_ptr is moved into the
  // server.
  state->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<FakeHttpServer>(new FakeHttpServer(std::move(state)));
}

FakeHttpServer::FakeHttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() {
  // Only the first call does the work; a second one returns at once, even if the first is still
  // joining.
  if (state_->stopping.exchange(true)) return;
  char byte = 1;
  while (::write(state_->wake_write, &byte, 1) < 0 && errno == EINTR) {
  }
  // With the acceptor gone, nothing can be added to live any more, so the swap below catches every
  // connection.
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::list<State::Connection> live;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Unblocks connections stuck in a TLS handshake or a write.
    for (auto& connection : state_->live) {
      if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
    }
    live.swap(state_->live);
  }
  // Joined without the mutex, because serve() needs it to finish. A handler that is still running
  // delays this until it returns.
  for (auto& connection : live) connection.thread.join();
}

std::uint16_t FakeHttpServer::port() const { return state_->port; }

std::string FakeHttpServer::base_url() const {
  return std::string(state_->tls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}

// Returns a copy made under the lock, so the caller can inspect it while the server goes on
// recording.
std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests.size();
}

std::size_t FakeHttpServer::connection_count() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->connections;
}

Result<std::unique_ptr<RefusingPort>, std::string> RefusingPort::open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_err(errno_text("socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The message is built before close(), which may overwrite errno.
    std::string text = errno_text("bind");
    ::close(fd);
    return make_err(std::move(text));
  }
  return std::unique_ptr<RefusingPort>(new RefusingPort(fd, ntohs(address.sin_port)));
}

RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace corvane_zozi_lib::fakes
