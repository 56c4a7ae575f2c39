/*
 * Downloads candle history by walking backward in time and turns each JSON row into a checked
 * Kline. fetch_klines asks for the newest page first, parses and validates it, and uses its oldest
 * open time to bound the next request. keep_latest_klines then reverses the page order and
 * validates the joined list, so an overlap between two pages fails there even if each page passed
 * alone. A failure on one page discards the pages already read, and no state outlives a call.
 */
#include "binance_client/klines.h"

#include <algorithm>
#include <limits>
#include <string>

namespace binance_client {

namespace json = corvane_zozi_lib::json;

// The table index is cast straight to the enum, so kIntervalCodes and the enumerators must keep
// the same order: "15m" sits at index 2 and gives m15.
std::optional<KlineInterval> parse_interval(std::string_view text) {
  for (std::size_t i = 0; i < kIntervalCodes.size(); ++i) {
    if (kIntervalCodes[i] == text) return static_cast<KlineInterval>(i);
  }
  return std::nullopt;
}

bool kline_is_sane(const Kline& k) {
  // Comparisons are written so that a NaN anywhere fails them.
  if (!(k.close_time >= k.open_time)) return false;
  if (!(k.open > 0.0 && k.high > 0.0 && k.low > 0.0 && k.close > 0.0)) return false;
  if (!(k.volume >= 0.0 && k.quote_volume >= 0.0)) return false;
  // std::max and std::min can drop a NaN operand, so these two checks rely on the price check
  // above having rejected NaN already.
  if (!(std::max(k.open, k.close) <= k.high)) return false;
  if (!(k.low <= k.high && k.low <= std::min(k.open, k.close))) return false;
  return true;
}

Result<Kline, Error> parse_kline_row(const json::Value& row) {
  // The size check makes the fixed indexes 0 to 7 below valid; further elements are ignored.
  if (!row.is_array() || row.as_array().size() < 8) {
    return make_err(Error("Binance kline row must contain at least 8 fields"));
  }
  const json::Array& a = row.as_array();
  // The integer reader looks members up by key; give it one-member objects.
  auto integer = [](const json::Value& v, std::string_view name) {
    json::Value holder(json::Object{});
    holder.push_member(std::string(name), v);
    return json_integer(holder, name);
  };
  Kline k;
  auto open_time = integer(a[0], "open time");
  if (!open_time) return make_err(std::move(open_time).error());
  k.open_time = *open_time;
  // Row index, error name and destination of the five fields that are read alike. The pointers
  // refer into k, so k must be declared first.
  const std::pair<std::size_t, std::pair<const char*, double*>> numbers[] = {{1, {"open", &k.open}},
                                                                             {2, {"high", &k.high}},
                                                                             {3, {"low", &k.low}},
                                                                             {4, {"close", &k.close}},
                                                                             {5, {"volume", &k.volume}}};
  for (const auto& [index, field] : numbers) {
    auto value = json_number(a[index], field.first);
    if (!value) return make_err(std::move(value).error());
    *field.second = *value;
  }
  auto close_time = integer(a[6], "close time");
  if (!close_time) return make_err(std::move(close_time).error());
  k.close_time = *close_time;
  auto quote_volume = json_number(a[7], "quote volume");
  if (!quote_volume) return make_err(std::move(quote_volume).error());
  k.quote_volume = *quote_volume;
  return k;
}

Result<Unit, Error> validate_klines(const std::vector<Kline>& klines) {
  for (std::size_t i = 0; i < klines.size(); ++i) {
    if (!kline_is_sane(klines[i])) return make_err(Error("Binance returned an invalid kline"));
    // Equal open times fail too, so a duplicated kline is refused. An empty list passes.
    if (i > 0 && klines[i].open_time <= klines[i - 1].open_time) {
      return make_err(Error("Binance klines must be strictly ascending"));
    }
  }
  return Unit{};
}

Result<std::vector<Kline>, Error> keep_latest_klines(std::vector<std::vector<Kline>> pages, std::uint64_t count) {
  std::vector<Kline> all;
  for (auto page = pages.rbegin(); page != pages.rend(); ++page) all.insert(all.end(), page->begin(), page->end());
  if (auto valid = validate_klines(all); !valid) return make_err(std::move(valid).error());
  // With pages {4,5,6} and {1,2,3} and count 4, the join is 1 to 6 and the first two are erased,
  // leaving 3 to 6. The size test keeps the iterator inside the vector.
  if (all.size() > count) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(count));
  return all;
}

Result<std::vector<Kline>, Error> fetch_klines(const BinanceHttpClient& client, std::string_view symbol,
                                               KlineInterval interval, std::uint64_t count, const CancelCheck& cancel) {
  auto code = validate_symbol(symbol);
  if (!code) return make_err(std::move(code).error());
  const std::uint64_t total = count == 0 ? 1 : std::min(count, kMaxKlines);
  const char* path = client.market() == Market::spot ? "/api/v3/klines" : "/fapi/v1/klines";
  std::uint64_t remaining = total;
  std::optional<std::int64_t> end_time;
  std::vector<std::vector<Kline>> pages;
  // A count of 2500 asks for 1000, 1000 and 500 klines, unless a short or empty page ends the loop
  // sooner.
  while (true) {
    if (cancel && cancel()) return make_err(Error("history request cancelled"));
    const std::uint64_t limit = std::min(remaining, kKlinePage);
    QueryPairs query = {
        {"symbol", *code}, {"interval", std::string(interval_code(interval))}, {"limit", std::to_string(limit)}};
    if (end_time) query.emplace_back("endTime", std::to_string(*end_time));
    auto answer = client.get_klines_json(path, query);
    if (!answer) return make_err(std::move(answer).error());
    if (!answer->is_array()) return make_err(Error("Binance klines response must be an array"));
    const json::Array& rows = answer->as_array();
    if (rows.empty()) break;
    std::vector<Kline> page;
    page.reserve(rows.size());
    for (const json::Value& row : rows) {
      auto kline = parse_kline_row(row);
      if (!kline) return make_err(std::move(kline).error());
      page.push_back(*kline);
    }
    // Must pass before front() is taken as the oldest kline, because only the ascending check
    // proves that it is.
    if (auto valid = validate_klines(page); !valid) return make_err(std::move(valid).error());
    const std::int64_t oldest_open = page.front().open_time;
    const std::uint64_t rows_read = page.size();
    pages.push_back(std::move(page));
    if (rows_read < limit) break;
    // Guards the unsigned subtraction against an answer with more rows than were asked for.
    remaining = rows_read >= remaining ? 0 : remaining - rows_read;
    if (oldest_open == std::numeric_limits<std::int64_t>::min()) {
      return make_err(Error("Binance kline timestamp underflow"));
    }
    // One millisecond before the oldest open time, so the next page does not ask for that kline
    // again. The minimum check above keeps the subtraction from overflowing.
    end_time = oldest_open - 1;
    if (remaining == 0) break;
  }
  if (cancel && cancel()) return make_err(Error("history request cancelled"));
  auto joined = keep_latest_klines(std::move(pages), total);
  if (!joined) return make_err(std::move(joined).error());
  // Reached only when the first page had no rows, since total is at least 1.
  if (joined->empty()) return make_err(Error("Binance returned no klines for " + *code));
  return joined;
}

}  // namespace binance_client
