// binance_client: the blocking REST client of one Binance market (Spot or
// USD-M) and the checks its operations share - the symbol check and the
// JSON field readers. No request is signed; every endpoint is public.
//
// A client is built once per market and shared by every thread: get_json
// may run on many threads at once. Requests go through the shared libcurl
// layer (net::HttpClient): whole-request time limit, no redirects followed,
// user agent "Corvane-Zozi/0.1", a response body read up to its cap + 1 byte
// and no further.
#pragma once

#include <chrono>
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
#include "binance_client/error.h"
#include "json/value.h"
#include "net/http_client.h"

namespace binance_client {

using corvane_zozi_lib::make_err;
using corvane_zozi_lib::Result;
using corvane_zozi_lib::Unit;

enum class Market : std::uint8_t { spot = 0, usd_margined = 1 };

// Size caps of the answers.
inline constexpr std::size_t kExchangeInfoLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kTickerLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kKlinesLimit = 2 * 1024 * 1024;
inline constexpr std::chrono::seconds kRequestTimeout{8};

// The public REST bases of the two markets.
inline constexpr std::string_view kSpotRestBase = "https://data-api.binance.vision";
inline constexpr std::string_view kUsdMarginedRestBase = "https://fapi.binance.com";

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Returns true when the work must stop. Called many times on the working
// thread; must be cheap and safe to call from any thread.
using CancelCheck = std::function<bool()>;

class BinanceHttpClient {
 public:
  // The base is parsed, not prefix-matched: trailing "/" are removed, then
  // it must be an https URL, or an http URL naming 127.0.0.1, without
  // credentials; otherwise "Binance base URL must use HTTPS". `ca_file`
  // names PEM roots that replace the system store (tests). A client that
  // cannot be built gives "failed to build Binance HTTP client: {}".
  static Result<BinanceHttpClient, Error> create(Market market, std::string_view base,
                                                 std::chrono::milliseconds timeout,
                                                 std::optional<std::string> ca_file = std::nullopt);
  // The markets' own clients over the process-wide Binance HTTP clients.
  static Result<BinanceHttpClient, Error> spot();
  static Result<BinanceHttpClient, Error> usd_margined();

  Market market() const { return market_; }
  const std::string& base() const { return base_; }
  // The base's host name (the diagnostics "host" of history replies).
  const std::string& host() const { return host_; }

  // GET base + path + "?" + the pairs form-encoded in order; the JSON answer
  // or an Error with the texts of the REST layer (transport, size cap,
  // status with reason, invalid JSON).
  Result<corvane_zozi_lib::json::Value, Error> get_json(std::string_view path, const QueryPairs& query,
                                                        std::size_t limit) const;
  Result<corvane_zozi_lib::json::Value, Error> get_klines_json(std::string_view path, const QueryPairs& query) const {
    return get_json(path, query, kKlinesLimit);
  }

 private:
  BinanceHttpClient(Market market, std::string base, std::string host,
                    std::shared_ptr<const corvane_zozi_lib::net::HttpClient> http)
      : market_(market), base_(std::move(base)), host_(std::move(host)), http_(std::move(http)) {}

  Market market_;
  std::string base_;
  std::string host_;
  std::shared_ptr<const corvane_zozi_lib::net::HttpClient> http_;
};

// The standard reason phrase of an HTTP status (RFC 9110, plus 418 and
// 429), or "request failed" for a status without one.
std::string_view reason_phrase(int status);

// Trimmed, ASCII upper-cased, 2..32 ASCII letters and digits; otherwise
// "invalid Binance Spot symbol" (the same text for both markets).
Result<std::string, Error> validate_symbol(std::string_view text);

// "{s}" with A-Z lower-cased, every other byte unchanged.
std::string lower_ascii(std::string_view text);

// Field readers of REST and stream payloads.
// A signed 64-bit JSON integer: "Binance payload is missing {key}",
// "Binance {key} must be an integer".
Result<std::int64_t, Error> json_integer(const corvane_zozi_lib::json::Value& object, std::string_view key);
// A JSON number or a string whose whole text is a float: "Binance {key} must
// be numeric"; NaN or infinite: "Binance {key} must be finite".
Result<double, Error> json_number(const corvane_zozi_lib::json::Value& value, std::string_view key);
// A required numeric member: "Binance ticker is missing {key}", then
// json_number.
Result<double, Error> ticker_number(const corvane_zozi_lib::json::Value& object, std::string_view key);

}  // namespace binance_client
