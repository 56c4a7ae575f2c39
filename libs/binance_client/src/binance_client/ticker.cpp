/*
 * Fetches and checks one 24-hour ticker in a single pass: the symbol is validated first, so a bad
 * one fails before a request is sent, then the market picks path and query, and the JSON answer is
 * read into a struct. The struct reaches the caller only after its range check, so a returned
 * ticker has usable numbers.
 */
#include "binance_client/ticker.h"

#include <cmath>

namespace binance_client {

Result<Unit, Error> validate_ticker(const Ticker24h& t) {
  // NaN has to be refused here, because the later high-below-low comparison is false for NaN and
  // would let it through.
  auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  auto non_negative = [](double v) { return std::isfinite(v) && v >= 0.0; };
  if (!positive(t.last_price) || !positive(t.previous_close) || !positive(t.open_price) || !positive(t.high_price) ||
      !positive(t.low_price) || !non_negative(t.volume) || !non_negative(t.quote_volume) ||
      t.high_price < t.low_price) {
    return make_err(Error("Binance returned an invalid 24h ticker"));
  }
  return Unit{};
}

Result<Ticker24h, Error> read_ticker(Market market, const corvane_zozi_lib::json::Value& answer) {
  Ticker24h ticker;
  const char* previous_key = market == Market::spot ? "prevClosePrice" : "openPrice";
  // On USD-M openPrice appears twice in this table and fills both previous_close and open_price.
  // The first key that cannot be read ends the loop with its error.
  const std::pair<const char*, double*> fields[] = {
      {"lastPrice", &ticker.last_price},    {previous_key, &ticker.previous_close}, {"openPrice", &ticker.open_price},
      {"highPrice", &ticker.high_price},    {"lowPrice", &ticker.low_price},        {"volume", &ticker.volume},
      {"quoteVolume", &ticker.quote_volume}};
  for (const auto& [key, target] : fields) {
    auto value = ticker_number(answer, key);
    if (!value) return make_err(std::move(value).error());
    *target = *value;
  }
  if (auto valid = validate_ticker(ticker); !valid) return make_err(std::move(valid).error());
  return ticker;
}

Result<Ticker24h, Error> fetch_ticker_24h(const BinanceHttpClient& client, std::string_view symbol) {
  auto code = validate_symbol(symbol);
  if (!code) return make_err(std::move(code).error());
  const bool spot = client.market() == Market::spot;
  QueryPairs query = {{"symbol", *code}};
  if (spot) query.emplace_back("type", "FULL");
  auto answer = client.get_json(spot ? "/api/v3/ticker/24hr" : "/fapi/v1/ticker/24hr", query, kTickerLimit);
  if (!answer) return make_err(std::move(answer).error());
  return read_ticker(client.market(), answer.value());
}

}  // namespace binance_client
