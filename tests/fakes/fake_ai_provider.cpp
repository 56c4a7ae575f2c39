/*
 * Runs a scripted HTTP/1.1 server on loopback with one accept thread and one thread per
 * connection. A connection takes a single request, records it, copies the current reply and plays
 * it back, then leaves through finish, which closes the socket and counts it. One mutex guards the
 * reply, the recorded requests, the open descriptors and the list of connection threads, while the
 * atomic stopping flag is polled without it. The last function stands apart: it loads a stored
 * byte stream and its expected events from disk.
 */
#include "fakes/fake_ai_provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "json/reader.h"

namespace corvane_zozi_lib::fakes {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Names match in any letter case, and the first of several equal headers wins.
std::optional<std::string> AiRecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct FakeAiProvider::State {
  int listen_fd = -1;
  std::uint16_t port = 0;
  SSL_CTX* tls = nullptr;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::condition_variable stopped;
  AiReply reply;
  std::vector<AiRecordedRequest> requests;
  std::size_t closed = 0;
  std::vector<int> open_fds;
  std::thread acceptor;
  std::vector<std::thread> connections;

  struct Stream {
    int fd;
    SSL* ssl = nullptr;
    long read(char* buf, std::size_t n) {
      if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
      return ::recv(fd, buf, n, 0);
    }
    bool write_all(std::string_view data) {
      // One call may take only part of the data, so the loop drops what was accepted and sends the
      // rest. An empty piece makes no call at all and counts as written.
      while (!data.empty()) {
        const long n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                           : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
  };

  // Waits until the client has gone or the provider stops.
  void wait_for_client_to_leave(int fd) {
    while (!stopping.load()) {
      pollfd p{fd, POLLIN, 0};
      // The 100 ms limit bounds how long a stop request goes unnoticed while the client is silent.
      if (::poll(&p, 1, 100) > 0) {
        char c;
        // Readable can mean data or end of input, and the peek tells them apart without blocking.
        // Waiting data is then consumed a byte at a time, since unread bytes would make poll
        // return at once on every round.
        if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
        if (::recv(fd, &c, 1, 0) <= 0) return;  // drain what the client still sends
      }
    }
  }

  // Each way out goes through finish exactly once, so the closed count also covers failed
  // handshakes and requests cut short.
  void serve(int fd) {
    Stream stream{fd};
    if (tls) {
      stream.ssl = SSL_new(tls);
      if (!stream.ssl || SSL_set_fd(stream.ssl, fd) != 1 || SSL_accept(stream.ssl) != 1) {
        finish(stream, false);
        return;
      }
    }
    std::string input;
    char buf[16384];
    std::size_t head_end;
    while ((head_end = input.find("\r\n\r\n")) == std::string::npos) {
      const long n = stream.read(buf, sizeof buf);
      if (n <= 0) return finish(stream, false);
      input.append(buf, static_cast<std::size_t>(n));
    }
    AiRecordedRequest request;
    std::istringstream head(input.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream request_line(line);
    request_line >> request.method >> request.target;
    std::uint64_t length = 0;
    while (std::getline(head, line)) {
      // getline splits at the line feed and leaves the carriage return, except on the last header,
      // whose line ending belongs to the blank-line marker cut off above.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(line.substr(0, colon), value);
      if (iequals(line.substr(0, colon), "content-length")) length = std::stoull(value);
    }
    // The marker is four bytes long: with head_end at 100 the body starts at 104. Part of the body
    // may have arrived with the head, so the loop below reads only what is still owed. Without a
    // Content-Length, length stays 0 and just the bytes already received are kept.
    request.body = input.substr(head_end + 4);
    while (request.body.size() < length) {
      const long n = stream.read(buf, sizeof buf);
      if (n <= 0) return finish(stream, false);
      request.body.append(buf, static_cast<std::size_t>(n));
    }
    AiReply reply;
    {
      // Recording comes before the first reply byte, so a client that has seen any of the response
      // will find its request in requests(). Copying the reply lets set_reply change the script
      // without touching a playback under way.
      std::lock_guard lock(mutex);
      requests.push_back(std::move(request));
      reply = this->reply;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    if (reply.content_type) out += "Content-Type: " + *reply.content_type + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    if (reply.content_length) out += "Content-Length: " + std::to_string(*reply.content_length) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!stream.write_all(out)) return finish(stream, false);
    for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
      // The check precedes the write: with three pieces and a value of 1, piece 0 goes out and
      // piece 1 never does. A value equal to the number of pieces is not reached here; a stall
      // after the whole body needs End::stall.
      if (i == reply.stall_after_piece) {
        wait_for_client_to_leave(fd);
        return finish(stream, false);
      }
      if (!stream.write_all(reply.pieces[i])) return finish(stream, false);
    }
    if (reply.end == AiReply::End::stall) {
      wait_for_client_to_leave(fd);
      return finish(stream, false);
    }
    if (reply.end == AiReply::End::reset) {
      // Lingering on with a zero timeout makes close abort the connection. It must be set before
      // finish closes the socket, and finish must not be orderly, or a normal end of stream would
      // go out first.
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return finish(stream, false);
    }
    finish(stream, true);
  }

  // An orderly end sends the TLS close notification and then the end of output, and waits for the
  // client to leave before closing. Otherwise the socket is closed directly, so a TLS client sees
  // the stream cut off. SSL_free leaves the descriptor open, because SSL_set_fd does not hand over
  // its ownership.
  void finish(Stream& stream, bool orderly) {
    if (stream.ssl) {
      if (orderly) SSL_shutdown(stream.ssl);
      SSL_free(stream.ssl);
    }
    if (orderly) {
      ::shutdown(stream.fd, SHUT_WR);
      wait_for_client_to_leave(stream.fd);
    }
    // Taken only after the wait above, so a lingering client does not block the other threads.
    // Forgetting the descriptor and closing it under one lock matters because the system may give
    // the same number to the next accepted connection.
    std::lock_guard lock(mutex);
    open_fds.erase(std::remove(open_fds.begin(), open_fds.end(), stream.fd), open_fds.end());
    ::close(stream.fd);  // with SO_LINGER 0 this sends RST
    ++closed;
  }

  void accept_loop() {
    while (!stopping.load()) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Held until the thread is stored, so a connection that ends at once cannot reach the
      // removal in finish before its descriptor is listed.
      std::lock_guard lock(mutex);
      open_fds.push_back(fd);
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }
};

Result<std::unique_ptr<FakeAiProvider>, std::string> FakeAiProvider::start(std::optional<TlsIdentity> tls) {
  auto state = std::make_shared<State>();
  if (tls) {
    state->tls = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO* key_bio = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    const bool ok = state->tls && cert && key && SSL_CTX_use_certificate(state->tls, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(state->tls, key) == 1;
    // The context holds its own references to the certificate and key, so these are released on
    // success and failure alike.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    if (!ok) return make_err(std::string("TLS identity not usable"));
  }
  state->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // The port stays 0, which lets the system choose a free one; getsockname then writes the chosen
  // port back into addr.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (state->listen_fd < 0 || ::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state->listen_fd, 16) != 0 ||
      ::getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return make_err(std::string("cannot listen on 127.0.0.1"));
  }
  state->port = ntohs(addr.sin_port);
  // The thread gets a plain pointer, which stays valid because the destructor calls stop, and that
  // joins the thread before state_ is released.
  state->acceptor = std::thread([s = state.get()] { s->accept_loop(); });
  return std::unique_ptr<FakeAiProvider>(new FakeAiProvider(state));
}

FakeAiProvider::~FakeAiProvider() { stop(); }

void FakeAiProvider::set_reply(AiReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->reply = std::move(reply);
}

std::uint16_t FakeAiProvider::port() const { return state_->port; }

std::string FakeAiProvider::base_url() const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}

std::vector<AiRecordedRequest> FakeAiProvider::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeAiProvider::closed_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

void FakeAiProvider::stop() {
  // The exchange lets only the first call do the teardown, so an explicit stop followed by the
  // destructor does not close or free anything twice.
  if (state_->stopping.exchange(true)) return;
  // Once the acceptor is joined, no further connection threads can be added, so the list taken
  // below is complete.
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    threads.swap(state_->connections);
  }
  // Joined without the mutex, since each thread needs it in finish and would otherwise deadlock.
  // The TLS context is freed last because those threads use it.
  for (auto& t : threads) t.join();
  for (int fd : state_->open_fds) ::close(fd);
  ::close(state_->listen_fd);
  if (state_->tls) SSL_CTX_free(state_->tls);
}

Result<GoldenStream, std::string> load_golden_stream(std::string_view protocol) {
  const std::string base = std::string(CORVANE_AI_STREAMS_DIR) + "/" + std::string(protocol);
  std::ifstream bytes_file(base + ".sse", std::ios::binary);
  std::ifstream events_file(base + ".events.json", std::ios::binary);
  if (!bytes_file || !events_file) return make_err("golden stream missing: " + base);
  GoldenStream golden;
  golden.bytes.assign(std::istreambuf_iterator<char>(bytes_file), {});
  std::string events_text((std::istreambuf_iterator<char>(events_file)), {});
  auto events = json::read(events_text);
  // The events file must hold a JSON array of strings, whose order is kept.
  if (!events || !events->is_array()) return make_err("golden events unreadable: " + base);
  for (const auto& e : events->as_array()) golden.events.push_back(e.as_string());
  return golden;
}

}  // namespace corvane_zozi_lib::fakes
