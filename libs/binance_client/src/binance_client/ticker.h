// binance_client: the 24-hour rolling ticker of one symbol (Spot with
// type=FULL and prevClosePrice; USD-M, whose previous close is its open).
// Blocking; safe from any thread.
#pragma once

#include <string_view>

#include "binance_client/rest_client.h"

namespace binance_client {

struct Ticker24h {
  double last_price = 0.0;
  double previous_close = 0.0;
  double open_price = 0.0;
  double high_price = 0.0;
  double low_price = 0.0;
  double volume = 0.0;
  double quote_volume = 0.0;
};

// Prices finite and above 0, volumes finite and not negative, high not
// below low; otherwise "Binance returned an invalid 24h ticker".
Result<Unit, Error> validate_ticker(const Ticker24h& ticker);

// The ticker read from an answer of the market's ticker endpoint.
Result<Ticker24h, Error> read_ticker(Market market, const corvane_zozi_lib::json::Value& answer);

Result<Ticker24h, Error> fetch_ticker_24h(const BinanceHttpClient& client, std::string_view symbol);

}  // namespace binance_client
