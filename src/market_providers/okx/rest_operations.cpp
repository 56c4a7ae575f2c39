/*
 * Carries out the catalog, quote, history and contract queries against OKX and converts the rows
 * into the common contract types. Each query obtains its client and rows through get, which stops
 * at the first transport or envelope error. The row parsers are strict, so one malformed row they
 * read fails the whole call, while instruments of no interest are skipped. History walks backwards
 * page by page and gathers bars in a map ordered by time, then may add a quote whose failure is
 * tolerated. No state is kept between calls.
 */
#include "market_providers/okx/rest_operations.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>

#include "contracts/symbol.h"
#include "diagnostics/diagnostics.h"
#include "net/url.h"

namespace corvane_zozi_lib::market_providers::okx {
namespace {

using contracts::Resolution;

constexpr std::string_view kInvalidMarketData = "invalid_market_data";
constexpr std::string_view kInstrumentsPath = "/api/v5/public/instruments";
constexpr std::string_view kTickerPath = "/api/v5/market/ticker";
constexpr std::string_view kCandlesPath = "/api/v5/market/history-candles";

// The calendar that month candles are dated on: years 1 to 9999.
constexpr std::int64_t kFirstCalendarSecond = -62'135'596'800;  // 0001-01-01 00:00 UTC
constexpr std::int64_t kLastCalendarSecond = 253'402'300'799;   // 9999-12-31 23:59:59 UTC

struct BarSpec {
  std::string_view code;
  std::int64_t span_seconds;  // 0: to the next calendar month
};

// Indexed by the numeric value of Resolution in bar_code and parse_candle_row, so the rows must
// stay in the order of that enum, from m1 to mo1.
constexpr std::array<BarSpec, 10> kBarSpecs = {{{"1m", 60},
                                                {"5m", 300},
                                                {"15m", 900},
                                                {"30m", 1'800},
                                                {"1H", 3'600},
                                                {"2H", 7'200},
                                                {"4H", 14'400},
                                                {"1Dutc", 86'400},
                                                {"1Wutc", 604'800},
                                                {"1Mutc", 0}}};

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string one_decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Asks for the client on every call. If it could not be built, the error is returned before a
// pacer slot is used up.
Result<Rows, AppError> get(const RestEndpoint& rest, std::string_view path, const Query& query) {
  const auto& client = rest.client();
  if (!client) return make_err(client.error());
  return http_get_json(*client, rest.base, path, query);
}

// Unix seconds of the first day of the month after the one holding `ts_ms`.
Result<std::int64_t, AppError> next_month_start(std::int64_t ts_ms) {
  using namespace std::chrono;
  // Rounds down rather than towards zero. For -1 ms plain division gives 0, which falls in January
  // 1970, while the instant belongs to December 1969; the correction gives -1.
  const std::int64_t seconds = ts_ms / 1000 - (ts_ms % 1000 < 0 ? 1 : 0);
  // Checked before the conversion to a date, because chrono years cover a limited range.
  if (seconds < kFirstCalendarSecond || seconds > kLastCalendarSecond) {
    return make_err(AppError::make(kInvalidMarketData, "OKX 月线时间越界"));
  }
  const auto day = floor<days>(sys_seconds(std::chrono::seconds(seconds)));
  const year_month_day date(day);
  // Adding a month to a year_month carries into the year, so 2024-12 becomes 2025-01, and no day
  // of the month can be invalid.
  const year_month next = year_month(date.year(), date.month()) + months(1);
  // Reached for December 9999, whose start is in range but whose end is not.
  if (static_cast<int>(next.year()) > 9999) {
    return make_err(AppError::make(kInvalidMarketData, "OKX 月线结束时间无效"));
  }
  // For 1706745600000 (2024-02-01) the result is 1709251200 (2024-03-01), 29 days later, so leap
  // years come out right.
  return static_cast<std::int64_t>(sys_seconds(sys_days(next / 1)).time_since_epoch().count());
}

// A base that does not parse is returned as it stands; the result goes into the diagnostics, not
// into a request.
std::string host_of(std::string_view base) {
  auto url = net::parse_url(base);
  return url ? url->host_header() : std::string(base);
}

}  // namespace

// The explicit test for empty is needed because all_of accepts an empty range.
bool is_currency_code(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_alnum);
}

// Has three outcomes: an instrument, an empty optional for a row the catalog should skip, and an
// error for a row that breaks the expected format. list_catalog drops the second and fails on the
// third.
Result<std::optional<contracts::Instrument>, AppError> parse_instrument(OkxMarket market, const json::Value& row) {
  const MarketTexts& texts = texts_of(market);
  auto inst_type = required_text(row, "instType");
  if (!inst_type) return make_err(std::move(inst_type).error());
  // Tested first, so a row of another type is skipped even if the fields needed below are absent
  // from it.
  if (*inst_type != texts.inst_type) return std::optional<contracts::Instrument>();
  auto inst_id = required_text(row, "instId");
  if (!inst_id) return make_err(std::move(inst_id).error());

  std::string base;
  std::string quote;
  if (market == OkxMarket::spot) {
    auto base_ccy = required_text(row, "baseCcy");
    if (!base_ccy) return make_err(std::move(base_ccy).error());
    auto quote_ccy = required_text(row, "quoteCcy");
    if (!quote_ccy) return make_err(std::move(quote_ccy).error());
    base = std::move(base_ccy).value();
    quote = std::move(quote_ccy).value();
  } else {
    auto family = required_text(row, "instFamily");
    if (!family) return make_err(std::move(family).error());
    // Splits at the first dash: "BTC-USDT" gives BTC and USDT. A further dash stays in the quote
    // part and makes the letter and digit test below skip the row.
    const auto dash = family->find('-');
    if (dash == std::string::npos) return make_err(AppError::make(kInvalidMarketData, "OKX SWAP 缺少产品族"));
    base = family->substr(0, dash);
    quote = family->substr(dash + 1);
    // A family such as "-USDT" must be caught here, since all_of below would let an empty base
    // through. A spot base cannot be empty, because required_text refuses it.
    if (base.empty()) return std::optional<contracts::Instrument>();
  }
  if (!std::all_of(base.begin(), base.end(), is_alnum) || !is_currency_code(quote)) {
    return std::optional<contracts::Instrument>();
  }
  // A refused symbol is an error and not a skip, so it fails the whole catalog.
  auto symbol = contracts::validate_symbol(texts.venue, *inst_id);
  if (!symbol) return make_err(std::move(symbol).error());

  contracts::Instrument instrument;
  instrument.provider_id = std::string(texts.provider_id);
  instrument.symbol = std::move(symbol).value();
  // Has to come before the two moves below, which empty base and quote. A swap reads "BTC / USDT
  // Perpetual".
  instrument.name = base + " / " + quote + (market == OkxMarket::swap ? " Perpetual" : "");
  instrument.kind = contracts::SymbolKind::crypto;
  instrument.base_asset = std::move(base);
  instrument.quote_asset = std::move(quote);
  return std::optional<contracts::Instrument>(std::move(instrument));
}

Result<std::vector<contracts::Instrument>, AppError> list_catalog(OkxMarket market, const RestEndpoint& rest,
                                                                  const market_adapter::CatalogRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  const MarketTexts& texts = texts_of(market);
  // Refuses a misrouted request before any network traffic, so one market's instruments are not
  // listed under the other's name.
  if (request.provider_id != texts.provider_id || request.venue != texts.venue) {
    return make_err(AppError::make("catalog_route_not_found", "OKX 目录身份与市场不匹配"));
  }
  auto rows = get(rest, kInstrumentsPath, {{"instType", std::string(texts.inst_type)}});
  if (!rows) return make_err(std::move(rows).error());

  std::vector<contracts::Instrument> instruments;
  for (const auto& row : *rows) {
    // Rows that are not live are dropped before parsing, so missing fields in them cannot fail the
    // catalog. A missing or non-string state is handled as not live.
    const json::Value* state = row.is_object() ? row.find("state") : nullptr;
    if (!state || !state->is_string() || state->as_string() != "live") continue;
    auto instrument = parse_instrument(market, row);
    if (!instrument) return make_err(std::move(instrument).error());
    if (*instrument) instruments.push_back(std::move(**instrument));
  }
  // unique removes neighbours only, so equal symbols must first be brought together. The stable
  // sort keeps the venue's order among them, which means the first row received is the one that
  // survives.
  std::stable_sort(instruments.begin(), instruments.end(),
                   [](const auto& a, const auto& b) { return a.symbol < b.symbol; });
  instruments.erase(std::unique(instruments.begin(), instruments.end(),
                                [](const auto& a, const auto& b) { return a.symbol == b.symbol; }),
                    instruments.end());
  // An empty result is an error, so a caller cannot mistake it for a venue that lists nothing.
  if (instruments.empty()) return make_err(AppError::make(kInvalidMarketData, "OKX 没有返回可用的交易品种"));

  diagnostics::Line("market.catalog.okx")
      .text("provider", texts.provider_id)
      .text("venue", texts.venue)
      .u64("symbols", instruments.size())
      .text("latency_ms", one_decimal(ms_since(start)))
      .emit();
  return instruments;
}

// Reads the first ticker row, confirms that it belongs to the requested instrument, and converts
// its fields in a fixed order.
Result<contracts::QuoteSnapshot, AppError> fetch_quote(OkxMarket market, const RestEndpoint& rest,
                                                       std::string_view symbol) {
  const MarketTexts& texts = texts_of(market);
  const std::string inst_id = inst_id_of(symbol);
  auto rows = get(rest, kTickerPath, {{"instId", inst_id}});
  if (!rows) return make_err(std::move(rows).error());
  if (rows->empty()) return make_err(AppError::make(kInvalidMarketData, "OKX ticker 为空"));
  const json::Value& row = rows->front();

  const auto other_instrument = [] {
    return AppError::make("provider_contract_violation", "OKX ticker 返回了其他品种");
  };
  auto row_id = required_text(row, "instId");
  if (!row_id) return make_err(std::move(row_id).error());
  // A well-formed row for another instrument would put a wrong price on the symbol, so it gets its
  // own error code, distinct from malformed data.
  if (*row_id != inst_id) return make_err(other_instrument());
  auto row_type = required_text(row, "instType");
  if (!row_type) return make_err(std::move(row_type).error());
  if (*row_type != texts.inst_type) return make_err(other_instrument());

  const bool spot = market == OkxMarket::spot;
  // The positions match the snapshot assignments below and must change with them. The previous
  // close comes from "sodUtc0" and the open from "open24h". A swap takes its volume from
  // "volCcy24h", where spot uses "vol24h".
  const std::array<std::string_view, 7> names = {
      "last", "sodUtc0", "open24h", "high24h", "low24h", spot ? "vol24h" : "volCcy24h", "volCcy24h"};
  std::array<double, 7> values{};
  // Spot reads all seven names. A swap stops after six and leaves the amount at zero, since its
  // "volCcy24h" has already served as the volume.
  for (std::size_t i = 0; i < (spot ? 7u : 6u); ++i) {
    auto value = required_decimal(row, names[i]);
    if (!value) return make_err(std::move(value).error());
    values[i] = *value;
  }
  contracts::QuoteSnapshot snapshot;
  snapshot.last = values[0];
  snapshot.previous_close = values[1];
  snapshot.open = values[2];
  snapshot.high = values[3];
  snapshot.low = values[4];
  snapshot.volume = values[5];
  snapshot.amount = spot ? values[6] : 0.0;
  // The local clock at receipt, not a time taken from the ticker; set before is_valid so that the
  // complete snapshot is judged.
  snapshot.received_at = contracts::unix_seconds_now();
  // The readers above check only that each text is a number, so the rules on the values themselves
  // are applied here.
  if (!snapshot.is_valid()) return make_err(AppError::make(kInvalidMarketData, "OKX ticker 不能满足统一报价合同"));
  return snapshot;
}

Result<contracts::QuoteResponse, AppError> quote_with_source(OkxMarket market, const RestEndpoint& rest,
                                                             const market_adapter::QuoteRequest& request) {
  auto snapshot = fetch_quote(market, rest, request.symbol);
  if (!snapshot) return make_err(std::move(snapshot).error());
  const MarketTexts& texts = texts_of(market);
  return contracts::QuoteResponse{std::string(texts.provider_id), request.symbol, std::string(texts.source),
                                  std::move(snapshot).value()};
}

// The resolution must be one of the ten in the table; the index is not checked.
std::string_view bar_code(Resolution resolution) { return kBarSpecs[static_cast<std::size_t>(resolution)].code; }

// Reads the timestamp alone, which lets fetch_history find the oldest row of a page before it
// converts any.
Result<std::int64_t, AppError> validate_candle(const json::Value& row) {
  if (!row.is_array() || row.as_array().empty()) {
    return make_err(AppError::make(kInvalidMarketData, "OKX candle 缺少时间"));
  }
  return candle_timestamp(row.as_array().front());
}

Result<contracts::Bar, AppError> parse_candle_row(OkxMarket market, Resolution resolution, const json::Value& row) {
  // The exact count makes the fixed cell positions below, up to 7, valid for indexing.
  if (!row.is_array() || row.as_array().size() != 9) {
    return make_err(AppError::make(kInvalidMarketData, "OKX candle 字段数不是 9"));
  }
  const json::Array& cells = row.as_array();
  auto ts = candle_timestamp(cells[0]);
  if (!ts) return make_err(std::move(ts).error());

  contracts::Bar bar;
  // Bars are stamped with the end of their period while OKX sends the start. A 1m candle at
  // 1700000040000 ms gets 1700000040 + 60 = 1700000100. A span of 0 selects the calendar path,
  // since months differ in length.
  const std::int64_t span = kBarSpecs[static_cast<std::size_t>(resolution)].span_seconds;
  if (span == 0) {
    auto end = next_month_start(*ts);
    if (!end) return make_err(std::move(end).error());
    bar.time = *end;
  } else {
    bar.time = *ts / 1000 + span;  // |ts / 1000| leaves room for the span
  }
  // Pairs each cell position with the name used in errors, in the order of the assignments below.
  // Volume is in cell 5 for spot and cell 6 for swap; the amount is in cell 7 for both.
  const std::array<std::pair<std::size_t, std::string_view>, 6> fields = {
      {{1, "open"},
       {2, "high"},
       {3, "low"},
       {4, "close"},
       {market == OkxMarket::spot ? 5u : 6u, "volume"},
       {7, "quote volume"}}};
  std::array<double, 6> values{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto value = element_decimal(cells[fields[i].first], fields[i].second);
    if (!value) return make_err(std::move(value).error());
    values[i] = *value;
  }
  bar.open = values[0];
  bar.high = values[1];
  bar.low = values[2];
  bar.close = values[3];
  bar.volume = values[4];
  bar.amount = values[5];
  return bar;
}

Result<contracts::HistoryResponse, AppError> fetch_history(OkxMarket market, const RestEndpoint& rest,
                                                           const market_adapter::HistoryRequest& request,
                                                           const QueryCheck& check,
                                                           const std::function<void()>& pause) {
  // Refused before any request, so adjusted data is not silently replaced by raw prices.
  if (request.adjustment != contracts::Adjustment::none) {
    return make_err(AppError::make("unsupported_adjustment", "OKX 数字货币不支持复权"));
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string inst_id = inst_id_of(request.symbol);
  // An out-of-range count is brought to the nearest limit instead of being refused, so the reply
  // may hold fewer or more bars than asked for.
  const std::size_t total = static_cast<std::size_t>(
      std::clamp(request.count, market_adapter::kMinHistoryCount, market_adapter::kMaxHistoryCount));
  // Keyed by the bar's end time, which removes duplicates across pages and yields the bars oldest
  // first, although the pages are fetched from new to old.
  std::map<std::int64_t, contracts::Bar> collected;
  std::uint64_t pages = 0;
  std::optional<std::int64_t> cursor;

  while (collected.size() < total) {
    // Runs before the first page too, so a query that was already cancelled sends nothing. The
    // stop code becomes the error's code, and the bars gathered so far are dropped.
    if (check) {
      if (auto current = check(); !current) {
        return make_err(AppError::with_code(std::move(current).error(), "独立行情请求已停止"));
      }
    }
    // Asks only for what is still lacking: with 250 wanted and 200 collected, at most 50.
    const std::size_t limit = std::min<std::size_t>(total - collected.size(), kHistoryPageRows);
    Query query = {
        {"instId", inst_id}, {"bar", std::string(bar_code(request.resolution))}, {"limit", std::to_string(limit)}};
    // The first request carries no cursor and starts at the newest candles; later ones ask for
    // rows older than the oldest one seen, after a pause.
    if (cursor) {
      query.emplace_back("after", std::to_string(*cursor));
      if (pause) pause();
    }
    auto rows = get(rest, kCandlesPath, query);
    if (!rows) return make_err(std::move(rows).error());
    ++pages;
    if (rows->empty()) break;

    // Takes the minimum over the whole page, so the result does not depend on row order. A bad
    // timestamp anywhere in the page fails the call before any of its rows are stored.
    std::int64_t oldest = 0;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      auto ts = validate_candle((*rows)[i]);
      if (!ts) return make_err(std::move(ts).error());
      oldest = i == 0 ? *ts : std::min(oldest, *ts);
    }
    // The cursor must move strictly back in time. If the venue repeated the same page, collected
    // would not grow and the loop would not end.
    if (cursor && oldest >= *cursor) {
      return make_err(AppError::make(kInvalidMarketData, "OKX K 线分页没有向更早时间推进"));
    }
    for (const auto& row : *rows) {
      auto bar = parse_candle_row(market, request.resolution, row);
      if (!bar) return make_err(std::move(bar).error());
      // When two rows share an end time, the one read later replaces the earlier.
      collected.insert_or_assign(bar->time, *bar);
    }
    // A page shorter than requested means there is no older history, which saves a further
    // request.
    if (rows->size() < limit) break;
    cursor = oldest;
  }

  const MarketTexts& texts = texts_of(market);
  contracts::HistoryResponse response;
  response.symbol = request.symbol;
  response.series_kind = contracts::MarketSeriesKind::ohlcv;
  // A page may hold more rows than its limit asked for. The surplus is taken from the oldest end:
  // with 105 collected and 100 wanted, the first 5 are skipped and the newest 100 returned.
  const std::size_t skip = collected.size() > total ? collected.size() - total : 0;
  response.bars.reserve(collected.size() - skip);
  std::size_t index = 0;
  for (auto& [time, bar] : collected) {
    if (index++ >= skip) response.bars.push_back(std::move(bar));
  }

  // The quote is an extra: if it fails, the error is logged and the bars are still returned
  // without it.
  if (request.include_quote) {
    auto snapshot = fetch_quote(market, rest, request.symbol);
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
  // Written on success alone; the error returns above leave without this line. "requested" is the
  // clamped count, so a smaller "rows" shows that history ran out.
  diagnostics::Line("market.history.okx")
      .text("provider", request.provider_id)
      .text("symbol", request.symbol)
      .u64("requested", total)
      .u64("rows", response.bars.size())
      .u64("pages", pages)
      .text("latency_ms", one_decimal(ms_since(start)))
      .emit();
  response.diagnostics.source = std::string(texts.source);
  response.diagnostics.host = host_of(rest.base);
  response.diagnostics.latency_ms = ms_since(start);
  return response;
}

// Looks up one swap contract and reads what is needed to size it. It queries the same path as
// list_catalog and so shares that endpoint's pacer.
Result<ContractSpec, AppError> fetch_contract_spec(const RestEndpoint& rest, std::string_view inst_id) {
  auto rows = get(rest, kInstrumentsPath, {{"instType", "SWAP"}, {"instId", std::string(inst_id)}});
  if (!rows) return make_err(std::move(rows).error());
  if (rows->empty()) return make_err(AppError::make(kInvalidMarketData, "OKX SWAP 合约规格为空"));
  const json::Value& row = rows->front();
  auto family = required_text(row, "instFamily");
  if (!family) return make_err(std::move(family).error());
  // Divides the family at its first dash as parse_instrument does, but a family without a dash or
  // a missing field is always an error here, since no other row could take its place.
  const auto dash = family->find('-');
  if (dash == std::string::npos) return make_err(AppError::make(kInvalidMarketData, "OKX SWAP 产品族无效"));
  ContractSpec spec;
  spec.base = family->substr(0, dash);
  spec.quote = family->substr(dash + 1);
  auto ct_val = required_decimal(row, "ctVal");
  if (!ct_val) return make_err(std::move(ct_val).error());
  auto ct_mult = required_decimal(row, "ctMult");
  if (!ct_mult) return make_err(std::move(ct_mult).error());
  auto ct_val_ccy = required_text(row, "ctValCcy");
  if (!ct_val_ccy) return make_err(std::move(ct_val_ccy).error());
  // Assigned after every field has been read, so callers get either a complete specification or an
  // error.
  spec.ct_val = *ct_val;
  spec.ct_mult = *ct_mult;
  spec.ct_val_ccy = std::move(ct_val_ccy).value();
  return spec;
}

}  // namespace corvane_zozi_lib::market_providers::okx
