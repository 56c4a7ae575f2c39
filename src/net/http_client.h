// net: the program's HTTP clients (libcurl). HttpClient makes blocking
// requests with an overall time limit, no redirects followed, a fixed user
// agent and a cap on the response body; HTTPS peers are verified against the
// system CA store. Thread-safe: one client is shared by every thread, and a
// request blocks only the thread that makes it.
//
// How a client works: every request runs on its calling thread with its own
// curl easy handle, taken from the client's small pool of idle handles (a
// handle keeps its open connections, so a later request to the same host
// reuses them). Host-name lookups and TLS sessions are shared by all handles
// of the client through one curl share object with a lock per kind of data.
// Connections themselves are never shared between threads; curl does not
// support that.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace corvane_zozi_lib::net {

struct HttpClientConfig {
  // Whole request, from connecting until the response has been read.
  std::chrono::milliseconds timeout{30'000};
  bool follow_redirects = false;
  std::string user_agent;
  // Test seam: trust only the PEM certificates in this file instead of the
  // system CA store.
  std::optional<std::string> ca_bundle_path;
  // Test seam: a request URL that begins with "/" is taken relative to this
  // base ("http://127.0.0.1:4711" + "/api/v5/..."). Absolute URLs are used
  // as they are.
  std::optional<std::string> base_url;
};

enum class HttpMethod { get, head, post, put, patch, del };

// Header name and value pairs, in the order sent or received.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;

  // The first header of that name (names compare case-insensitively).
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind {
  timeout,    // the overall time limit passed
  connect,    // name lookup or connection failed
  tls,        // handshake or certificate verification failed
  too_large,  // the body grew past the caller's cap
  other,      // anything else, refused requests included
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  std::string text;
  // The status of the response whose body was being read when the failure
  // came (a cap or a broken body after the head); 0 when no head arrived.
  int status = 0;
};

// "timeout", "connect", "tls", "too_large", "other".
std::string_view to_string(HttpErrorKind kind);

class HttpClient {
 public:
  // Fails with a text when the settings are unusable (no positive time
  // limit, a user agent with control characters, an unreadable CA bundle, a
  // base URL that is not http(s)) or libcurl cannot be set up.
  static Result<HttpClient, std::string> build(HttpClientConfig config);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  // Must not run while requests are in flight. The process-wide clients are
  // never destroyed.
  ~HttpClient();

  // One request. Any status (3xx included) is a response; only transport
  // failures are errors. The body is read until it ends or until more than
  // max_response_bytes have arrived, which stops the transfer with
  // too_large. A header name or value that would break the request line
  // structure (CR, LF, NUL, a bad name) is refused before sending.
  Result<HttpResponse, HttpError> request(HttpMethod method, std::string_view url, const HttpHeaders& headers,
                                          std::string_view body, std::size_t max_response_bytes) const;

  Result<HttpResponse, HttpError> get(std::string_view url, const HttpHeaders& headers,
                                      std::size_t max_response_bytes) const {
    return request(HttpMethod::get, url, headers, {}, max_response_bytes);
  }

  const HttpClientConfig& config() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane_zozi_lib::net
