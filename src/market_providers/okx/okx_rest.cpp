/*
 * Sends paced GET requests to OKX and turns the replies into data rows or errors, together with
 * the strict text readers that the operations use on those rows. http_get_json builds the address,
 * waits for its path's pacer, sends, and then checks size, status, JSON and envelope in that
 * order. The field readers take a parsed value and report a bad field by name. The pacers, one per
 * path and kept for the life of the process, are the only mutable shared state and are guarded by
 * locks.
 */
#include "market_providers/okx/okx_rest.h"

#include <charconv>
#include <limits>
#include <map>
#include <thread>

#include "base/lazy_cell.h"
#include "json/reader.h"

namespace corvane_zozi_lib::market_providers::okx {
namespace {

constexpr std::string_view kUnavailable = "market_data_source_unavailable";
constexpr std::string_view kRateLimited = "market_data_rate_limited";
constexpr std::string_view kInvalidMarketData = "invalid_market_data";

constexpr std::size_t kPacerLimit = 20;
constexpr auto kPacerWindow = std::chrono::seconds(2);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lowers only the letters of text, so word must already be lower case.
bool equals_ignoring_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != word[i]) return false;
  }
  return true;
}

// Null stands for three cases alike: not an object, no such member, or a member that is not a
// string. Otherwise the pointer refers into object and is valid as long as that value is.
const std::string* string_member(const json::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const json::Value* member = object.find(name);
  return member && member->is_string() ? &member->as_string() : nullptr;
}

AppError missing(std::string_view name) {
  return AppError::with_message(kInvalidMarketData, "OKX 缺少 " + std::string(name));
}

AppError not_a_number(std::string_view name) {
  return AppError::with_message(kInvalidMarketData, "OKX " + std::string(name) + " 不是数字");
}

AppError not_an_integer(std::string_view name) {
  return AppError::with_message(kInvalidMarketData, "OKX " + std::string(name) + " 不是整数");
}

// A magnitude that from_chars reports out of range: infinite when its decimal
// point sits right of the first significant digit, else zero.
double out_of_range_value(std::string_view digits, std::int64_t exponent, bool negative) {
  // Finds where the first significant digit sits relative to the decimal point, then adds the
  // exponent. For "1e400" that is 1 + 400, above zero, so infinity. For "0.001e-400" two zeros
  // follow the point, giving -2 - 400, so zero.
  const auto point = digits.find('.');
  const std::string_view whole = digits.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : digits.substr(point + 1);
  std::int64_t magnitude = 0;
  if (auto first = whole.find_first_not_of('0'); first != std::string_view::npos) {
    magnitude = static_cast<std::int64_t>(whole.size() - first);
  } else if (auto first_fraction = fraction.find_first_not_of('0'); first_fraction != std::string_view::npos) {
    magnitude = -static_cast<std::int64_t>(first_fraction);
  }
  const double value = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -value : value;
}

}  // namespace

const MarketTexts& texts_of(OkxMarket market) {
  // Both tables hold views of string literals, so the views stay valid for the whole run.
  static const MarketTexts spot{OkxMarket::spot, "okx_spot", "OKX", "SPOT", "corvane-okx-spot"};
  static const MarketTexts swap{OkxMarket::swap, "okx_swap", "OKX_SWAP", "SWAP", "corvane-okx-swap"};
  return market == OkxMarket::spot ? spot : swap;
}

// Checks the whole grammar by hand before converting, because from_chars refuses a leading "+" and
// stops quietly at trailing text. The sign is removed once: "+-5" leaves "-5", which has no
// leading digit and is refused.
std::optional<double> parse_decimal(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Infinity and nan count as parsed, so a returned value need not be finite.
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // digits [. digits] with at least one digit, then [e|E [sign] digits].
  std::size_t i = 0;
  // Counted on both sides of the point, so "5." and ".5" are accepted while "." is not.
  std::size_t digit_count = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digit_count;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digit_count;
  }
  if (digit_count == 0) return std::nullopt;
  // Kept without the exponent for out_of_range_value, which takes the two apart.
  const std::string_view mantissa = body.substr(0, i);
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exponent_negative = body[i++] == '-';
    // Refuses "1e" and "1e+", where from_chars would accept the "1" and ignore the rest.
    if (i == body.size()) return std::nullopt;
    for (; i < body.size(); ++i) {
      if (!is_digit(body[i])) return std::nullopt;
      // Stops growing at seven digits, so a very long exponent cannot overflow, while its
      // remaining characters are still checked. The value serves only to tell overflow from
      // underflow, for which this size is ample.
      if (exponent < 1'000'000) exponent = exponent * 10 + (body[i] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0.0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars leaves value unchanged in this case, so the result is worked out from the text: too
  // large becomes infinity, too small becomes zero.
  if (ec == std::errc::result_out_of_range) return out_of_range_value(mantissa, exponent, negative);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -value : value;
}

// Gathers the digits as an unsigned magnitude and applies the sign last, which lets the most
// negative int64 be read without overflow.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. With
    // 1844674407370955161 gathered, a further 5 just fits in 64 bits and a further 6 is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive. The magnitude 9223372036854775808
    // is returned as the minimum directly, because its negation does not fit in int64.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

Result<std::string, AppError> required_text(const json::Value& object, std::string_view name) {
  const std::string* text = string_member(object, name);
  if (!text || text->empty()) return make_err(missing(name));
  return *text;
}

// An empty string is reported as a missing field, so the "not a number" error is kept for text
// that is present but malformed.
Result<double, AppError> required_decimal(const json::Value& object, std::string_view name) {
  const std::string* text = string_member(object, name);
  if (!text || text->empty()) return make_err(missing(name));
  auto value = parse_decimal(*text);
  if (!value) return make_err(not_a_number(name));
  return *value;
}

Result<std::int64_t, AppError> required_integer(const json::Value& object, std::string_view name) {
  const std::string* text = string_member(object, name);
  if (!text || text->empty()) return make_err(missing(name));
  auto value = parse_integer(*text);
  if (!value) return make_err(not_an_integer(name));
  return *value;
}

// Array cells have no member name to miss, so an empty string is reported here as not a number,
// unlike in required_decimal.
Result<double, AppError> element_decimal(const json::Value& element, std::string_view name) {
  if (!element.is_string()) return make_err(not_a_number(name));
  auto value = parse_decimal(element.as_string());
  if (!value) return make_err(not_a_number(name));
  return *value;
}

Result<std::int64_t, AppError> candle_timestamp(const json::Value& element) {
  if (!element.is_string()) return make_err(not_an_integer("candle ts"));
  auto value = parse_integer(element.as_string());
  if (!value) return make_err(not_an_integer("candle ts"));
  return *value;
}

// "OKX:BTC-USDT" gives "BTC-USDT"; text without a colon is returned whole.
std::string inst_id_of(std::string_view symbol) {
  const auto colon = symbol.find(':');
  return std::string(colon == std::string_view::npos ? symbol : symbol.substr(colon + 1));
}

std::string form_encode(const Query& query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto append = [&out](std::string_view text) {
    // The byte must be unsigned: a negative char would make the shift below index outside kHex.
    // Each byte is encoded by itself, so "/" becomes "%2F" and a multi-byte UTF-8 character
    // becomes several such groups.
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  for (const auto& [key, value] : query) {
    if (!out.empty()) out.push_back('&');
    append(key);
    out.push_back('=');
    append(value);
  }
  return out;
}

// Granted instants never decrease and at most limit_ of them are kept, so the front is the one
// limit_ requests ago. With 20 per 2 s and all callers asking at 0 s, the first 20 start at 0 s,
// the next 20 at 2 s and the 41st at 4 s. limit_ must be at least 1, because the front is read
// once the queue is full.
RequestPacer::Clock::time_point RequestPacer::reserve(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Clock::time_point start = now;
  // No request may start before one granted earlier; this keeps the queue sorted.
  if (!granted_.empty()) start = std::max(start, granted_.back());
  if (granted_.size() >= limit_) {
    start = std::max(start, granted_.front() + window_);
    granted_.pop_front();
  }
  granted_.push_back(start);
  return start;
}

// The lock is released when reserve returns, so a sleeping caller does not hold up others that
// want to reserve. An instant already past means no wait.
void RequestPacer::wait_turn() { std::this_thread::sleep_until(reserve(Clock::now())); }

RequestPacer& request_pacer(std::string_view path) {
  // Leaked so that threads still running at exit can use it. Map nodes do not move, so a returned
  // reference stays valid when other paths are added later.
  static auto& pacers = leak_new<std::pair<std::mutex, std::map<std::string, RequestPacer, std::less<>>>>();
  // Guards just the lookup and insertion; the pacer has its own mutex for reservations.
  std::lock_guard lock(pacers.first);
  auto found = pacers.second.find(path);
  if (found == pacers.second.end()) {
    found = pacers.second.try_emplace(std::string(path), kPacerLimit, kPacerWindow).first;
  }
  return found->second;
}

// Maps two known codes to their own errors and all others to unavailable. A reply with code
// "50011" and msg "busy" gives market_data_rate_limited with "OKX 50011: busy"; a code that is not
// a string is shown as "unknown".
AppError envelope_error(const json::Value& reply) {
  const std::string* code = string_member(reply, "code");
  const std::string* msg = string_member(reply, "msg");
  std::string_view app_code = kUnavailable;
  if (code && *code == "50011") app_code = kRateLimited;
  if (code && *code == "51001") app_code = "invalid_symbol";
  return AppError::with_message(app_code,
                                "OKX " + (code ? *code : std::string("unknown")) + ": " + (msg ? *msg : "请求失败"));
}

Result<Rows, AppError> http_get_json(const net::HttpClient& client, std::string_view base, std::string_view path,
                                     const Query& query) {
  std::string url = std::string(base) + std::string(path);
  if (!query.empty()) url += "?" + form_encode(query);
  // The pacer is chosen by path alone, without base or query, so all symbols and both markets
  // share one allowance per endpoint.
  request_pacer(path).wait_turn();
  auto response = client.get(url, {}, kMaxReplyBytes);
  if (!response) {
    // Gives the client's own size refusal the same error as the check below, so callers see one
    // message for an oversized body.
    if (response.error().kind == net::HttpErrorKind::too_large) {
      return make_err(AppError::make(kInvalidMarketData, "OKX 响应超过 8 MiB 安全上限"));
    }
    return make_err(AppError::with_message(kUnavailable, std::move(response).error().text));
  }
  if (response->body.size() > kMaxReplyBytes) {
    return make_err(AppError::make(kInvalidMarketData, "OKX 响应超过 8 MiB 安全上限"));
  }
  if (response->status < 200 || response->status > 299) {
    return make_err(AppError::with_message(response->status == 429 ? kRateLimited : kUnavailable,
                                           "OKX HTTP " + std::to_string(response->status)));
  }
  auto reply = json::read(response->body);
  if (!reply) return make_err(AppError::with_message(kInvalidMarketData, std::move(reply).error().message));
  const std::string* code = string_member(*reply, "code");
  // The code must be the string "0"; a numeric 0 is treated as a failure. Passing this test also
  // proves that the reply is an object, which as_object below relies on.
  if (!code || *code != "0") return make_err(envelope_error(*reply));
  json::Value* data = nullptr;
  // Takes a mutable pointer so that the rows can be moved out at the end instead of being copied
  // from a reply of up to 8 MiB.
  for (auto& [key, value] : reply->as_object()) {
    if (key == "data") data = &value;
  }
  if (!data || !data->is_array()) return make_err(AppError::make(kInvalidMarketData, "OKX 响应缺少 data"));
  return std::move(data->as_array());
}

}  // namespace corvane_zozi_lib::market_providers::okx
