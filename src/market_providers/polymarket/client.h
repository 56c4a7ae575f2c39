// market_providers/polymarket: the client layer of the "polymarket"
// provider - where requests go (the public catalog and order-book services,
// or a gateway named by CORVANE_POLYMARKET_GATEWAY_URL, read anew for every
// request), one size-capped GET through the shared prediction-market HTTP
// client, the mapping of every failure to an AppError, and the order book,
// midpoint and last trade of one outcome token. Blocking and stateless; any
// thread may call any function at the same time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "contracts/app_error.h"
#include "contracts/realtime_events.h"
#include "market_adapter/provider_ids.h"
#include "market_providers/polymarket/wire_types.h"
#include "net/http_client.h"

namespace corvane_zozi_lib::market_providers::polymarket {

using contracts::AppError;
using contracts::DepthLevel;

inline constexpr std::string_view kProviderId = market_adapter::kPolymarketProviderId;
inline constexpr std::string_view kVenue = "POLYMARKET";
inline constexpr std::string_view kSource = "polymarket";
inline constexpr std::string_view kGatewayVariable = "CORVANE_POLYMARKET_GATEWAY_URL";
inline constexpr std::string_view kDefaultGammaHost = "gamma-api.polymarket.com";
inline constexpr std::string_view kDefaultClobHost = "clob.polymarket.com";
// The largest reply body accepted, as declared length and as bytes read.
inline constexpr std::size_t kMaxResponseBytes = 4'194'304;

inline constexpr std::string_view kTooLargeMessage = "Polymarket 返回的数据超过客户端安全上限";

struct PolymarketEndpoints {
  std::string gamma;  // catalog base, no trailing "/"
  std::string clob;   // order-book base, no trailing "/"
  std::string host;   // what history diagnostics report
  bool gateway = false;
};

// The endpoints for a gateway setting (none, or blank: the public services).
// A gateway must parse as a URL (market_data_configuration_invalid "...不是
// 有效 URL") and be http(s) with a host and no user, password, query (an
// empty "?" too) or fragment (the second configuration message). Its base is
// the normalised URL without trailing slashes - the URL that was checked,
// never a raw text another parser could read differently.
Result<PolymarketEndpoints, AppError> endpoints_for(std::optional<std::string_view> setting);
// The same for the current value of CORVANE_POLYMARKET_GATEWAY_URL (not set
// or not valid UTF-8: the public services).
Result<PolymarketEndpoints, AppError> endpoints();

// The catalog listing path under `gamma`: the public service lists at
// "/markets/keyset", a gateway at "/markets-keyset".
std::string catalog_path(const PolymarketEndpoints& endpoints);

// The shared prediction-market client, or market_data_client_unavailable
// with the text its build failed with.
Result<const net::HttpClient*, AppError> http_client();

// Ordered query pairs, sent form-encoded (application/x-www-form-urlencoded).
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
std::string form_encode(const QueryPairs& query);

// What one GET gives: the response, or the client's failure (whose status is
// set when the failure came while the body was being read).
using HttpOutcome = Result<net::HttpResponse, net::HttpError>;

// One GET of `url` followed by "?" and the encoded query; the body is capped
// at kMaxResponseBytes (a larger declared length fails before any body is
// read).
HttpOutcome send_get(const net::HttpClient& client, const std::string& url, const QueryPairs& query);

// A failed request: an error status, or a transport failure described by
// the HTTP client.
struct ClientFailure {
  int status = 0;  // 0 for a transport failure
  std::string description;
};

// Always market_data_unavailable: 451 and 502-504 have their own messages,
// everything else is "Polymarket 请求失败：" + the description.
AppError error_text(const ClientFailure& failure);

// The failure of a sent request that could not be answered (no response, or
// a failure while reading the body), in the order of the reply checks: error
// status, size cap, read failure; a transport failure before any response
// goes through error_text.
AppError outcome_error(const net::HttpError& error);

// Reads a reply: an error status (400-599) through error_text, then the
// body with `reader` (invalid_market_data "Polymarket JSON 响应无效：" + its
// text).
template <typename T>
Result<T, AppError> read_response(const HttpOutcome& outcome, Result<T, std::string> (*reader)(std::string_view body)) {
  if (!outcome) return make_err(outcome_error(outcome.error()));
  const net::HttpResponse& response = *outcome;
  if (response.status >= 400 && response.status <= 599) {
    return make_err(error_text(ClientFailure{response.status, "HTTP status " + std::to_string(response.status)}));
  }
  auto record = reader(response.body);
  if (!record)
    return make_err(AppError::with_message("invalid_market_data", "Polymarket JSON 响应无效：" + record.error()));
  return std::move(record).value();
}

// A decimal number as the services write it: optional sign, digits with an
// optional fraction and exponent (also ".5" and "5."), or inf, infinity and
// nan in any case; no white space. None when the text is not one.
std::optional<double> parse_decimal(std::string_view text);

struct BookDepth {
  std::vector<DepthLevel> bids;  // highest price first, at most kBookDepth
  std::vector<DepthLevel> asks;  // lowest price first, at most kBookDepth
};
inline constexpr std::size_t kBookDepth = 10;

struct LastTrade {
  double price = 0.0;  // percent, 0..100
  std::string side;    // ASCII lower case; may be empty
};

// A level in percent, or none (dropped) when a number does not parse, the
// price is outside 0..1 or the size is negative or not finite.
std::optional<DepthLevel> parse_book_level(const BookLevel& level);

// The reads of one outcome token; each is one GET on the order-book base.
Result<BookDepth, AppError> order_book(std::string_view token_id);
Result<double, AppError> midpoint(std::string_view token_id);  // percent
Result<LastTrade, AppError> last_trade(std::string_view token_id);

// The conversions behind the three reads, on decoded replies.
BookDepth book_depth(const BookResponse& book);
Result<double, AppError> midpoint_percent(const MidpointResponse& reply);
Result<LastTrade, AppError> last_trade_of(const LastTradeResponse& reply);

}  // namespace corvane_zozi_lib::market_providers::polymarket
