/*
 * Turns Binance exchange-info answers into a sorted list of distinct symbols with their base and
 * quote assets. Each fetch function checks that the client belongs to its market, requests the
 * JSON and hands it to read_exchange_info, which picks the entry parser for that market. The
 * parsers first drop entries that are not open for trading, then parse_kept reads the codes. Two
 * outcomes stay apart all the way: an empty optional skips one entry, while an error fails the
 * whole list.
 */
#include "binance_client/catalog.h"

#include <algorithm>

namespace binance_client {
namespace {

namespace json = corvane_zozi_lib::json;

// A missing key or a value of another type counts as no match, so such an entry is skipped, not
// reported.
bool member_is_string(const json::Value& entry, std::string_view key, std::string_view wanted) {
  const json::Value* value = entry.find(key);
  return value != nullptr && value->is_string() && value->as_string() == wanted;
}

// An absent or non-string field is an error, since the answer then lacks its expected shape. The
// market name serves only the error text.
Result<std::optional<SymbolInfo>, Error> parse_kept(const json::Value& entry, std::string_view market) {
  const json::Value* symbol = entry.find("symbol");
  if (symbol == nullptr || !symbol->is_string()) {
    return make_err(Error("Binance " + std::string(market) + " symbol is missing symbol"));
  }
  const json::Value* base = entry.find("baseAsset");
  if (base == nullptr || !base->is_string()) {
    return make_err(Error("Binance " + std::string(market) + " symbol is missing base asset"));
  }
  const json::Value* quote = entry.find("quoteAsset");
  if (quote == nullptr || !quote->is_string()) {
    return make_err(Error("Binance " + std::string(market) + " symbol is missing quote asset"));
  }
  auto code = validate_symbol(symbol->as_string());
  auto base_code = validate_asset_code(base->as_string());
  auto quote_code = validate_asset_code(quote->as_string());
  // Codes that are present but fail validation drop just this symbol, so one unusual listing does
  // not cost the rest.
  if (!code || !base_code || !quote_code) return std::optional<SymbolInfo>();
  return std::optional<SymbolInfo>(
      SymbolInfo{std::move(code).value(), std::move(base_code).value(), std::move(quote_code).value()});
}

}  // namespace

// Trims ASCII whitespace, turns letters to upper case and accepts 1 to 24 letters or digits: "
// usdt " becomes "USDT", while "BTC-X" is refused.
Result<std::string, Error> validate_asset_code(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string code(text);
  // The length is judged after trimming; the loop can only turn ok to false.
  bool ok = !code.empty() && code.size() <= 24;
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  }
  if (!ok) return make_err(Error("invalid Binance asset code"));
  return code;
}

Result<std::optional<SymbolInfo>, Error> parse_spot_symbol(const json::Value& entry) {
  const json::Value* allowed = entry.find("isSpotTradingAllowed");
  if (!member_is_string(entry, "status", "TRADING") || allowed == nullptr || !allowed->is_bool() ||
      !allowed->as_bool()) {
    return std::optional<SymbolInfo>();
  }
  return parse_kept(entry, "Spot");
}

Result<std::optional<SymbolInfo>, Error> parse_usd_margined_symbol(const json::Value& entry) {
  if (!member_is_string(entry, "status", "TRADING") || !member_is_string(entry, "contractType", "PERPETUAL")) {
    return std::optional<SymbolInfo>();
  }
  return parse_kept(entry, "USD-M");
}

Result<std::vector<SymbolInfo>, Error> read_exchange_info(Market market, const json::Value& answer) {
  const bool spot = market == Market::spot;
  const json::Value* symbols = answer.find("symbols");
  if (symbols == nullptr || !symbols->is_array()) {
    return make_err(
        Error(spot ? "Binance exchange info is missing symbols" : "Binance USD-M exchange info is missing symbols"));
  }
  std::vector<SymbolInfo> out;
  out.reserve(symbols->as_array().size());
  for (const json::Value& entry : symbols->as_array()) {
    auto parsed = spot ? parse_spot_symbol(entry) : parse_usd_margined_symbol(entry);
    // One malformed entry discards everything read so far.
    if (!parsed) return make_err(std::move(parsed).error());
    if (parsed->has_value()) out.push_back(std::move(**parsed));
  }
  // unique removes only neighbours, so sorting must come first. The stable sort keeps answer order
  // among equal symbols, so the first one listed survives.
  std::stable_sort(out.begin(), out.end(),
                   [](const SymbolInfo& a, const SymbolInfo& b) { return a.symbol < b.symbol; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const SymbolInfo& a, const SymbolInfo& b) { return a.symbol == b.symbol; }),
            out.end());
  // An empty result is an error, so a successful call has at least one symbol.
  if (out.empty()) {
    return make_err(
        Error(spot ? "Binance returned no active Spot symbols" : "Binance returned no active USD-M perpetual symbols"));
  }
  return out;
}

Result<std::vector<SymbolInfo>, Error> fetch_spot_symbols(const BinanceHttpClient& client) {
  if (client.market() != Market::spot) return make_err(Error("client is not configured for Binance Spot"));
  // The query asks for trading Spot symbols only, yet parse_spot_symbol checks each entry again.
  auto answer = client.get_json("/api/v3/exchangeInfo",
                                {{"permissions", "SPOT"}, {"symbolStatus", "TRADING"}, {"showPermissionSets", "false"}},
                                kExchangeInfoLimit);
  if (!answer) return make_err(std::move(answer).error());
  return read_exchange_info(Market::spot, answer.value());
}

Result<std::vector<SymbolInfo>, Error> fetch_usd_margined_symbols(const BinanceHttpClient& client) {
  if (client.market() != Market::usd_margined) {
    return make_err(Error("client is not configured for Binance USD-M Futures"));
  }
  // No filter is sent here, so parse_usd_margined_symbol alone removes contracts that are not
  // perpetual or not trading.
  auto answer = client.get_json("/fapi/v1/exchangeInfo", {}, kExchangeInfoLimit);
  if (!answer) return make_err(std::move(answer).error());
  return read_exchange_info(Market::usd_margined, answer.value());
}

}  // namespace binance_client
