/*
 * Sends GET requests to one Binance market and turns each answer into parsed JSON or an Error with
 * a readable text. The factories settle the base URL and the HTTP client once; get_json then only
 * reads those members, building its URL and answer in local variables. The free functions below
 * check symbols and read typed fields out of payloads, so REST and stream code report bad input in
 * the same words. Failures are returned as Result values from transport, status, JSON and field
 * level alike.
 */
#include "binance_client/rest_client.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "json/reader.h"
#include "json/writer.h"
#include "net/shared_clients.h"
#include "net/url.h"

namespace binance_client {
namespace {

namespace json = corvane_zozi_lib::json;
namespace net = corvane_zozi_lib::net;

constexpr std::string_view kUserAgent = "Corvane-Zozi/0.1";

// The form-encoding set, not the general URL one: '*' stays as it is and '~' is escaped.
bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '*';
}

// application/x-www-form-urlencoded, as a URL query.
void append_form(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    if (is_unreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // char may be signed, and a negative value would give a negative table index. As unsigned,
      // byte 0xC3 splits into 12 and 3 and is written as %C3.
      auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
}

// Compares against a fixed list, so the locale has no influence. Text made only of blanks gives an
// empty view. The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The host of an accepted base, or nothing.
std::optional<std::string> accepted_host(std::string_view base) {
  auto url = net::parse_url(base);
  if (!url || url->has_userinfo) return std::nullopt;
  if (url->scheme == "https") return url->host;
  if (url->scheme == "http" && url->host == "127.0.0.1") return url->host;
  return std::nullopt;
}

}  // namespace

Result<BinanceHttpClient, Error> BinanceHttpClient::create(Market market, std::string_view base,
                                                           std::chrono::milliseconds timeout,
                                                           std::optional<std::string> ca_file) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Runs after the slashes are stripped, because get_json appends paths that begin with "/" and
  // would otherwise produce a double one.
  auto host = accepted_host(base);
  if (!host) return make_err(Error("Binance base URL must use HTTPS"));
  net::HttpClientConfig config;
  config.timeout = timeout;
  // A 3xx answer therefore reaches the status check in get_json and becomes an error such as
  // "Binance HTTP 302: Found".
  config.follow_redirects = false;
  config.user_agent = std::string(kUserAgent);
  config.ca_bundle_path = std::move(ca_file);
  auto http = net::build_binance_http_client(std::move(config));
  if (!http) return make_err(Error(std::move(http).error()));
  // Held through a shared_ptr to const, so copies of a BinanceHttpClient use the same HTTP client.
  auto shared = std::make_shared<const net::HttpClient>(std::move(http).value());
  return BinanceHttpClient(market, std::string(base), std::move(*host), std::move(shared));
}

Result<BinanceHttpClient, Error> BinanceHttpClient::spot() {
  const auto& shared = net::binance_spot_http_client();
  if (!shared) return make_err(Error(shared.error()));
  // The deleter does nothing because this pointer only borrows the process-wide client; the
  // default deleter would destroy an object it does not own. The shared client must outlive every
  // BinanceHttpClient made here.
  std::shared_ptr<const net::HttpClient> http(&shared.value(), [](const net::HttpClient*) {});
  // accepted_host is dereferenced unchecked, which holds only while kSpotRestBase is a base that
  // it accepts.
  return BinanceHttpClient(Market::spot, std::string(kSpotRestBase), *accepted_host(kSpotRestBase), std::move(http));
}

Result<BinanceHttpClient, Error> BinanceHttpClient::usd_margined() {
  const auto& shared = net::binance_usdm_http_client();
  if (!shared) return make_err(Error(shared.error()));
  // Borrowed in the same way as in spot(), with the same lifetime rule.
  std::shared_ptr<const net::HttpClient> http(&shared.value(), [](const net::HttpClient*) {});
  return BinanceHttpClient(Market::usd_margined, std::string(kUsdMarginedRestBase),
                           *accepted_host(kUsdMarginedRestBase), std::move(http));
}

Result<json::Value, Error> BinanceHttpClient::get_json(std::string_view path, const QueryPairs& query,
                                                       std::size_t limit) const {
  std::string url = base_;
  url.append(path);
  // Pairs symbol=BTCUSDT and limit=500 give "?symbol=BTCUSDT&limit=500". Names and values are
  // encoded here, but path is appended as given, so callers must pass it ready for a URL.
  for (std::size_t i = 0; i < query.size(); ++i) {
    url.push_back(i == 0 ? '?' : '&');
    append_form(url, query[i].first);
    url.push_back('=');
    append_form(url, query[i].second);
  }
  auto response = http_->get(url, {}, limit);
  if (!response) {
    const net::HttpError& error = response.error();
    if (error.kind == net::HttpErrorKind::too_large) {
      // Integer division: a cap of 2097152 bytes prints as 2, and a cap that is not a whole number
      // of MiB would be rounded down.
      return make_err(Error("Binance response exceeded " + std::to_string(limit / 1048576) + " MiB limit"));
    }
    return make_err(Error("Binance request failed: " + error.text));
  }
  const net::HttpResponse& answer = response.value();
  if (answer.status < 200 || answer.status > 299) {
    std::string reason;
    // The error body is read on a best-effort basis: a string "msg" is used, while a body that is
    // not JSON, is not an object or has no usable "msg" falls back to the reason phrase and hides
    // nothing of the status.
    if (auto body = json::read(answer.body); body && body->is_object()) {
      if (const json::Value* msg = body->find("msg"); msg && msg->is_string()) reason = msg->as_string();
    }
    if (reason.empty()) reason = std::string(reason_phrase(answer.status));
    return make_err(Error("Binance HTTP " + std::to_string(answer.status) + ": " + reason));
  }
  auto parsed = json::read(answer.body);
  if (!parsed) return make_err(Error("Binance returned invalid JSON: " + parsed.error().message));
  return std::move(parsed).value();
}

// The views point at string literals, so they stay valid for the whole run. get_json gets here
// only for a status outside 200 to 299 whose body gave no message.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    default:
      return "request failed";
  }
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::string, Error> validate_symbol(std::string_view text) {
  std::string symbol(trim(text));
  for (char& c : symbol) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Length is measured after trimming, so " btcusdt " becomes BTCUSDT and passes. Because only
  // letters and digits survive, stream URLs can embed the result without escaping it.
  bool ok = symbol.size() >= 2 && symbol.size() <= 32;
  for (char c : symbol) ok = ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  if (!ok) return make_err(Error("invalid Binance Spot symbol"));
  return symbol;
}

Result<std::int64_t, Error> json_integer(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr) return make_err(Error("Binance payload is missing " + std::string(key)));
  if (value->type() == json::Type::signed_integer) return value->as_i64();
  // Values up to 9223372036854775807 fit and are converted; a larger one falls through to the
  // integer error, as do strings and floating-point numbers.
  if (value->type() == json::Type::unsigned_integer &&
      value->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->as_u64());
  }
  return make_err(Error("Binance " + std::string(key) + " must be an integer"));
}

Result<double, Error> json_number(const json::Value& value, std::string_view key) {
  double number = 0.0;
  if (value.is_number()) {
    number = value.as_f64();
  } else if (value.is_string()) {
    std::string_view text = value.as_string();
    // std::from_chars does not accept a leading plus sign, so one is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Trailing text such as the x in "1.5x" stops the parse early and fails this test. Out of
    // range is let through below, since the text is still a well-formed number.
    const bool whole = ptr == text.data() + text.size() && !text.empty();
    if (!whole || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      return make_err(Error("Binance " + std::string(key) + " must be numeric"));
    }
    // from_chars leaves number untouched when the value is out of range, so strtod supplies it:
    // "1e400" becomes infinity and is refused below, while "1e-400" ends at or near zero and is
    // accepted.
    if (ec == std::errc::result_out_of_range) {
      // Too large overflows to infinity; too small underflows to zero.
      number = std::strtod(std::string(text).c_str(), nullptr);
    }
  } else {
    return make_err(Error("Binance " + std::string(key) + " must be numeric"));
  }
  // Also needed for strings, because from_chars accepts "nan" and "inf" as numbers.
  if (!std::isfinite(number)) return make_err(Error("Binance " + std::string(key) + " must be finite"));
  return number;
}

Result<double, Error> ticker_number(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr) return make_err(Error("Binance ticker is missing " + std::string(key)));
  return json_number(*value, key);
}

}  // namespace binance_client
