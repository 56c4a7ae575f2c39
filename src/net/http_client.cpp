/*
 * Runs blocking HTTP requests through libcurl and turns each outcome into a response or a
 * classified error. HttpClient::build checks the settings, prepares the share object and puts a
 * first handle in the pool. A request validates its URL and headers, borrows a handle, points it
 * at a Transfer on its own stack and performs it; on_header and on_body fill that Transfer
 * meanwhile. The handle goes back to the pool before the result is judged. Concurrent requests on
 * one client share the idle list, guarded by pool_mutex, and curl's DNS and TLS session data,
 * guarded by share_locks.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace corvane_zozi_lib::net {
namespace {

// Whether the file opens for reading; errno tells why not.
bool readable_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  // The caller builds its message from errno, so nothing that may change it belongs between the
  // failed fopen and this return.
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

// Idle easy handles kept per client; more concurrent requests still work,
// their extra handles are closed afterwards.
constexpr std::size_t kMaxIdleHandles = 4;
constexpr long kMaxRedirects = 10;

// curl_global_init is process-wide and must run once before anything else;
// curl_global_cleanup is never called because clients live until exit.
CURLcode global_init_once() {
  // A function-local static is initialised once even when threads race, and its code is kept, so a
  // failed initialisation is reported to later builds too.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool has_control_chars(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, a UTF-8 byte such as 0xE4 would be negative where char is signed and would
    // count as below 0x20.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// RFC 9110 token characters.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// Tabs are allowed inside header values; other control characters are not.
bool is_header_value(std::string_view value) {
  // Bytes from 0x80 up pass, so non-ASCII text is accepted; CR and LF fail, which keeps a value on
  // one header line.
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool starts_with_ignore_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ignore_case(s.substr(0, prefix.size()), prefix);
}

// Codes not listed become other. The write error that follows a stop in on_body would land there
// as well, so request looks at the too_large flag before it calls this.
HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
      return HttpErrorKind::tls;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::too_large;
    default:
      return HttpErrorKind::other;
  }
}

const char* method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::get:
      return "GET";
    case HttpMethod::head:
      return "HEAD";
    case HttpMethod::post:
      return "POST";
    case HttpMethod::put:
      return "PUT";
    case HttpMethod::patch:
      return "PATCH";
    case HttpMethod::del:
      return "DELETE";
  }
  return "GET";
}

// What one transfer collects; reached from curl's callbacks.
struct Transfer {
  // Largest body accepted, in bytes; on_body keeps body.size() at or below it, and 0 refuses the
  // first body byte.
  std::size_t cap = 0;
  bool too_large = false;
  HttpHeaders headers;
  std::string body;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  // The subtraction cannot wrap because body never exceeds cap. With cap 10 and 8 bytes held, a
  // 2-byte chunk fits, while a 3-byte chunk is dropped whole and stops the transfer.
  if (len > t->cap - t->body.size()) {
    t->too_large = true;
    return 0;  // anything but len stops the transfer
  }
  t->body.append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new status line: interim (1xx) or redirect responses before it do
    // not count, only the headers of the final response are kept.
    t->headers.clear();
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;  // blank end line or junk
  // "Content-Type: text/html" with its line ending becomes "Content-Type" and "text/html"; only
  // the first colon splits, so a value such as "a:b" stays whole.
  std::string_view name = trim(line.substr(0, colon));
  std::string_view value = trim(line.substr(colon + 1));
  if (!name.empty()) t->headers.emplace_back(std::string(name), std::string(value));
  return len;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  // curl copies the line. On failure it returns null and leaves the existing list alone, so Slist
  // still frees it.
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  // For a non-empty list curl returns the same head; resetting to it would free the list still in
  // use.
  if (!list) list.reset(head);
  return true;
}

}  // namespace

std::string_view to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::timeout:
      return "timeout";
    case HttpErrorKind::connect:
      return "connect";
    case HttpErrorKind::tls:
      return "tls";
    case HttpErrorKind::too_large:
      return "too_large";
    case HttpErrorKind::other:
      return "other";
  }
  return "other";
}

// The view points into this response and must not outlive it. A header present with no value gives
// an empty view, not nullopt.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignore_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Lives on the heap behind HttpClient, so its address, which curl holds as the user pointer of the
// lock callbacks, survives a move of the client.
struct HttpClient::Impl {
  HttpClientConfig config;
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as curl asks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex pool_mutex;
  // Handles no request is using; a borrowed handle is absent from here, so two threads cannot hold
  // the same one.
  std::vector<CURL*> idle;

  ~Impl() {
    // Handles go first: they stay attached to the share object, which curl refuses to free while a
    // handle still uses it.
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  CURL* take_handle() {
    {
      std::lock_guard<std::mutex> lock(pool_mutex);
      if (!idle.empty()) {
        // Last in, first out: the most recently used handle is the one most likely to have a
        // connection still open.
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  // The reset also clears the pointers to the finished request's URL, headers and buffers, which
  // go out of scope when that request returns.
  void give_back(CURL* handle) {
    // reset drops the options but keeps the handle's open connections.
    curl_easy_reset(handle);
    {
      std::lock_guard<std::mutex> lock(pool_mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

const HttpClientConfig& HttpClient::config() const { return impl_->config; }

Result<HttpClient, std::string> HttpClient::build(HttpClientConfig config) {
  if (config.timeout.count() <= 0) {
    return make_err(std::string("HTTP client time limit must be positive"));
  }
  if (has_control_chars(config.user_agent)) {
    return make_err(std::string("HTTP client user agent contains control characters"));
  }
  if (config.ca_bundle_path) {
    // An embedded NUL would cut the path short at c_str(), so a different file would be opened
    // than the one named.
    if (config.ca_bundle_path->empty() || config.ca_bundle_path->find('\0') != std::string::npos ||
        !readable_file(*config.ca_bundle_path)) {
      return make_err("cannot read CA bundle " + *config.ca_bundle_path + ": " + std::strerror(errno));
    }
  }
  if (config.base_url) {
    const std::string& base = *config.base_url;
    if (!(starts_with_ignore_case(base, "http://") || starts_with_ignore_case(base, "https://")) ||
        has_control_chars(base)) {
      return make_err("HTTP client base URL must be an http or https URL: " + base);
    }
  }

  if (CURLcode code = global_init_once(); code != CURLE_OK) {
    return make_err(std::string("cannot initialise libcurl: ") + curl_easy_strerror(code));
  }

  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  if (impl->config.base_url) {
    // A relative URL starts with its own slash, so a base ending in one would give a double slash
    // after joining.
    while (!impl->config.base_url->empty() && impl->config.base_url->back() == '/') {
      impl->config.base_url->pop_back();
    }
  }

  impl->share = curl_share_init();
  if (impl->share == nullptr) return make_err(std::string("cannot create libcurl share object"));
  // Each option is set only while the earlier ones succeeded. The lock callbacks and their user
  // pointer are in place before any data is marked as shared; on an early return ~Impl frees the
  // share object.
  CURLSHcode sh = curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock_share);
  if (sh == CURLSHE_OK) sh = curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_share);
  if (sh == CURLSHE_OK) sh = curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  if (sh == CURLSHE_OK) sh = curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (sh == CURLSHE_OK) sh = curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (sh != CURLSHE_OK) {
    return make_err(std::string("cannot set up libcurl share object: ") + curl_share_strerror(sh));
  }

  // One handle up front, so a client that builds can also make requests.
  CURL* first = curl_easy_init();
  if (first == nullptr) return make_err(std::string("cannot create libcurl handle"));
  impl->idle.push_back(first);

  return HttpClient(std::move(impl));
}

Result<HttpResponse, HttpError> HttpClient::request(HttpMethod method, std::string_view url, const HttpHeaders& headers,
                                                    std::string_view body, std::size_t max_response_bytes) const {
  const HttpClientConfig& config = impl_->config;

  std::string full_url;
  if (!url.empty() && url.front() == '/') {
    if (!config.base_url) {
      return make_err(HttpError{HttpErrorKind::other, "relative URL without a base: " + std::string(url)});
    }
    full_url = *config.base_url;
  }
  full_url.append(url);
  if (full_url.empty() || has_control_chars(full_url)) {
    return make_err(HttpError{HttpErrorKind::other, "invalid request URL"});
  }

  Slist header_list;
  for (const auto& [name, value] : headers) {
    if (!is_token(name) || !is_header_value(value)) {
      return make_err(HttpError{HttpErrorKind::other, "invalid request header: " + name});
    }
    // curl needs "Name;" to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!append(header_list, line)) return make_err(HttpError{HttpErrorKind::other, "out of memory"});
  }
  // POST, PUT and PATCH count as sending a body even when it is empty, so they go out with an
  // explicit length of zero.
  const bool sends_body =
      !body.empty() || method == HttpMethod::post || method == HttpMethod::put || method == HttpMethod::patch;
  // No "Expect: 100-continue" round trip before a body.
  if (sends_body && !append(header_list, "Expect:")) {
    return make_err(HttpError{HttpErrorKind::other, "out of memory"});
  }

  // Borrowed only after validation has passed; once a handle is obtained there is no return before
  // give_back, so the refusals above have nothing to hand back.
  CURL* handle = impl_->take_handle();
  if (handle == nullptr) return make_err(HttpError{HttpErrorKind::other, "cannot create libcurl handle"});

  Transfer transfer;
  transfer.cap = max_response_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURLcode code = CURLE_OK;
  // The first option that fails sets code; later calls then do nothing and the transfer is not
  // performed.
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_URL, full_url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SHARE, impl_->share);
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(config.timeout.count()));
  set(CURLOPT_FOLLOWLOCATION, config.follow_redirects ? 1L : 0L);
  if (config.follow_redirects) set(CURLOPT_MAXREDIRS, kMaxRedirects);
  if (!config.user_agent.empty()) set(CURLOPT_USERAGENT, config.user_agent.c_str());
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (config.ca_bundle_path) {
    // Only the given bundle: no fallback to the system directory.
    set(CURLOPT_CAINFO, config.ca_bundle_path->c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (header_list) set(CURLOPT_HTTPHEADER, header_list.get());
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  // An announced length over the cap fails before any body is read; the
  // body callback catches everything else (chunked or lying lengths).
  if (method != HttpMethod::head && max_response_bytes > 0) {
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_response_bytes));
  }
  switch (method) {
    case HttpMethod::get:
      set(CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::head:
      set(CURLOPT_NOBODY, 1L);
      break;
    case HttpMethod::post:
      break;
    // The custom name replaces only the verb in the request line; whether a body goes with it is
    // decided by sends_body below.
    case HttpMethod::put:
    case HttpMethod::patch:
    case HttpMethod::del:
      set(CURLOPT_CUSTOMREQUEST, method_name(method));
      break;
  }
  // The explicit size lets the body hold NUL bytes, and "" replaces a null pointer, which would
  // make curl fetch the body from a read callback. curl does not copy the body, so it must stay
  // valid until the transfer ends.
  if (sends_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data() != nullptr ? body.data() : "");
    // Setting post fields switches the handle to POST; this puts the verb back for a GET that
    // carries a body.
    if (method == HttpMethod::get) set(CURLOPT_CUSTOMREQUEST, "GET");
  }

  if (code == CURLE_OK) code = curl_easy_perform(handle);

  long status = 0;
  if (code == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // The transfer and error_buffer belong to this call, so they stay readable even if another
  // thread takes the handle at once.
  impl_->give_back(handle);

  // Tested before the general failure branch: stopping in on_body makes curl report a write error,
  // which kind_of would classify as other.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return make_err(HttpError{HttpErrorKind::too_large,
                              "response body larger than " + std::to_string(max_response_bytes) + " bytes"});
  }
  if (code != CURLE_OK) {
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    return make_err(HttpError{kind_of(code), std::move(text)});
  }

  HttpResponse response;
  response.status = static_cast<int>(status);
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace corvane_zozi_lib::net
