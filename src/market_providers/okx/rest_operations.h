// market_providers/okx: the REST operations of the "okx_spot" and "okx_swap"
// providers - the instrument catalog, the 24-hour ticker quote, paged candle
// history and the contract specification of a perpetual swap. Blocking; each
// call is independent and safe from any thread. Every failure is an AppError
// and ends the whole operation (nothing partial is returned).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "contracts/market_replies.h"
#include "market_adapter/provider.h"
#include "market_providers/okx/okx_rest.h"

namespace corvane_zozi_lib::market_providers::okx {

// Where one provider's REST requests go: the base (kOkxRestBase, or a fake's
// "http://127.0.0.1:PORT") and the client that carries them, or the kept
// failure of building it.
struct RestEndpoint {
  std::string base;
  std::function<const Result<net::HttpClient, AppError>&()> client;
};

// The calling thread's market-query check: an error code ("cancelled",
// "timeout") once the query should stop; never an error outside a query.
using QueryCheck = std::function<Result<Unit, std::string>()>;

// Catalog. The request must name this market's provider and venue exactly.
// Rows not "live", of another type or with unusual currency texts are
// dropped; a malformed live row fails the catalog. Sorted by symbol, first
// of equal symbols kept.
Result<std::vector<contracts::Instrument>, AppError> list_catalog(OkxMarket market, const RestEndpoint& rest,
                                                                  const market_adapter::CatalogRequest& request);
// One row: an instrument, nothing (skipped) or an error.
Result<std::optional<contracts::Instrument>, AppError> parse_instrument(OkxMarket market, const json::Value& row);
// Not empty and only ASCII letters and digits.
bool is_currency_code(std::string_view text);

// The ticker of the symbol's instrument as a snapshot without book levels.
// The reply's instId and instType must match byte for byte.
Result<contracts::QuoteSnapshot, AppError> fetch_quote(OkxMarket market, const RestEndpoint& rest,
                                                       std::string_view symbol);
Result<contracts::QuoteResponse, AppError> quote_with_source(OkxMarket market, const RestEndpoint& rest,
                                                             const market_adapter::QuoteRequest& request);

// The OKX bar text of a resolution ("1m" ... "1Mutc").
std::string_view bar_code(contracts::Resolution resolution);
// One candle row [ts, o, h, l, c, vol, volCcy, volCcyQuote, confirm] as a bar
// whose time is the end of its period (Unix seconds).
Result<contracts::Bar, AppError> parse_candle_row(OkxMarket market, contracts::Resolution resolution,
                                                  const json::Value& row);
// The open time (ms) of a candle row.
Result<std::int64_t, AppError> validate_candle(const json::Value& row);

// Pauses between history pages.
inline constexpr auto kHistoryPagePause = std::chrono::milliseconds(110);
inline constexpr std::uint64_t kHistoryPageRows = 300;

// Pages backwards through history-candles until count (clamped to 2..12000)
// bars are collected or the history ends (an empty or short page). A later
// page whose oldest row is not older than the page before fails, so every
// page moves back in time. `pause` runs before every page after the first
// (a 110 ms sleep in the providers).
Result<contracts::HistoryResponse, AppError> fetch_history(OkxMarket market, const RestEndpoint& rest,
                                                           const market_adapter::HistoryRequest& request,
                                                           const QueryCheck& check, const std::function<void()>& pause);

// The specification of one perpetual swap: contract value and multiplier,
// the value's currency and the family's base and quote.
struct ContractSpec {
  double ct_val = 0.0;
  double ct_mult = 0.0;
  std::string ct_val_ccy;
  std::string base;
  std::string quote;
};

Result<ContractSpec, AppError> fetch_contract_spec(const RestEndpoint& rest, std::string_view inst_id);

}  // namespace corvane_zozi_lib::market_providers::okx
