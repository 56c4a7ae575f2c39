/*
 * Resolves a symbol to the market number and code used in requests, and checks that a quote record
 * carries the same pair.
 */
#include "market_data/tdx/security.h"

#include "contracts/symbol.h"

namespace corvane_zozi_lib::market_data::tdx {

std::optional<std::uint8_t> market_for_venue(std::string_view venue) {
  if (venue == "SZ") return corvane_tdx::kMarketShenzhen;
  if (venue == "SH") return corvane_tdx::kMarketShanghai;
  if (venue == "BJ") return corvane_tdx::kMarketBeijing;
  return std::nullopt;
}

Result<TdxSecurity, contracts::AppError> parse_security(std::string_view symbol) {
  const auto parts = contracts::split_symbol(symbol);
  // A symbol that does not split and an unknown venue both leave market empty, so one check covers
  // both, and past it parts holds a value. The venue is judged before the code, so a symbol wrong
  // in both reports the exchange.
  const auto market = parts ? market_for_venue(parts->venue) : std::nullopt;
  if (!market) return make_err(contracts::AppError::make("invalid_symbol", kUnsupportedExchange));
  auto code = corvane_tdx::SecurityCode::parse(parts->code);
  if (!code) return make_err(contracts::AppError::with_message("invalid_symbol", code.error().fmt()));
  return TdxSecurity{std::string(parts->venue), std::string(parts->code), *market, *code};
}

std::optional<std::string> identity_mismatch(const corvane_tdx::TdxQuote& record, std::uint8_t market,
                                             const corvane_tdx::SecurityCode& code) {
  // The code alone is not enough: 000001 exists in both Shenzhen and Shanghai.
  if (record.market == market && record.code == code) return std::nullopt;
  return "quote response identity mismatch: expected market=" + std::to_string(market) + " code=" + code.text() +
         ", got market=" + std::to_string(record.market) + " code=" + record.code.text();
}

}  // namespace corvane_zozi_lib::market_data::tdx
