// market_providers/okx: the OKX REST layer shared by the "okx_spot" and
// "okx_swap" providers - one GET that turns HTTP statuses and the OKX reply
// envelope {code, msg, data} into the data rows or an AppError, the readers
// of OKX's string-encoded fields, and the request pacing per endpoint.
// Everything here is stateless except the process-wide pacers, which are
// thread-safe; http_get_json runs on many threads at once and blocks only its
// caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "contracts/app_error.h"
#include "json/value.h"
#include "net/http_client.h"

namespace corvane_zozi_lib::market_providers::okx {

using contracts::AppError;

enum class OkxMarket { spot, swap };

// Everything that differs between the two markets.
struct MarketTexts {
  OkxMarket market;
  std::string_view provider_id;  // "okx_spot"
  std::string_view venue;        // "OKX"
  std::string_view inst_type;    // "SPOT"
  std::string_view source;       // "corvane-okx-spot"
};

const MarketTexts& texts_of(OkxMarket market);

// OKX's public REST base: scheme and host, no path, no trailing slash.
inline constexpr std::string_view kOkxRestBase = "https://www.okx.com";

// Replies are read whole; a body larger than this is refused.
inline constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;

using Query = std::vector<std::pair<std::string_view, std::string>>;
using Rows = std::vector<json::Value>;

// GET base + path (path begins "/api/v5/") with the query pairs
// form-encoded in order. Errors: transport "market_data_source_unavailable"
// (client text); body over 8 MiB "invalid_market_data" (checked before the
// status); non-2xx "market_data_rate_limited" (429) or
// "market_data_source_unavailable", "OKX HTTP {status}"; invalid JSON
// "invalid_market_data" (reader text); code "0" without a data array "OKX
// 响应缺少 data"; any other code mapped by ok_code_error. Each request first
// waits for its endpoint's pacer (request_pacer).
Result<Rows, AppError> http_get_json(const net::HttpClient& client, std::string_view base, std::string_view path,
                                     const Query& query);

// The AppError of a reply envelope whose code is not the string "0".
AppError envelope_error(const json::Value& reply);

// application/x-www-form-urlencoded text of the pairs, in order.
std::string form_encode(const Query& query);

// At most `limit` requests start within any `window`. Each caller reserves
// the earliest start that keeps the rule and then waits for it, so
// concurrent callers queue instead of tripping the venue's rate limit.
// Thread-safe.
class RequestPacer {
 public:
  using Clock = std::chrono::steady_clock;
  RequestPacer(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

  // The start instant granted to a request asked for at `now`.
  Clock::time_point reserve(Clock::time_point now);
  // reserve(now) and sleep until the granted instant.
  void wait_turn();

 private:
  std::mutex mutex_;
  std::size_t limit_;
  Clock::duration window_;
  std::deque<Clock::time_point> granted_;
};

// The process-wide pacer of one REST path: 20 requests per 2 s, OKX's
// documented limit for the public market endpoints.
RequestPacer& request_pacer(std::string_view path);

// Number texts as OKX sends them. Decimal: optional sign, digits with an
// optional fraction and exponent, or inf/infinity/nan in any case; nothing
// around it. Integer: optional sign and ASCII digits within int64.
std::optional<double> parse_decimal(std::string_view text);
std::optional<std::int64_t> parse_integer(std::string_view text);

// Field readers; every failure is "invalid_market_data":
// required_*: "OKX 缺少 {name}" when the member is missing, not a string or
// empty; "OKX {name} 不是数字" / "OKX {name} 不是整数" when it does not parse.
Result<std::string, AppError> required_text(const json::Value& object, std::string_view name);
Result<double, AppError> required_decimal(const json::Value& object, std::string_view name);
Result<std::int64_t, AppError> required_integer(const json::Value& object, std::string_view name);
// One array element: "OKX {name} 不是数字" for every failure.
Result<double, AppError> element_decimal(const json::Value& element, std::string_view name);
// Element 0 of a candle row (ms): "OKX candle ts 不是整数" for every failure.
Result<std::int64_t, AppError> candle_timestamp(const json::Value& element);

// The code of a "VENUE:CODE" symbol (the text after the first ":").
std::string inst_id_of(std::string_view symbol);

}  // namespace corvane_zozi_lib::market_providers::okx
