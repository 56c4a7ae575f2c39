// fakes: a small HTTP/1.1 server on 127.0.0.1 for tests, plain or TLS. It
// listens on an ephemeral port, serves every connection on its own thread
// (keep-alive included), records each request it reads and answers through
// a handler, which may also make it stall or stream without end.
// Thread-safe; stop() (or the destructor) ends every connection and joins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace corvane_zozi_lib::fakes {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;
  std::string target;
  FakeHeaders headers;
  std::string body;

  // The first header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeResponse {
  enum class Mode {
    normal,
    stall_before_status,  // read the request, then send nothing
    stall_after_headers,  // send the head and part of the body, then nothing
    endless_chunks,       // send `body` as chunk after chunk until the peer leaves
  };

  int status = 200;
  std::string reason = "OK";
  FakeHeaders headers;  // "Connection: close" ends the connection once sent
  std::string body;
  bool chunked = false;  // chunked transfer coding instead of Content-Length
  Mode mode = Mode::normal;
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

// PEM texts of the server's certificate (chain) and private key.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class FakeHttpServer {
 public:
  static Result<std::unique_ptr<FakeHttpServer>, std::string> start(FakeHandler handler,
                                                                    std::optional<TlsIdentity> tls = std::nullopt);

  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (https with TLS), no trailing slash.
  std::string base_url() const;

  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;
  // Connections accepted so far (a reused connection counts once).
  std::size_t connection_count() const;

  void stop();

  struct State;

 private:
  explicit FakeHttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A port on 127.0.0.1 with nothing listening on it: bound for as long as
// this object lives (so nobody else can take it), but never listened on, so
// connecting is refused.
class RefusingPort {
 public:
  static Result<std::unique_ptr<RefusingPort>, std::string> open();
  ~RefusingPort();
  std::uint16_t port() const { return port_; }

 private:
  RefusingPort(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  std::uint16_t port_;
};

}  // namespace corvane_zozi_lib::fakes
