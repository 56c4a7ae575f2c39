// The TDX history path: "240" with count 12,000 against the fake quote host
// (wall time; CPU of the calling thread, so socket waits and the host's own
// threads are not in it), the parse + conversion + aggregation of the
// 48,016 sixty-minute records such a request asks for, and the forward
// adjustment of 8,000 daily bars by 50 events.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "fakes/fake_tdx_server.h"
#include "market_data/clock/civil_date.h"
#include "market_data/tdx/adjustment.h"
#include "market_data/tdx/history_plan.h"
#include "market_data/tdx/tdx.h"
#include "corvane_tdx/wire/tdx_codec.h"

namespace {

using namespace corvane_zozi_lib;
using contracts::Adjustment;
using contracts::Resolution;
using contracts::SymbolKind;

// ---- against the fake host ----

struct HostRig {
  // Starts the fake and names its host in both the pool and the host table, so the service is
  // given no other host to use.
  HostRig() {
    fakes::FakeTdxOptions options;
    options.days = fakes::FakeTdxData::kMaxDays;  // 5,000 days: 20,000 sixty-minute bars
    server = fakes::FakeTdxServer::start(options).value();
    pool.content.hosts = {server->host()};
    market_data::tdx::ServiceOptions service_options;
    // An empty log function keeps output from weighing on the timings.
    service_options.log = [](const diagnostics::Line&) {};
    service = std::make_unique<market_data::tdx::TdxService>(market_data::hosts::HostTable{{server->host()}}, pool,
                                                             connection, service_options);
  }
  std::unique_ptr<fakes::FakeTdxServer> server;
  market_data::hosts::HostPoolSlot pool;
  market_data::hosts::ActiveConnectionSlot connection;
  // Declared last because it is built from the pool and connection slots above, which must exist
  // first.
  std::unique_ptr<market_data::tdx::TdxService> service;
};

// Both history benchmarks share one rig, made on the first call. It is deliberately left
// undeleted, so the fake's threads are not torn down during static destruction.
HostRig& host_rig() {
  static auto* rig = new HostRig();
  return *rig;
}

void history_against_fake(benchmark::State& state, Adjustment adjustment) {
  auto& rig = host_rig();
  std::size_t bars = 0;
  for (auto _ : state) {
    auto history = rig.service->history("SH:600000", SymbolKind::stock, Resolution::m240, adjustment, 12000, false);
    if (!history) {
      state.SkipWithError(history.error().message.c_str());
      return;
    }
    // The fake's 20,000 hourly bars are fewer than the 48,016 records this request asks for, so
    // the counter shows what came back, not the 12,000 requested.
    bars = history->bars.size();
    benchmark::DoNotOptimize(history);
  }
  state.counters["bars"] = static_cast<double>(bars);
}

void BM_History240Count12000(benchmark::State& state) { history_against_fake(state, Adjustment::none); }
void BM_History240Count12000Qfq(benchmark::State& state) { history_against_fake(state, Adjustment::qfq); }
BENCHMARK(BM_History240Count12000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_History240Count12000Qfq)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- parse + conversion + aggregation ----

// 48,016 sixty-minute records in pages of 800 as a host sends them, newest
// page first. The packed minute date only reaches 2035, so the records
// carry six stamps per weekday from 2004 on (4 in the morning session, 2 in
// the afternoon).
std::vector<corvane_tdx::Bytes> hourly_pages() {
  // 12,000 bars of four hourly records make 48,000, plus 16 more; it has to agree with the target
  // of the fetch plan below.
  constexpr std::size_t kRecords = 48016;
  constexpr int kStamps[6][2] = {{10, 0}, {10, 30}, {11, 0}, {11, 30}, {14, 0}, {15, 0}};
  std::vector<fakes::FakeBar> bars;
  bars.reserve(kRecords);
  std::int64_t price = 10000;
  std::uint64_t seed = 7;
  // The record count ends the loop, not a date. At six stamps a weekday it takes 8,003 weekdays,
  // the last one with four stamps, and ends in 2034.
  for (std::int64_t day = market_data::clock::days_from_civil(2004, 1, 5); bars.size() < kRecords; ++day) {
    if (market_data::clock::weekday_from_monday(day) >= 5) continue;
    const auto civil = market_data::clock::civil_from_days(day);
    for (const auto& stamp : kStamps) {
      if (bars.size() == kRecords) break;
      // A linear congruential step that wraps in 64 bits. With the fixed seed every run gets the
      // same prices. The high bits are used because the low ones repeat in short cycles.
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      const std::int64_t step = static_cast<std::int64_t>(seed >> 60) - 7;  // -7..8 thousandths
      fakes::FakeBar bar;
      bar.date = {static_cast<int>(civil.year), static_cast<int>(civil.month), static_cast<int>(civil.day)};
      bar.hour = stamp[0];
      bar.minute = stamp[1];
      bar.open = price;
      // The open is the previous close, and the floor keeps a long fall from reaching zero or
      // below.
      price = std::max<std::int64_t>(price + step, 1000);
      bar.close = price;
      // Five thousandths beyond the body on both sides, so open and close stay between low and
      // high.
      bar.high = std::max(bar.open, bar.close) + 5;
      bar.low = std::min(bar.open, bar.close) - 5;
      // The top ten bits give 0 to 1023, so volumes run from 1,000 to 2,023.
      bar.volume = 1000.0f + static_cast<float>(seed >> 54);
      bar.amount = bar.volume * 10.0f;
      bars.push_back(bar);
    }
  }
  std::vector<corvane_tdx::Bytes> pages;
  // Cuts from the end backwards, while the bars within a page stay oldest first. 48,016 records
  // give 60 full pages and a last, oldest one of 16.
  for (std::size_t end = bars.size(); end > 0;) {
    // The test keeps the unsigned subtraction from wrapping on that last short page.
    const std::size_t begin = end > 800 ? end - 800 : 0;
    pages.push_back(
        fakes::FakeTdxData::bars_body(std::vector<fakes::FakeBar>(bars.begin() + static_cast<std::ptrdiff_t>(begin),
                                                                  bars.begin() + static_cast<std::ptrdiff_t>(end)),
                                      4, false));
    end = begin;
  }
  return pages;
}

void BM_ParseConvertAggregate48016(benchmark::State& state) {
  const auto pages = hourly_pages();
  market_data::tdx::TdxHistoryRequest request;
  request.count = 12000;
  request.resolution = Resolution::m240;
  const auto plan = market_data::tdx::fetch_plan(request);
  std::size_t out = 0;
  for (auto _ : state) {
    // A fresh collector per pass, as it gathers the records of the pages added to it.
    market_data::tdx::PageCollector collector(plan.target);
    for (const auto& page : pages) {
      // The collector is asked before each page, as in a real fetch; the pages must therefore come
      // in the order it requests them, newest first.
      auto ask = collector.next();
      auto records = corvane_tdx::wire::parse_bars(page, corvane_tdx::TdxPeriod::Minute60);
      if (!ask || !records) {
        state.SkipWithError("page refused");
        return;
      }
      collector.add(*records, ask->count);
    }
    auto prepared = market_data::tdx::prepare_bars(collector.records(), request, plan);
    if (!prepared) {
      state.SkipWithError(prepared.error().c_str());
      return;
    }
    auto bars = market_data::tdx::finish_bars(std::move(prepared->bars), request, plan);
    out = bars.size();
    benchmark::DoNotOptimize(bars);
  }
  state.counters["records"] = static_cast<double>(plan.target);
  state.counters["bars"] = static_cast<double>(out);
  // Throughput is in hourly records read, not in the 240-minute bars produced.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * plan.target));
}
BENCHMARK(BM_ParseConvertAggregate48016)->Unit(benchmark::kMillisecond);

// ---- forward adjustment ----

void BM_ForwardAdjust8000Bars50Events(benchmark::State& state) {
  using market_data::clock::civil_from_days;
  using market_data::clock::days_from_civil;
  const std::int64_t first = days_from_civil(1995, 1, 2);
  std::vector<contracts::Bar> daily;
  daily.reserve(8000);
  for (std::int64_t day = first; daily.size() < 8000; ++day) {
    if (market_data::clock::weekday_from_monday(day) >= 5) continue;
    // Prices cycle through 97 steps, from 10.00 to 10.96.
    const double p = 10.0 + static_cast<double>(daily.size() % 97) * 0.01;
    daily.push_back({day * 86400 + 7 * 3600, p, p + 0.2, p - 0.2, p + 0.1, 1e6, 1e7});
  }
  std::vector<corvane_tdx::ExRightsRecord> records;
  for (int k = 0; k < 50; ++k) {
    // Day 0 is a Monday and 210 days are 30 weeks, so the events all fall on Thursdays, days that
    // have a bar. The last is at day 10,440, inside the roughly 11,200 days the bars cover.
    const auto civil = civil_from_days(first + 150 + k * 210);
    corvane_tdx::ExRightsRecord r;
    r.date = {static_cast<std::uint16_t>(civil.year), static_cast<std::uint8_t>(civil.month),
              static_cast<std::uint8_t>(civil.day)};
    // One event in five is a ratio, 10 in all. Of the 40 dividends, 14 also carry bonus shares.
    if (k % 5 == 4) {
      r.tag = corvane_tdx::ExRightsTag::Ratio;
      r.category = 11;
      r.value1 = 1.1;
    } else {
      r.tag = corvane_tdx::ExRightsTag::Dividend;
      r.category = 1;
      r.value1 = 1.5;                   // cash per 10
      r.value3 = k % 3 == 0 ? 3.0 : 0;  // bonus per 10
    }
    records.push_back(r);
  }
  // A fixed date after the last bar, which falls in 2025, so the result does not depend on the day
  // of the run.
  const auto today = *market_data::clock::Date::from_ymd(2026, 1, 5);
  std::size_t points = 0;
  for (auto _ : state) {
    // apply_adjustment changes the bars in place, so each pass needs an untouched copy; the
    // copying is part of the time.
    std::vector<contracts::Bar> bars = daily;
    auto adjustment = market_data::tdx::adjustment_points(records, today);
    // Read before the points are moved away on the next step.
    points = adjustment.size();
    market_data::tdx::apply_adjustment(bars, std::move(adjustment));
    benchmark::DoNotOptimize(bars);
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_ForwardAdjust8000Bars50Events)->Unit(benchmark::kMicrosecond);

}  // namespace
