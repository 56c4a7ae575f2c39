/*
 * Turns an outcome token into a decoded order book, midpoint or last trade. The three public reads
 * pass a path and a wire reader to fetch_clob, which resolves the endpoints, then takes the shared
 * client, then sends the GET and lets read_response decode it; the first failure ends the chain as
 * an AppError. The decoded reply then goes through a conversion that parses decimal text and
 * scales prices to percent. A bad book level is dropped on its own, while a bad midpoint or trade
 * price fails the whole read.
 */
#include "market_providers/polymarket/client.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "json/reader.h"
#include "market_providers/polymarket/text.h"
#include "net/shared_clients.h"
#include "net/whatwg_url.h"

namespace corvane_zozi_lib::market_providers::polymarket {

namespace {

constexpr std::string_view kConfigurationCode = "market_data_configuration_invalid";
constexpr std::string_view kUnavailableCode = "market_data_unavailable";

AppError invalid_data(std::string_view message) { return AppError::make("invalid_market_data", message); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Key of the IEEE 754 total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < NaN.
std::int64_t total_order_key(double value) {
  // Negative doubles have integer patterns that grow with magnitude, so the 63 low bits are
  // flipped to reverse their order. -0.0 becomes -1 and so sits just under +0.0, whose key is 0.
  auto bits = std::bit_cast<std::int64_t>(value);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// A percent value of a 0..1 price, or none when it is not finite or outside
// 0..100 after scaling.
std::optional<double> to_percent(double price) {
  // The range is tested after scaling, so 1.0 passes as exactly 100. -0.0 passes too, because it
  // is not less than 0.0.
  const double value = price * 100.0;
  if (!std::isfinite(value) || value < 0.0 || value > 100.0) return std::nullopt;
  return value;
}

template <typename T>
Result<T, AppError> fetch_clob(std::string_view path, std::string_view token_id,
                               Result<T, std::string> (*reader)(std::string_view)) {
  // Endpoints come before the client, so a bad gateway setting is the error reported even when the
  // client could not be built either.
  auto bases = endpoints();
  if (!bases) return make_err(std::move(bases).error());
  auto client = http_client();
  if (!client) return make_err(std::move(client).error());
  // The path is joined to the base as it stands; it must start with "/" because the base has no
  // trailing one.
  const HttpOutcome outcome =
      send_get(**client, bases->clob + std::string(path), {{"token_id", std::string(token_id)}});
  return read_response(outcome, reader);
}

}  // namespace

Result<PolymarketEndpoints, AppError> endpoints_for(std::optional<std::string_view> setting) {
  // A blank setting becomes an empty view here and is then treated like an unset one.
  const std::string_view text = setting ? trim_white_space(*setting) : std::string_view();
  if (text.empty()) {
    return PolymarketEndpoints{"https://" + std::string(kDefaultGammaHost), "https://" + std::string(kDefaultClobHost),
                               std::string(kDefaultClobHost), false};
  }
  auto url = net::parse_whatwg_url(text);
  if (!url) return make_err(AppError::make(kConfigurationCode, "CORVANE_POLYMARKET_GATEWAY_URL 不是有效 URL"));
  if ((url->scheme != "http" && url->scheme != "https") || !url->username.empty() || !url->password.empty() ||
      url->query || url->fragment || !url->host || url->host->text.empty()) {
    return make_err(
        AppError::make(kConfigurationCode, "CORVANE_POLYMARKET_GATEWAY_URL 必须是无凭据、无查询参数的 HTTP(S) URL"));
  }
  // The host is known to be non-empty, so stripping stops before the "//" of the scheme. A path of
  // "/api//" ends as "/api", and the suffixes below then join with a single slash.
  std::string base = url->href();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return PolymarketEndpoints{base + "/v1/polymarket/gamma", base + "/v1/polymarket/clob", url->host_and_port(), true};
}

Result<PolymarketEndpoints, AppError> endpoints() {
  // data() can serve as a C string only because the constant views a whole string literal, which
  // ends in a zero byte.
  const char* value = std::getenv(kGatewayVariable.data());
  if (value == nullptr || !json::is_valid_utf8(value)) return endpoints_for(std::nullopt);
  return endpoints_for(std::string_view(value));
}

std::string catalog_path(const PolymarketEndpoints& endpoints) {
  return endpoints.gateway ? "/markets-keyset" : "/markets/keyset";
}

Result<const net::HttpClient*, AppError> http_client() {
  const auto& client = net::polymarket_http_client();
  if (!client) return make_err(AppError::with_message("market_data_client_unavailable", client.error()));
  // A borrowed pointer into the shared result; callers must not delete it.
  return &client.value();
}

std::string form_encode(const QueryPairs& query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto append = [](std::string& out, std::string_view text) {
    // Bytes are read as unsigned, since a negative char shifted right would index before kHex. "a
    // b&" becomes "a+b%26".
    for (unsigned char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  };
  std::string out;
  for (const auto& [key, value] : query) {
    // A written pair leaves at least its "=", so out is empty only before the first pair, even
    // when that pair's key is empty.
    if (!out.empty()) out.push_back('&');
    append(out, key);
    out.push_back('=');
    append(out, value);
  }
  return out;
}

HttpOutcome send_get(const net::HttpClient& client, const std::string& url, const QueryPairs& query) {
  // The "?" is added even for an empty query, so the url passed in must not carry a query of its
  // own.
  return client.get(url + "?" + form_encode(query), {}, kMaxResponseBytes);
}

AppError error_text(const ClientFailure& failure) {
  if (failure.status == 451) return AppError::make(kUnavailableCode, "Polymarket 在当前网络区域不可用");
  if (failure.status >= 502 && failure.status <= 504) {
    return AppError::make(kUnavailableCode, "Polymarket 只读数据服务暂不可用");
  }
  return AppError::with_message(kUnavailableCode, "Polymarket 请求失败：" + failure.description);
}

AppError outcome_error(const net::HttpError& error) {
  // Status is tested before kind, so a 503 whose body also broke the size cap is reported as an
  // unavailable service, not as an oversized reply.
  if (error.status >= 400 && error.status <= 599) {
    return error_text(ClientFailure{error.status, "HTTP status " + std::to_string(error.status)});
  }
  if (error.kind == net::HttpErrorKind::too_large)
    return AppError::make("market_data_response_too_large", kTooLargeMessage);
  // A status outside 400-599 here means the headers arrived and the body then failed; status 0
  // means no response came at all.
  if (error.status != 0) return AppError::with_message(kUnavailableCode, "Polymarket 响应读取失败：" + error.text);
  return error_text(ClientFailure{0, error.text});
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars refuses a leading "+". A second sign, as
  // in "--5", then fails the digit count below.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const std::string lowered = ascii_lower(body);
  if (lowered == "inf" || lowered == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lowered == "nan") return std::numeric_limits<double>::quiet_NaN();

  // digits [. digits] | . digits, then an optional exponent.
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // Stops "", "." and "e5", which have no digit before the exponent.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // The whole text must match the grammar, so "0.5 " and "0.5x" give none instead of a prefix
  // value.
  if (i != body.size()) return std::nullopt;

  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double reads as infinity, too small as zero: the
    // first significant digit decides which. The integer part ends at '.',
    // the exponent or, in a plain integer, the end of the text.
    const std::size_t first = body.find_first_of("123456789");
    const std::size_t dot = std::min(body.find_first_of(".eE"), body.size());
    // Estimates the power of ten of the first significant digit. "1e400" gives 1 + 400, above
    // zero, so infinity; "0.001e-400" gives -2 - 400, so zero.
    std::int64_t magnitude = first == std::string_view::npos ? 0
                             : first < dot                   ? static_cast<std::int64_t>(dot - first)
                                                             : -static_cast<std::int64_t>(first - dot - 1);
    if (auto e = body.find_first_of("eE"); e != std::string_view::npos) {
      std::int64_t exponent = 0;
      std::string_view digits = body.substr(e + 1);
      const bool exp_negative = !digits.empty() && digits.front() == '-';
      if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
      // The cap keeps a very long exponent from overflowing the 64-bit sum while leaving its sign
      // decisive.
      for (char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
      magnitude += exp_negative ? -exponent : exponent;
    }
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  // Applied last, so "-0" yields -0.0 and a negative overflow yields -infinity.
  return negative ? -value : value;
}

std::optional<DepthLevel> parse_book_level(const BookLevel& level) {
  const auto price = parse_decimal(level.price);
  const auto size = parse_decimal(level.size);
  if (!price || !size) return std::nullopt;
  const auto percent = to_percent(*price);
  // parse_decimal accepts "inf" and "nan", so the size needs its own finite test. A size of zero
  // is kept.
  if (!percent || !std::isfinite(*size) || *size < 0.0) return std::nullopt;
  return DepthLevel{*percent, *size};
}

BookDepth book_depth(const BookResponse& book) {
  auto side = [](const std::vector<BookLevel>& levels, bool highest_first) {
    std::vector<DepthLevel> out;
    for (const BookLevel& level : levels) {
      if (auto parsed = parse_book_level(level)) out.push_back(*parsed);
    }
    // Sorting precedes the cut to kBookDepth; cutting first could lose a better price listed later
    // in the reply. Levels of equal price keep their reply order.
    std::stable_sort(out.begin(), out.end(), [highest_first](const DepthLevel& a, const DepthLevel& b) {
      return highest_first ? total_order_key(a.price) > total_order_key(b.price)
                           : total_order_key(a.price) < total_order_key(b.price);
    });
    if (out.size() > kBookDepth) out.resize(kBookDepth);
    return out;
  };
  return BookDepth{side(book.bids, true), side(book.asks, false)};
}

Result<double, AppError> midpoint_percent(const MidpointResponse& reply) {
  const auto mid = parse_decimal(reply.mid);
  if (!mid) return make_err(invalid_data("Polymarket 中间价格式无效"));
  const auto percent = to_percent(*mid);
  // "nan" and "inf" parse as numbers, so they end here with the range message, not the format one.
  if (!percent) return make_err(invalid_data("Polymarket 中间价超出概率范围"));
  return *percent;
}

Result<LastTrade, AppError> last_trade_of(const LastTradeResponse& reply) {
  const auto price = parse_decimal(reply.price);
  if (!price) return make_err(invalid_data("Polymarket 成交价格式无效"));
  const auto percent = to_percent(*price);
  if (!percent) return make_err(invalid_data("Polymarket 成交价超出概率范围"));
  // The side is lower-cased but not checked against a list of known values.
  return LastTrade{*percent, ascii_lower(reply.side)};
}

Result<BookDepth, AppError> order_book(std::string_view token_id) {
  // T is deduced from the reader passed in, so path and reader have to be chosen as a pair.
  auto book = fetch_clob("/book", token_id, &read_book_response);
  if (!book) return make_err(std::move(book).error());
  // A book with no usable level is a success with empty sides, not an error.
  return book_depth(*book);
}

Result<double, AppError> midpoint(std::string_view token_id) {
  auto reply = fetch_clob("/midpoint", token_id, &read_midpoint_response);
  if (!reply) return make_err(std::move(reply).error());
  return midpoint_percent(*reply);
}

Result<LastTrade, AppError> last_trade(std::string_view token_id) {
  auto reply = fetch_clob("/last-trade-price", token_id, &read_last_trade_response);
  if (!reply) return make_err(std::move(reply).error());
  return last_trade_of(*reply);
}

}  // namespace corvane_zozi_lib::market_providers::polymarket
