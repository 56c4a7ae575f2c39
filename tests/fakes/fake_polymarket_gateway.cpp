/*
 * Imitates the catalog and order-book services of a Polymarket gateway over one HTTP server. Each
 * request goes to answer(), which first uses up any scripted reply for the path and otherwise
 * builds one from the stored data set. The setters and answer() share one mutex, so a test may
 * change the data while a client is connected. Query parsing and reply building are free
 * functions, so scripts can use the same canned responses.
 */
#include "fakes/fake_polymarket_gateway.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

namespace corvane_zozi_lib::fakes {

namespace {

// Applies to start/end ranges; the two constants below shape the reply to interval=max.
constexpr std::int64_t kMaxHistoryPoints = 500;
constexpr std::int64_t kFullHistoryEnd = 1'700'000'000;
constexpr std::int64_t kFullHistoryPoints = 50;

// The -1 for a non-hex character is what lets form_decode() reject a bad escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::int64_t> to_int(const std::map<std::string, std::string>& query, const std::string& key) {
  auto found = query.find(key);
  if (found == query.end()) return std::nullopt;
  std::int64_t value = 0;
  const std::string& text = found->second;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number, so "10x", "+5", an empty text and an overflowing value all
  // give nullopt, just like a missing key.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

FakeResponse json_response(std::string body) {
  FakeResponse response;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = std::move(body);
  return response;
}

// The cursor holds characters that a client must percent-encode. Sent raw, the '+' decodes to a
// space and the cursor no longer matches.
std::string cursor_for(std::size_t offset) { return "page+" + std::to_string(offset) + "/=~"; }

// Texts are inserted without escaping, so they must not contain quotes or backslashes. The second
// outcome price stays 0.5 whatever yes_price is.
std::string market(const std::string& question, const std::string& condition, const std::string& yes,
                   const std::string& no, const std::string& yes_price, double volume) {
  return R"({"id":"1","question":")" + question + R"(","conditionId":")" + condition +
         R"(","slug":"s","description":"Resolves YES if it happens.","resolutionSource":"https://example.org",)"
         R"("endDate":"2027-01-01T00:00:00Z","active":true,"closed":false,"outcomes":["Yes","No"],)"
         R"("clobTokenIds":[")" +
         yes + R"(",")" + no + R"("],"outcomePrices":[")" + yes_price +
         R"(","0.5"],"oneDayPriceChange":-0.05,)"
         R"("volumeNum":)" +
         std::to_string(volume) + R"(,"liquidityNum":1234.5,"tags":[{"id":"2","label":"x"}]})";
}

// The entries cover parsing edge cases: spaces around a question, a price of exactly 1, absent
// prices and volumes, and lists encoded as strings. They are served in this order without sorting.
std::vector<std::string> default_markets() {
  return {
      market("Will it rain in Paris tomorrow?", "0xc1", "1001", "1002", "0.625", 5000),
      market("  Will the index close higher?  ", "0xc2", "2001", "2002", "1", 4000),
      R"({"question":"Closed market","conditionId":"0xc4","active":false,"outcomes":["Yes","No"],)"
      R"("clobTokenIds":["4001","4002"]})",
      R"({"question":"Over or under?","conditionId":"0xc5","outcomes":["Over","Under"],)"
      R"("clobTokenIds":["5001","5002"]})",
      // Outcomes No/Yes, both lists as JSON-encoded strings.
      R"({"question":"Will the launch happen?","conditionId":"0xc3","outcomes":"[\"No\", \"Yes\"]",)"
      R"("clobTokenIds":"[\"3001\",\"3002\"]","outcomePrices":"[\"0.3\",\"0.7\"]","volumeNum":3000})",
      market("Will the vote pass?", "0xc6", "6001", "6002", "0.57", 1000),
  };
}

// The best levels come last on both sides: bid 0.54 and ask 0.56. Their middle is 0.55, the
// default midpoint, but the midpoint is stored separately and does not follow set_book().
constexpr std::string_view kDefaultBook =
    R"({"market":"0xc1","asset_id":"1001","hash":"h","bids":[{"price":"0.53","size":"250.5"},)"
    R"({"price":"0.54","size":"100"}],"asks":[{"price":"0.57","size":"10"},{"price":"0.56","size":"80"}]})";

}  // namespace

std::string fake_path(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

std::map<std::string, std::string> fake_query(std::string_view target) {
  std::map<std::string, std::string> out;
  const auto question = target.find('?');
  if (question == std::string_view::npos) return out;
  std::string_view rest = target.substr(question + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // Pairs are split before decoding, so an encoded '&' or '=' inside a value survives.
    std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    // A repeated key keeps its last value, and a key without '=' gets an empty one.
    out[form_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

FakeResponse fake_status(int status, std::string reason) {
  FakeResponse response = json_response(R"({"error":"scripted"})");
  response.status = status;
  response.reason = std::move(reason);
  return response;
}

FakeResponse fake_declared_length_without_body(std::size_t length) {
  FakeResponse response;
  // The explicit length contradicts the empty body whenever `length` is above zero.
  response.headers = {
      {"Content-Type", "application/json"}, {"Content-Length", std::to_string(length)}, {"Connection", "close"}};
  return response;
}

FakeResponse fake_padded_json(std::string json, std::size_t size, bool chunked) {
  // Text already at or above the size is left as it is, never cut. Trailing spaces are legal JSON
  // whitespace.
  if (json.size() < size) json.append(size - json.size(), ' ');
  FakeResponse response = json_response(std::move(json));
  response.chunked = chunked;
  return response;
}

Result<std::unique_ptr<FakePolymarketGateway>, std::string> FakePolymarketGateway::start() {
  std::unique_ptr<FakePolymarketGateway> gateway(new FakePolymarketGateway());
  // The data set is filled before the server starts, because a request may arrive as soon as it
  // listens.
  gateway->markets_ = default_markets();
  gateway->book_ = std::string(kDefaultBook);
  // The object's address does not change when the unique_ptr is returned, so the handler can hold
  // it. answer() does not use server_, which is assigned only after the start.
  FakePolymarketGateway* self = gateway.get();
  auto server = FakeHttpServer::start([self](const FakeRequest& request) { return self->answer(request); });
  if (!server) return make_err(std::move(server).error());
  gateway->server_ = std::move(server).value();
  return gateway;
}

void FakePolymarketGateway::set_markets(std::vector<std::string> markets) {
  std::lock_guard lock(mutex_);
  markets_ = std::move(markets);
}

void FakePolymarketGateway::set_book(std::string body) {
  std::lock_guard lock(mutex_);
  book_ = std::move(body);
}

void FakePolymarketGateway::set_midpoint(std::string mid) {
  std::lock_guard lock(mutex_);
  mid_ = std::move(mid);
}

// Both values change under one lock, so a reply cannot pair a new price with an old side.
void FakePolymarketGateway::set_last_trade(std::string price, std::string side) {
  std::lock_guard lock(mutex_);
  trade_price_ = std::move(price);
  trade_side_ = std::move(side);
}

void FakePolymarketGateway::script(std::string path, std::vector<FakeResponse> answers) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[std::move(path)];
  // New answers join the end of the queue, behind those not yet used.
  queue.insert(queue.end(), std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

std::vector<FakeRequest> FakePolymarketGateway::requests_to(std::string_view path) const {
  std::vector<FakeRequest> out;
  for (auto& request : server_->requests()) {
    // The path must include the service prefix; the query is ignored in the comparison.
    if (fake_path(request.target) == path) out.push_back(std::move(request));
  }
  return out;
}

FakeResponse FakePolymarketGateway::answer(const FakeRequest& request) {
  const std::string path = fake_path(request.target);
  const auto query = fake_query(request.target);
  // Held until the reply is built, so catalog_page() reads markets_ under it. The mutex is not
  // recursive, so the helpers must not lock it again.
  std::lock_guard lock(mutex_);
  // Scripts come before the method and path checks, so they can answer a POST or an otherwise
  // unknown path. A used-up queue stays in the map and is passed over.
  if (auto scripted = scripts_.find(path); scripted != scripts_.end() && !scripted->second.empty()) {
    FakeResponse response = std::move(scripted->second.front());
    scripted->second.erase(scripted->second.begin());
    return response;
  }
  if (request.method != "GET") return fake_status(405, "Method Not Allowed");
  const std::string gamma(kFakeGammaPrefix);
  const std::string clob(kFakeClobPrefix);
  if (path == gamma + "/markets-keyset") return catalog_page(query);
  if (path == clob + "/prices-history") return price_history(query);
  // The token only has to be present and non-empty; its value does not select the data.
  const bool has_token = query.count("token_id") == 1 && !query.at("token_id").empty();
  if (path == clob + "/book" && has_token) return json_response(book_);
  if (path == clob + "/midpoint" && has_token) return json_response(R"({"mid":")" + mid_ + R"("})");
  if (path == clob + "/last-trade-price" && has_token) {
    return json_response(R"({"price":")" + trade_price_ + R"(","side":")" + trade_side_ + R"("})");
  }
  // Under either prefix an unknown path or a missing token gives 400. Elsewhere the answer is 404,
  // unless a token was sent.
  if (has_token || path.rfind(clob, 0) == 0 || path.rfind(gamma, 0) == 0) return fake_status(400, "Bad Request");
  return fake_status(404, "Not Found");
}

FakeResponse FakePolymarketGateway::catalog_page(const std::map<std::string, std::string>& query) {
  auto limit = to_int(query, "limit");
  auto value = [&](const char* key) { return query.count(key) ? query.at(key) : std::string(); };
  // The catalog accepts just this form of query: a limit from 1 to 100 and these exact filter and
  // sort values.
  if (!limit || *limit < 1 || *limit > 100 || value("closed") != "false" || value("order") != "volume24hr" ||
      value("ascending") != "false") {
    return fake_status(400, "Bad Request");
  }
  std::size_t offset = 0;
  if (auto cursor = query.find("after_cursor"); cursor != query.end()) {
    // One past the last valid offset means no match. With six markets, offsets 0 to 6 are accepted
    // and 7 signals an unknown cursor, which is refused.
    offset = markets_.size() + 1;
    for (std::size_t i = 0; i <= markets_.size(); ++i) {
      if (cursor_for(i) == cursor->second) offset = i;
    }
    if (offset > markets_.size()) return fake_status(400, "Bad Request");
  }
  // With six markets and limit=4, the first page holds entries 0 to 3 and points to offset 4; the
  // second holds the last two.
  const std::size_t end = std::min(markets_.size(), offset + static_cast<std::size_t>(*limit));
  std::string body = R"({"markets":[)";
  for (std::size_t i = offset; i < end; ++i) {
    if (i != offset) body.push_back(',');
    body += markets_[i];
  }
  body += "]";
  // The last page carries no next_cursor, which tells the client to stop.
  if (end < markets_.size()) body += R"(,"next_cursor":")" + cursor_for(end) + "\"";
  body += "}";
  return json_response(std::move(body));
}

FakeResponse FakePolymarketGateway::price_history(const std::map<std::string, std::string>& query) {
  auto fidelity = to_int(query, "fidelity");
  // The market must be named, but its value does not affect the series.
  if (query.count("market") == 0 || !fidelity || *fidelity < 1) return fake_status(400, "Bad Request");
  // Fidelity is in minutes and timestamps are in seconds, so 60 gives a step of 3600.
  const std::int64_t step = *fidelity * 60;
  std::int64_t first = 0, last = 0;
  if (query.count("interval") == 1) {
    if (query.at("interval") != "max") return fake_status(400, "Bad Request");
    last = kFullHistoryEnd;
    // Both ends are included, so 50 points need 49 steps. At fidelity 60 the first point is
    // 1700000000 - 176400 = 1699823600.
    first = last - (kFullHistoryPoints - 1) * step;
  } else {
    auto start = to_int(query, "startTs");
    auto end = to_int(query, "endTs");
    if (!start || !end || *start > *end) return fake_status(400, "Bad Request");
    last = *end;
    // A long range loses its oldest part. With fidelity 1, startTs=0 and endTs=60000, the first
    // point is 60000 - 499 * 60 = 30060. A shorter range counts from its start, so its last point
    // may fall before endTs.
    first = std::max(*start, last - (kMaxHistoryPoints - 1) * step);
  }
  std::string body = R"({"history":[)";
  char point[64];
  std::int64_t i = 0;
  // Equal start and end give one point. Prices cycle through ten values, from 0.30 to 0.66 in
  // steps of 0.04, counted from the first point returned and not from the time.
  for (std::int64_t t = first; t <= last; t += step, ++i) {
    std::snprintf(point, sizeof point, R"(%s{"t":%lld,"p":%.2f})", i == 0 ? "" : ",", static_cast<long long>(t),
                  0.3 + 0.04 * static_cast<double>(i % 10));
    body += point;
  }
  body += "]}";
  return json_response(std::move(body));
}

}  // namespace corvane_zozi_lib::fakes
