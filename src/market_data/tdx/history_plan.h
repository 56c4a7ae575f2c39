// market_data/tdx: the pure parts of one TDX history download - the request
// as every host attempt sees it, the fetch plan (which period, how many
// bars), the pages gathered newest first into one ascending list, and the
// turning of raw records into checked bars and of those into the answer's
// bars. Pure functions and plain values; safe from any thread (a
// PageCollector is used by one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "contracts/bars.h"
#include "contracts/market_enums.h"
#include "market_adapter/provider.h"
#include "corvane_tdx/wire/tdx_codec.h"
#include "corvane_tdx/wire/tdx_records.h"

namespace corvane_zozi_lib::market_data::tdx {

// The most bars one TDX bars request carries.
inline constexpr std::uint16_t kPageSize = corvane_tdx::wire::kMaxBarCount;
// Daily bars fetched at most for weekly or monthly "qfq" bars.
inline constexpr std::uint64_t kMaxDailyForAggregates = 8000;

// The caller's count clamped to market_adapter's history count range.
std::uint64_t clamp_history_count(std::uint64_t count);

// One history call, built once and handed to every host attempt.
struct TdxHistoryRequest {
  std::uint64_t count = market_adapter::kMinHistoryCount;  // clamped
  corvane_tdx::SecurityCode code;
  contracts::Resolution resolution = contracts::Resolution::d1;
  contracts::SymbolKind kind = contracts::SymbolKind::stock;
  std::uint8_t market = 0;
  contracts::Adjustment adjustment = contracts::Adjustment::none;
  bool include_quote = false;
};

// Whether the bars are forward-adjusted: "qfq" asked and not an index.
bool adjusts(const TdxHistoryRequest& request);

enum class Aggregation : std::uint8_t {
  none,      // the fetched bars are the answer's bars
  sessions,  // "120"/"240" from 60-minute bars
  identity,  // "1W"/"1M" from adjusted daily bars
};

struct FetchPlan {
  corvane_tdx::TdxPeriod period = corvane_tdx::TdxPeriod::Day;
  contracts::Resolution fetched = contracts::Resolution::d1;  // the resolution of `period`
  std::uint64_t target = 0;                                   // records to fetch
  Aggregation aggregation = Aggregation::none;
};

// 120/240: 60-minute bars, count x 2 (x 4) + 16, at most 65535. 1W/1M with
// adjusts(): daily bars, 6 (24) x count + 60, at most 8000. Otherwise the
// resolution's own period and count.
FetchPlan fetch_plan(const TdxHistoryRequest& request);

// Volume of daily, weekly and monthly records is in lots of 100 shares.
double volume_multiplier(contracts::Resolution fetched);

// Gathers the pages of one download. Pages arrive newest first, each one
// oldest record first; the collector lays them out into one ascending list
// sized for the target up front. A page whose newest record repeats, field
// for field, the oldest record already held (a host whose series moved on
// by a bar between two pages) has that copy dropped: the newer page's copy
// stays. Offsets count every record received, which lines the next page
// up again, and paging goes on until the target is kept, a page comes back
// short, or a page brings nothing new.
class PageCollector {
 public:
  struct PageAsk {
    std::uint16_t start = 0;  // records to skip from the newest
    std::uint16_t count = 0;  // 1..800
  };

  explicit PageCollector(std::uint64_t target);

  // The next request, or nothing once the target is kept, a page came back
  // short or added nothing, or the offsets ran out of their 16 bits.
  std::optional<PageAsk> next() const;
  // Takes the answer to next(); `records` may be fewer than asked (or none),
  // never more than fit.
  void add(std::span<const corvane_tdx::TdxBar> records, std::uint16_t asked);

  // Records received so far (seam copies included; they move the offset).
  std::uint64_t fetched() const { return fetched_; }
  // Records kept so far.
  std::uint64_t kept() const { return slots_.size() - first_; }
  // Seam copies dropped so far.
  std::uint64_t seam_repeats() const { return seam_repeats_; }
  // The records kept, ascending.
  std::span<const corvane_tdx::TdxBar> records() const;
  std::vector<corvane_tdx::TdxBar> take() &&;

 private:
  std::uint64_t target_;
  std::vector<corvane_tdx::TdxBar> slots_;  // filled from the back
  std::size_t first_ = 0;                   // index of the oldest record kept
  std::uint64_t fetched_ = 0;
  std::uint64_t seam_repeats_ = 0;
  bool done_ = false;  // a short page, or one that added nothing
};

struct RepairStats {
  std::uint64_t count = 0;
  std::optional<std::int64_t> first_time;
  std::optional<std::int64_t> last_time;

  bool operator==(const RepairStats&) const = default;
};

// Index bars only: high becomes the largest of open, high and close, low
// the smallest of open, low and close (NaN operands passed over); a bar
// where either changes is counted.
RepairStats repair_ohlc(std::span<contracts::Bar> bars);

// Every bar positive and finite in open, high, low and close, volume finite
// and not negative, high not below open, close or low, low not above open
// or close, times strictly rising; else "invalid source bar at T" for the
// first bar that fails. The amount is not looked at.
Result<Unit, std::string> validate_source_bars(std::span<const contracts::Bar> bars);

struct PreparedBars {
  std::vector<contracts::Bar> bars;
  RepairStats repairs;
};

// Raw records of the plan's period into ascending, repaired (indices) and
// validated bars. Fails with "empty R response" (R the requested
// resolution's code) when there are none, or with the conversion's or the
// validation's text.
Result<PreparedBars, std::string> prepare_bars(std::span<const corvane_tdx::TdxBar> records,
                                               const TdxHistoryRequest& request, const FetchPlan& plan);

// Aggregation by the plan, then only the newest request.count bars.
std::vector<contracts::Bar> finish_bars(std::vector<contracts::Bar> bars, const TdxHistoryRequest& request,
                                        const FetchPlan& plan);

// Bars whose smallest of open, high, low and close is 0 or less.
std::uint64_t count_non_positive(std::span<const contracts::Bar> bars);

}  // namespace corvane_zozi_lib::market_data::tdx
