/*
 * Turns one market's REST answers into contract types: an instrument list, a quote, or bars with
 * an optional quote. An operation given a ClientSource asks it for the kept client, stops with the
 * construction error if there is none, then calls binance_client and passes any failure through
 * classify_http_error. The MarketTexts argument supplies the ids and wording, so the same code
 * serves both markets. fetch_quote is shared: its failure fails quote, but costs fetch_history
 * only the quote part.
 */
#include "market_providers/binance/rest_operations.h"

#include <chrono>
#include <limits>

#include "binance_client/catalog.h"
#include "binance_client/klines.h"
#include "binance_client/ticker.h"
#include "contracts/symbol.h"
#include "diagnostics/diagnostics.h"

namespace corvane_zozi_lib::market_providers::binance {
namespace {

// Used both when the client could not be built and as the fallback for library errors that match
// no other rule.
constexpr std::string_view kUnavailable = "market_data_source_unavailable";
constexpr std::string_view kInvalidMarketData = "invalid_market_data";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string one_decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// Cuts at the first colon, so "BINANCE:BTCUSDT" gives "BTCUSDT"; a symbol without a colon is used
// whole.
std::string code_of(std::string_view symbol) {
  auto colon = symbol.find(':');
  return std::string(colon == std::string_view::npos ? symbol : symbol.substr(colon + 1));
}

}  // namespace

// The values follow the field order of MarketTexts. The views point at string literals and the
// object is a function-local static, so the returned reference and its views stay valid for later
// calls.
const MarketTexts& spot_texts() {
  static const MarketTexts texts{binance_client::Market::spot,
                                 "binance_spot",
                                 "BINANCE",
                                 "corvane-binance-spot",
                                 "数字货币现货",
                                 "目录市场与现货 provider 不匹配",
                                 ""};
  return texts;
}

const MarketTexts& usdm_texts() {
  static const MarketTexts texts{
      binance_client::Market::usd_margined, "binance_usdm", "BINANCE_USDM", "corvane-binance-usdm", "U 本位永续合约",
      "目录市场与 USD-M provider 不匹配",   " Perpetual"};
  return texts;
}

// Works on the wording of the error text, so a change to the library's messages changes the codes
// given here. The first match wins: a text with both "HTTP 429" and "must be" is rate limited. An
// HTTP 400 without "Invalid symbol" goes on to the wording test and, failing that, stays
// unavailable.
AppError classify_http_error(const binance_client::Error& error) {
  const std::string& text = error.text();
  std::string_view code = kUnavailable;
  if (contains(text, "HTTP 429") || contains(text, "HTTP 418")) {
    code = "market_data_rate_limited";
  } else if (contains(text, "HTTP 400") && contains(text, "Invalid symbol")) {
    code = "invalid_symbol";
  } else if (contains(text, "returned an invalid") || contains(text, "must be")) {
    code = kInvalidMarketData;
  }
  return AppError::with_message(code, text);
}

Result<std::vector<contracts::Instrument>, AppError> fetch_catalog(const MarketTexts& texts, const ClientSource& client,
                                                                   const market_adapter::CatalogRequest& request) {
  // Both ids must match, and the test comes before client() so that a misrouted request makes no
  // network call.
  if (request.provider_id != texts.provider_id || request.venue != texts.venue) {
    return make_err(AppError::make("catalog_route_not_found", texts.route_mismatch));
  }
  const auto start = std::chrono::steady_clock::now();
  const auto& kept = client();
  if (!kept) return make_err(AppError::with_message(kUnavailable, kept.error()));
  auto symbols = texts.market == binance_client::Market::spot ? binance_client::fetch_spot_symbols(*kept)
                                                              : binance_client::fetch_usd_margined_symbols(*kept);
  if (!symbols) return make_err(classify_http_error(symbols.error()));
  // Logged only after a successful fetch; the latency counts from before the client was asked for,
  // so it includes that step too.
  diagnostics::Line("market.catalog.binance")
      .text("provider", texts.provider_id)
      .text("venue", texts.venue)
      .u64("symbols", symbols->size())
      .text("latency_ms", one_decimal(ms_since(start)))
      .emit();
  std::vector<contracts::Instrument> out;
  out.reserve(symbols->size());
  for (auto& info : *symbols) {
    contracts::Instrument instrument;
    instrument.provider_id = std::string(texts.provider_id);
    instrument.symbol = std::string(texts.venue) + ":" + info.symbol;
    // The name must be built before the two assets are moved out below, or it would read
    // moved-from strings. USD-M gives for example "BTC / USDT Perpetual".
    instrument.name = info.base_asset + " / " + info.quote_asset + std::string(texts.instrument_name_tail);
    instrument.kind = contracts::SymbolKind::crypto;
    instrument.base_asset = std::move(info.base_asset);
    instrument.quote_asset = std::move(info.quote_asset);
    out.push_back(std::move(instrument));
  }
  return out;
}

// Expects the bare code without the venue prefix; display_name serves only the error message.
Result<contracts::QuoteSnapshot, AppError> fetch_quote(const binance_client::BinanceHttpClient& client,
                                                       std::string_view code, std::string_view display_name) {
  auto ticker = binance_client::fetch_ticker_24h(client, code);
  if (!ticker) return make_err(classify_http_error(ticker.error()));
  contracts::QuoteSnapshot snapshot;
  snapshot.last = ticker->last_price;
  snapshot.previous_close = ticker->previous_close;
  snapshot.open = ticker->open_price;
  snapshot.high = ticker->high_price;
  snapshot.low = ticker->low_price;
  snapshot.volume = ticker->volume;
  snapshot.amount = ticker->quote_volume;
  // Stamped with the local time of receipt, not with a time from the ticker.
  snapshot.received_at = contracts::unix_seconds_now();
  // Checked here so that neither quote nor fetch_history can hand on figures that break the
  // snapshot's own rules.
  if (!snapshot.is_valid()) {
    return make_err(AppError::with_message(kInvalidMarketData, std::string(display_name) + "返回的 24 小时行情不合法"));
  }
  return snapshot;
}

Result<contracts::QuoteResponse, AppError> quote(const MarketTexts& texts, const ClientSource& client,
                                                 const market_adapter::QuoteRequest& request) {
  // Only the bare code goes to the market; the reply repeats the symbol as the caller wrote it.
  const std::string code = code_of(request.symbol);
  const auto& kept = client();
  if (!kept) return make_err(AppError::with_message(kUnavailable, kept.error()));
  auto snapshot = fetch_quote(*kept, code, texts.display_name);
  if (!snapshot) return make_err(std::move(snapshot).error());
  return contracts::QuoteResponse{std::string(texts.provider_id), request.symbol, std::string(texts.source),
                                  std::move(snapshot).value()};
}

Result<contracts::HistoryResponse, AppError> fetch_history(const MarketTexts& texts, const ClientSource& client,
                                                           const market_adapter::HistoryRequest& request,
                                                           const binance_client::CancelCheck& cancel) {
  const auto& kept = client();
  if (!kept) return make_err(AppError::with_message(kUnavailable, kept.error()));
  // Tested after the client, so a client that could not be built is reported first, even for an
  // unsupported adjustment.
  if (request.adjustment != contracts::Adjustment::none) {
    return make_err(AppError::with_message("unsupported_adjustment", std::string(texts.display_name) + "不支持前复权"));
  }
  const std::string code = code_of(request.symbol);
  const auto start = std::chrono::steady_clock::now();
  // Converts by number, not by name: the values of contracts::Resolution and KlineInterval must
  // stay aligned, so a new entry has to go at the same place in both.
  const auto interval = static_cast<binance_client::KlineInterval>(static_cast<std::uint8_t>(request.resolution));
  auto klines = binance_client::fetch_klines(*kept, code, interval, request.count, cancel);
  if (!klines) return make_err(classify_http_error(klines.error()));

  contracts::HistoryResponse response;
  response.symbol = request.symbol;
  response.series_kind = contracts::MarketSeriesKind::ohlcv;
  response.bars.reserve(klines->size());
  for (const auto& k : *klines) {
    // Adding 1 to the largest int64 would be signed overflow, which is undefined. One such kline
    // rejects the whole history rather than leaving a gap.
    if (k.close_time == std::numeric_limits<std::int64_t>::max()) {
      return make_err(AppError::make(kInvalidMarketData, "币安 K 线时间溢出"));
    }
    // Bars are stamped with their end in seconds, while close_time is the last millisecond inside
    // the bar: 1700000099999 + 1 = 1700000100000, divided by 1000 is 1700000100. Without the + 1
    // the division would round down to 1700000099.
    response.bars.push_back(
        contracts::Bar{(k.close_time + 1) / 1000, k.open, k.high, k.low, k.close, k.volume, k.quote_volume});
  }
  // Runs after the bars are complete, and its failure is only logged, so the caller still gets
  // them. The cancel check is not passed to this second request.
  if (request.include_quote) {
    auto snapshot = fetch_quote(*kept, code, texts.display_name);
    if (snapshot) {
      response.quote = std::move(snapshot).value();
    } else {
      diagnostics::Line("market.history.quote_degraded")
          .text("provider", request.provider_id)
          .text("symbol", request.symbol)
          .text("code", snapshot.error().code)
          .text("message", snapshot.error().message)
          .emit();
    }
  }
  response.diagnostics.source = std::string(texts.source);
  response.diagnostics.host = kept->host();
  // Covers the klines and, when asked for, the quote request as well; the clock started after the
  // client was obtained.
  response.diagnostics.latency_ms = ms_since(start);
  return response;
}

}  // namespace corvane_zozi_lib::market_providers::binance
