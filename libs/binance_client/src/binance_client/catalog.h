// binance_client: the tradable symbols of a market from its exchange
// information (Spot: trading and spot trading allowed; USD-M: trading
// perpetual contracts), sorted by symbol in byte order without repeats.
// Blocking; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binance_client/rest_client.h"

namespace binance_client {

struct SymbolInfo {
  std::string symbol;  // trimmed, ASCII upper case
  std::string base_asset;
  std::string quote_asset;

  bool operator==(const SymbolInfo&) const = default;
};

// Trimmed, ASCII upper-cased, 1..24 ASCII letters and digits; otherwise
// "invalid Binance asset code".
Result<std::string, Error> validate_asset_code(std::string_view text);

// One exchange-information entry: the symbol, nothing when the entry is not
// kept (keep rule or a symbol/asset that fails its check), or an Error when
// a kept entry lacks a text member.
Result<std::optional<SymbolInfo>, Error> parse_spot_symbol(const corvane_zozi_lib::json::Value& entry);
Result<std::optional<SymbolInfo>, Error> parse_usd_margined_symbol(const corvane_zozi_lib::json::Value& entry);

Result<std::vector<SymbolInfo>, Error> fetch_spot_symbols(const BinanceHttpClient& client);
Result<std::vector<SymbolInfo>, Error> fetch_usd_margined_symbols(const BinanceHttpClient& client);

// The symbols of an already parsed exchange-information answer (the fetch
// without the request).
Result<std::vector<SymbolInfo>, Error> read_exchange_info(Market market, const corvane_zozi_lib::json::Value& answer);

}  // namespace binance_client
