// binance_client: kline (candle) history - the ten intervals, the row
// reader, the checks, backward paging of up to 12,000 klines in pages of at
// most 1,000 and the join of the pages. Blocking; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "binance_client/rest_client.h"

namespace binance_client {

// In the order of the program's resolutions "1" .. "1M".
enum class KlineInterval : std::uint8_t { m1, m5, m15, m30, h1, h2, h4, d1, w1, mo1 };

inline constexpr std::array<std::string_view, 10> kIntervalCodes = {"1m", "5m", "15m", "30m", "1h",
                                                                    "2h", "4h", "1d",  "1w",  "1M"};
inline constexpr std::uint64_t kMaxKlines = 12000;
inline constexpr std::uint64_t kKlinePage = 1000;

inline std::string_view interval_code(KlineInterval interval) {
  return kIntervalCodes[static_cast<std::size_t>(interval)];
}
// Exactly one of the ten codes (case-sensitive: "1M" is a month, "1m" a minute).
std::optional<KlineInterval> parse_interval(std::string_view text);

struct Kline {
  std::int64_t open_time = 0;   // ms since the Unix epoch
  std::int64_t close_time = 0;  // ms, the last millisecond of the kline
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  double quote_volume = 0.0;

  bool operator==(const Kline&) const = default;
};

// The single-kline rule: close time not before open time; prices above 0;
// volumes not negative; high not below open, close or low; low not above
// open or close.
bool kline_is_sane(const Kline& kline);

// An array of at least 8 elements: open time, open, high, low, close,
// volume, close time, quote volume (numbers or numeric strings).
Result<Kline, Error> parse_kline_row(const corvane_zozi_lib::json::Value& row);

// Every kline sane ("Binance returned an invalid kline") and open times
// strictly rising ("Binance klines must be strictly ascending").
Result<Unit, Error> validate_klines(const std::vector<Kline>& klines);

// Pages in fetch order (newest first) joined oldest first, validated as one
// list, the newest `count` kept.
Result<std::vector<Kline>, Error> keep_latest_klines(std::vector<std::vector<Kline>> pages, std::uint64_t count);

// Up to min(count, 12000) klines (1 for count 0), oldest first. `cancel` is
// asked before each page and after the last ("history request cancelled").
Result<std::vector<Kline>, Error> fetch_klines(const BinanceHttpClient& client, std::string_view symbol,
                                               KlineInterval interval, std::uint64_t count,
                                               const CancelCheck& cancel = {});

}  // namespace binance_client
