// The two largest pieces of work of the "polymarket" provider on one reply:
// a 4 MiB price history (about 140,000 points) read and bucketed, and a
// catalog page of 100 markets read and turned into instruments; and the
// whole history operation on that reply from the fake gateway on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/fake_polymarket_gateway.h"
#include "market_providers/polymarket/catalog.h"
#include "market_providers/polymarket/client.h"
#include "market_providers/polymarket/history.h"
#include "market_providers/polymarket/wire_types.h"

namespace {

using namespace corvane_zozi_lib::market_providers::polymarket;
using corvane_zozi_lib::contracts::Resolution;

// Points one minute apart, as many as fit in the reply cap.
std::string price_history_body(std::size_t* points) {
  // The text grows until the next point would no longer fit; no point count is fixed beforehand.
  std::string body = R"({"history":[)";
  char point[64];
  std::size_t n = 0;
  for (std::int64_t t = 1'690'000'000;; t += 60, ++n) {
    // The price is the minute number modulo 99991, padded to five digits, so it stays below 1 and
    // moves by 0.00001 a point. The first point is {"t":1690000000,"p":0.69195}. With its comma a
    // point takes 29 characters, which gives about 144,600 points in 4 MiB.
    const int len = std::snprintf(point, sizeof point, R"(%s{"t":%lld,"p":0.%05lld})", n == 0 ? "" : ",",
                                  static_cast<long long>(t), static_cast<long long>((t / 60) % 99991));
    // The 2 keeps room for the closing "]}", so the finished body may reach the cap but not pass
    // it.
    if (body.size() + static_cast<std::size_t>(len) + 2 > kMaxResponseBytes) break;
    body.append(point, static_cast<std::size_t>(len));
  }
  body += "]}";
  *points = n;
  return body;
}

// Builds one page of markets that differ in id, question and token ids but share condition id and
// slug. Outcomes, prices and token ids are JSON arrays inside strings, hence the escaped quotes,
// and need a second parse.
std::string catalog_body(int markets) {
  std::string body = R"({"markets":[)";
  for (int i = 0; i < markets; ++i) {
    if (i != 0) body += ",";
    // At this size doubles are 2,048 apart, so the first 20 digits come out the same for all 100
    // markets and the appended index tells them apart. Market 7 gets 100000000000000000007, and
    // its two tokens add a final 1 or 2.
    const std::string yes = std::to_string(10'000'000'000'000'000'000.0 + i * 2).substr(0, 20) + std::to_string(i);
    body += R"({"id":")" + std::to_string(500000 + i) + R"(","question":"Will outcome number )" + std::to_string(i) +
            R"( happen before the end of the year?","conditionId":"0x)" + std::string(64, 'a') +
            R"(","slug":"will-outcome-happen","resolutionSource":"https://example.org/rules",)"
            R"("endDate":"2027-12-31T12:00:00Z","description":")" +
            std::string(600, 'd') +
            R"(","outcomes":"[\"Yes\", \"No\"]","outcomePrices":"[\"0.4125\", \"0.5875\"]",)"
            R"("clobTokenIds":"[\")" +
            yes + R"(1\", \")" + yes +
            R"(2\"]","active":true,"closed":false,"volumeNum":123456.78,)"
            R"("liquidityNum":9876.5,"oneDayPriceChange":-0.013,"volume24hr":4567.1,"tags":[{"id":"1","label":"X"}],)"
            R"("events":[{"id":"7","title":"Event","markets":[]}]})";
  }
  body += R"(],"next_cursor":"MTAwMA=="})";
  return body;
}

// Times reading and bucketing without any network, on a body built once before the loop.
void BM_PriceHistory4MiB(benchmark::State& state) {
  std::size_t points = 0;
  const std::string body = price_history_body(&points);
  for (auto _ : state) {
    auto reply = read_price_history_response(body);
    if (!reply) state.SkipWithError(reply.error().c_str());
    // The points are 60 seconds apart, so no two share a one-minute bucket and bucketing cannot
    // shrink the work by merging them.
    auto bucketed = bucket_points(reply->history, Resolution::m1, 12000);
    benchmark::DoNotOptimize(bucketed);
  }
  state.counters["points"] = static_cast<double>(points);
  state.counters["bytes"] = static_cast<double>(body.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_PriceHistory4MiB)->Unit(benchmark::kMillisecond);

void BM_CatalogPage100(benchmark::State& state) {
  const std::string body = catalog_body(100);
  for (auto _ : state) {
    auto page = read_gamma_market_page(body);
    if (!page) state.SkipWithError(page.error().c_str());
    auto instruments = catalog_from_page(*page);
    // Must match the number passed to catalog_body; a skipped market would make the page look
    // cheaper than it is.
    if (instruments.symbols.size() != 100) state.SkipWithError("markets were skipped");
    benchmark::DoNotOptimize(instruments);
  }
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_CatalogPage100)->Unit(benchmark::kMicrosecond);

// Runs the whole history call over local HTTP. The gateway's address is handed over in an
// environment variable, set before the first request and removed after the loop.
void BM_HistoryThroughGateway4MiB(benchmark::State& state) {
  auto gateway = corvane_zozi_lib::fakes::FakePolymarketGateway::start();
  if (!gateway) {
    state.SkipWithError(gateway.error().c_str());
    return;
  }
  ::setenv(kGatewayVariable.data(), (*gateway)->url().c_str(), 1);
  std::size_t points = 0;
  const std::string body = price_history_body(&points);
  corvane_zozi_lib::market_adapter::HistoryRequest request;
  request.provider_id = "polymarket";
  request.symbol = "POLYMARKET:1001";
  request.kind = corvane_zozi_lib::contracts::SymbolKind::prediction;
  // Count and resolution equal those of BM_PriceHistory4MiB, so the gap between the two figures is
  // the cost of the request around the parsing.
  request.count = 12000;
  request.resolution = Resolution::m1;
  for (auto _ : state) {
    // Preparing the reply copies a body of about 4 MiB, so it is kept out of the timing.
    state.PauseTiming();
    (*gateway)->script(std::string(corvane_zozi_lib::fakes::kFakeClobPrefix) + "/prices-history",
                       {corvane_zozi_lib::fakes::fake_padded_json(body, 0)});
    state.ResumeTiming();
    auto reply = history(request);
    if (!reply) state.SkipWithError(reply.error().message.c_str());
    benchmark::DoNotOptimize(reply);
  }
  ::unsetenv(kGatewayVariable.data());
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_HistoryThroughGateway4MiB)->Unit(benchmark::kMillisecond);

}  // namespace
