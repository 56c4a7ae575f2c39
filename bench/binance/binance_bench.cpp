// Binance figures against the fakes on 127.0.0.1: a 12,000-kline history,
// the parse of an 8 MiB exchange information answer (time and peak RSS),
// 100,000 stream envelopes through read + merge + sink, and the time to
// switch a subscription on a kept connection against a fresh connect.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "binance_client/catalog.h"
#include "binance_client/dns.h"
#include "binance_client/events.h"
#include "binance_client/klines.h"
#include "binance_client/stream.h"
#include "fakes/fake_binance_rest.h"
#include "fakes/fake_stream_server.h"
#include "json/reader.h"

namespace {

using namespace corvane_zozi_lib;
using namespace std::chrono_literals;

// The server and the client are set up once outside the loop, so each iteration times one
// fetch_klines call of 12,000 klines on the same client and not the start of either.
void BM_FetchKlines12000(benchmark::State& state) {
  fakes::FakeBinanceOptions options;
  // 1,000 more than the 12,000 asked for, so the request is bounded by its own count and not by
  // where the fake's history ends.
  options.kline_count = 13000;
  auto fake = fakes::FakeBinanceRest::start(options);
  auto client = binance_client::BinanceHttpClient::create(binance_client::Market::spot, (*fake)->base_url(),
                                                          binance_client::kRequestTimeout);
  for (auto _ : state) {
    auto klines = binance_client::fetch_klines(*client, "BTCUSDT", binance_client::KlineInterval::m1, 12000);
    // A short answer counts as a failure too, since a figure for fewer klines would not be
    // comparable.
    if (!klines || klines->size() != 12000) state.SkipWithError("fetch failed");
    benchmark::DoNotOptimize(klines);
  }
}
BENCHMARK(BM_FetchKlines12000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times both steps that turn the text into symbols: the JSON read and the walk over the resulting
// value. The text itself is made once, before the loop.
void BM_ParseExchangeInfo8MiB(benchmark::State& state) {
  fakes::FakeBinanceOptions options;
  // The extra symbols bring the body up to size; the body_MiB counter reports the size really
  // reached.
  options.extra_symbols = 4650;
  const std::string text = fakes::fake_exchange_info(options);
  for (auto _ : state) {
    auto value = json::read(text);
    auto symbols = binance_client::read_exchange_info(binance_client::Market::spot, value.value());
    benchmark::DoNotOptimize(symbols);
  }
  // ru_maxrss is the high-water mark of the whole process, not of this loop. On Linux it is in
  // KiB, hence the single division by 1024 to get MiB.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["body_MiB"] = static_cast<double>(text.size()) / 1048576.0;
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseExchangeInfo8MiB)->Unit(benchmark::kMillisecond);

// Builds a fixed mix that repeats every ten messages: six trades, three depth snapshots, one
// kline. For 100,000 messages that is 60,000, 30,000 and 10,000; message 17, for example, has kind
// 7 and is a depth snapshot.
std::vector<std::string> envelopes(std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The event time moves on by one per message, so message 5 carries 1704067200005.
    const std::string e = std::to_string(1704067200000 + static_cast<std::int64_t>(i));
    const std::size_t kind = i % 10;
    if (kind < 6) {
      out.push_back(R"({"stream":"btcusdt@aggTrade","data":{"e":"aggTrade","E":)" + e + R"(,"s":"BTCUSDT","a":)" +
                    std::to_string(i + 1) + R"(,"p":"11.5","q":"1","f":3,"l":3,"T":)" + e + R"(,"m":false}})");
    } else if (kind < 9) {
      // Twenty levels a side, moving away from the middle: bids run from 100.5 down to 81.5, asks
      // from 101.5 up to 120.5. The comma goes before each level but the first, and the closing
      // brackets come from the envelope text below.
      std::string bids = "[", asks = "[";
      for (int l = 0; l < 20; ++l) {
        bids += std::string(l ? "," : "") + "[\"" + std::to_string(100 - l) + ".5\",\"1.25\"]";
        asks += std::string(l ? "," : "") + "[\"" + std::to_string(101 + l) + ".5\",\"2.5\"]";
      }
      out.push_back(R"({"stream":"btcusdt@depth20@100ms","data":{"lastUpdateId":)" + std::to_string(i) + R"(,"bids":)" +
                    bids + R"(],"asks":)" + asks + "]}}");
    } else {
      // Each kline message has the same open time and "x":false, so all of them update one bar
      // that is still open.
      out.push_back(R"({"stream":"btcusdt@kline_1m","data":{"e":"kline","E":)" + e +
                    R"(,"s":"BTCUSDT","k":{"t":1704067200000,"T":1704067259999,"i":"1m","f":1,"L":2,"o":"10",)"
                    R"("c":"11","h":"12","l":"9","v":"5","q":"50","x":false}}})");
    }
  }
  return out;
}

void BM_StreamEnvelopes100k(benchmark::State& state) {
  const auto messages = envelopes(100000);
  // The handler reads messages by reference from the server's side, so messages must be declared
  // before server and thus outlive it. After the last envelope it keeps the session open until
  // told to stop, so the reader does not meet a closed connection while still counting.
  auto server = fakes::FakeStreamServer::start([&](fakes::FakeStreamSession& s) {
    for (const auto& m : messages) {
      if (!s.send_text(m)) return;
    }
    while (!s.stopping()) s.read_text(50ms);
  });
  binance_client::StreamConfig config;
  config.spot_base = (*server)->base_url();
  for (auto _ : state) {
    auto current = std::make_shared<binance_client::RequestIdCell>(1);
    auto stream = binance_client::open_spot_stream("BTCUSDT", binance_client::KlineInterval::m1, current, 1, config);
    if (!stream) {
      state.SkipWithError(stream.error().text().c_str());
      return;
    }
    binance_client::LiveBar live;
    std::vector<double> latencies_us;
    latencies_us.reserve(messages.size());
    std::size_t sunk = 0;
    const auto start = std::chrono::steady_clock::now();
    // Only events add a latency, so the loop ends after as many events as there were envelopes.
    // Reads of another kind are passed over without a sample, though their time still counts in
    // the total.
    while (latencies_us.size() < messages.size()) {
      // Taken before the read, so a sample holds the wait for the message as well as its decoding
      // and the merge into the live bar.
      const auto t0 = std::chrono::steady_clock::now();
      auto read = binance_client::read_stream_event(*stream);
      if (!read) {
        state.SkipWithError(read.error().text().c_str());
        return;
      }
      if (read->kind != binance_client::StreamRead::Kind::event) continue;
      auto update = binance_client::apply_kline_to_live_bar(live, *read->event);
      sunk += update.kind == binance_client::LiveBarUpdate::Kind::none ? 1 : 2;  // the sink's share
      benchmark::DoNotOptimize(sunk);
      latencies_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    // Taken before the sort, which would otherwise lower the message rate.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::sort(latencies_us.begin(), latencies_us.end());
    state.counters["messages_per_s"] = static_cast<double>(messages.size()) / seconds;
    // The percentiles are plain indexes into the sorted samples: 100,000 of them give index 99,000
    // for p99 and 50,000 for p50.
    state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
    state.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
  }
}
BENCHMARK(BM_StreamEnvelopes100k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_SwitchReuse(benchmark::State& state) {
  auto server = fakes::FakeStreamServer::start([](fakes::FakeStreamSession& s) {
    while (!s.stopping()) s.read_text(50ms);
  });
  binance_client::StreamConfig config;
  config.spot_base = (*server)->base_url();
  auto current = std::make_shared<binance_client::RequestIdCell>(1);
  // Opened once, outside the loop, so that the iterations share one connection and time only the
  // switch.
  auto stream = binance_client::open_spot_stream("BTCUSDT", binance_client::KlineInterval::m1, current, 1, config);
  bool eth = false;
  for (auto _ : state) {
    // The pacing window is not what is measured: clear it between switches.
    stream->control_sent.clear();
    // The stream opens on BTCUSDT and the first pass flips to ETHUSDT, so each switch asks for a
    // symbol other than the current one.
    eth = !eth;
    if (!binance_client::switch_subscription(*stream, eth ? "ETHUSDT" : "BTCUSDT", binance_client::KlineInterval::m1)) {
      state.SkipWithError("switch failed");
    }
  }
}
BENCHMARK(BM_SwitchReuse)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SwitchFreshConnect(benchmark::State& state) {
  auto server = fakes::FakeStreamServer::start([](fakes::FakeStreamSession& s) {
    while (!s.stopping()) s.read_text(50ms);
  });
  binance_client::StreamConfig config;
  config.spot_base = (*server)->base_url();
  auto current = std::make_shared<binance_client::RequestIdCell>(1);
  for (auto _ : state) {
    // The stream is local to the iteration, so its teardown falls inside the measured time along
    // with the connect.
    auto stream = binance_client::open_spot_stream("ETHUSDT", binance_client::KlineInterval::m1, current, 1, config);
    if (!stream) state.SkipWithError(stream.error().text().c_str());
  }
}
BENCHMARK(BM_SwitchFreshConnect)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(50);

// The name lookup share of a fresh connect.
void BM_LookupLoopback(benchmark::State& state) {
  // The host is a literal loopback address; the 8,000 ms is the deadline passed along, not an
  // expected duration.
  for (auto _ : state) {
    auto found = binance_client::resolve_with_deadline("127.0.0.1", 443, 8000ms, nullptr);
    if (!found) state.SkipWithError(found.error().text.c_str());
  }
}
BENCHMARK(BM_LookupLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(50);

}  // namespace
