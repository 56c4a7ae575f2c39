// market_providers/binance: the REST side of the "binance_spot" and
// "binance_usdm" providers - catalogs, 24-hour quotes and kline history over
// a market's BinanceHttpClient, with library errors turned into AppError
// codes at this boundary. Blocking; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "binance_client/error.h"
#include "binance_client/rest_client.h"
#include "contracts/app_error.h"
#include "market_adapter/provider.h"

namespace corvane_zozi_lib::market_providers::binance {

using contracts::AppError;

// Everything that differs between the two markets.
struct MarketTexts {
  binance_client::Market market;
  std::string_view provider_id;           // "binance_spot"
  std::string_view venue;                 // "BINANCE"
  std::string_view source;                // "corvane-binance-spot"
  std::string_view display_name;          // "数字货币现货"
  std::string_view route_mismatch;        // catalog request for another market
  std::string_view instrument_name_tail;  // "" or " Perpetual"
};

const MarketTexts& spot_texts();
const MarketTexts& usdm_texts();

// The AppError of a library error: 429/418 rate limited, 400 with "Invalid
// symbol" invalid_symbol, "returned an invalid"/"must be" invalid market
// data, anything else source unavailable; the message is the error's text.
AppError classify_http_error(const binance_client::Error& error);

// The market client or its kept construction failure.
using ClientSource = std::function<const Result<binance_client::BinanceHttpClient, std::string>&()>;

Result<std::vector<contracts::Instrument>, AppError> fetch_catalog(const MarketTexts& texts, const ClientSource& client,
                                                                   const market_adapter::CatalogRequest& request);

Result<contracts::QuoteSnapshot, AppError> fetch_quote(const binance_client::BinanceHttpClient& client,
                                                       std::string_view code, std::string_view display_name);

Result<contracts::QuoteResponse, AppError> quote(const MarketTexts& texts, const ClientSource& client,
                                                 const market_adapter::QuoteRequest& request);

// `cancel` is the market-query check of the calling thread.
Result<contracts::HistoryResponse, AppError> fetch_history(const MarketTexts& texts, const ClientSource& client,
                                                           const market_adapter::HistoryRequest& request,
                                                           const binance_client::CancelCheck& cancel);

}  // namespace corvane_zozi_lib::market_providers::binance
