// fakes: a Polymarket gateway on 127.0.0.1 - the catalog service under
// "/v1/polymarket/gamma" (keyset pages of "/markets-keyset") and the
// order-book service under "/v1/polymarket/clob" ("/book", "/midpoint",
// "/last-trade-price", "/prices-history"), as a client reaches them through
// CORVANE_POLYMARKET_GATEWAY_URL. Answers come from a small deterministic
// data set; a test can script the next answers of one path (error statuses,
// lying lengths, oversized or broken bodies) ahead of the data set.
// Thread-safe; stops with its destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "fakes/fake_http_server.h"

namespace corvane_zozi_lib::fakes {

inline constexpr std::string_view kFakeGammaPrefix = "/v1/polymarket/gamma";
inline constexpr std::string_view kFakeClobPrefix = "/v1/polymarket/clob";

// The decoded query of a request target ("a=1&b=x+y" -> {a: 1, b: "x y"}).
std::map<std::string, std::string> fake_query(std::string_view target);
// The path of a request target, without its query.
std::string fake_path(std::string_view target);

// Canned answers for scripts.
FakeResponse fake_status(int status, std::string reason);
// A head that declares `length` bytes and then ends the connection at once.
FakeResponse fake_declared_length_without_body(std::size_t length);
// `json` followed by spaces up to exactly `size` bytes (still one JSON value).
FakeResponse fake_padded_json(std::string json, std::size_t size, bool chunked = false);

class FakePolymarketGateway {
 public:
  static Result<std::unique_ptr<FakePolymarketGateway>, std::string> start();

  // "http://127.0.0.1:PORT": the value for CORVANE_POLYMARKET_GATEWAY_URL.
  std::string url() const { return server_->base_url(); }
  std::uint16_t port() const { return server_->port(); }

  // The catalog: market objects as JSON texts, listed in this order. The
  // default set, in order: two binary markets, an inactive one, one without
  // a Yes outcome, one with outcomes No/Yes as JSON-encoded strings and a
  // last binary one.
  void set_markets(std::vector<std::string> markets);
  // The order book, midpoint and last trade every token gets.
  void set_book(std::string body);
  void set_midpoint(std::string mid);
  void set_last_trade(std::string price, std::string side);
  // The next requests on `path` (e.g. "/v1/polymarket/clob/midpoint") get
  // these answers in order; then the data set answers again.
  void script(std::string path, std::vector<FakeResponse> answers);

  std::vector<FakeRequest> requests() const { return server_->requests(); }
  // The requests on `path`.
  std::vector<FakeRequest> requests_to(std::string_view path) const;

 private:
  FakePolymarketGateway() = default;
  FakeResponse answer(const FakeRequest& request);
  FakeResponse catalog_page(const std::map<std::string, std::string>& query);
  FakeResponse price_history(const std::map<std::string, std::string>& query);

  mutable std::mutex mutex_;
  std::vector<std::string> markets_;
  std::string book_;
  std::string mid_ = "0.55";
  std::string trade_price_ = "0.56";
  std::string trade_side_ = "BUY";
  std::map<std::string, std::vector<FakeResponse>> scripts_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace corvane_zozi_lib::fakes
