// fake-binance: the fake Binance spot market as a program, for trying
// cz-invoke, cz-browser-host and the application against a live-looking
// stream: REST (exchange information, ticker, one-minute klines ending at the
// current minute) and a plain WebSocket stream that sends, every 100 ms, the
// current kline (closed once at each interval's end), an aggregate trade and
// a depth snapshot for the streams a connection names (in its address, then
// as SUBSCRIBE and UNSUBSCRIBE requests change them).
//   build/bin/fake-binance &   # prints the two variables to set on its first line
// Serves until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fakes/fake_binance_rest.h"
#include "fakes/fake_stream_server.h"

namespace {

using corvane_zozi_lib::fakes::FakeBinanceOptions;
using corvane_zozi_lib::fakes::FakeBinanceRest;
using corvane_zozi_lib::fakes::FakeStreamServer;
using corvane_zozi_lib::fakes::FakeStreamSession;

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::size_t kKlines = 20'000;
constexpr auto kTick = std::chrono::milliseconds(100);

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The interval of a "<symbol>@kline_<interval>" stream name in milliseconds.
std::int64_t interval_ms(const std::string& names, std::string* label) {
  static const std::pair<const char*, std::int64_t> kIntervals[] = {
      {"1m", kMinuteMs},         {"5m", 5 * kMinuteMs},    {"15m", 15 * kMinuteMs}, {"30m", 30 * kMinuteMs},
      {"1h", 60 * kMinuteMs},    {"2h", 120 * kMinuteMs},  {"4h", 240 * kMinuteMs}, {"1d", 1440 * kMinuteMs},
      {"1w", 10080 * kMinuteMs}, {"1M", 43200 * kMinuteMs}};
  const auto at = names.find("@kline_");
  if (at == std::string::npos) return 0;
  const std::string rest = names.substr(at + 7);
  for (const auto& [name, ms] : kIntervals) {
    const std::string text = name;
    if (rest.compare(0, text.size(), text) == 0 && (rest.size() == text.size() || rest[text.size()] == '/' ||
                                                    rest[text.size()] == '&' || rest[text.size()] == '"')) {
      *label = text;
      return ms;
    }
  }
  return 0;
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// One connection: a random walk from the REST series' last close.
void stream(FakeStreamSession& s) {
  std::string names = s.target();
  std::string label;
  std::int64_t interval = interval_ms(names, &label);
  double close = 40000.0 + static_cast<double>((kKlines - 1) % 500) + 5.0;
  double open = close;
  double high = close;
  double low = close;
  double volume = 0;
  std::int64_t bar_open = interval > 0 ? now_ms() / interval * interval : 0;
  std::uint64_t trade = 5'000'000;
  std::uint64_t step = 0;
  while (!s.stopping()) {
    const std::int64_t now = now_ms();
    ++step;
    const double move = std::sin(static_cast<double>(step) / 7.0) * 3.0 + std::cos(static_cast<double>(step) / 3.0);
    if (interval > 0) {
      if (now / interval * interval != bar_open) {
        // The old bar closes once, then a new one opens at its close.
        s.send_text(R"({"stream":"btcusdt@kline_)" + label + R"(","data":{"e":"kline","E":)" + std::to_string(now) +
                    R"(,"s":"BTCUSDT","k":{"t":)" + std::to_string(bar_open) + R"(,"T":)" +
                    std::to_string(bar_open + interval - 1) + R"(,"i":")" + label + R"(","f":1,"L":2,"o":")" +
                    number(open) + R"(","c":")" + number(close) + R"(","h":")" + number(high) + R"(","l":")" +
                    number(low) + R"(","v":")" + number(volume) + R"(","q":"0","x":true}}})");
        bar_open = now / interval * interval;
        open = high = low = close;
        volume = 0;
      }
      close += move;
      high = std::max(high, close);
      low = std::min(low, close);
      volume += 0.5;
      s.send_text(R"({"stream":"btcusdt@kline_)" + label + R"(","data":{"e":"kline","E":)" + std::to_string(now) +
                  R"(,"s":"BTCUSDT","k":{"t":)" + std::to_string(bar_open) + R"(,"T":)" +
                  std::to_string(bar_open + interval - 1) + R"(,"i":")" + label + R"(","f":1,"L":2,"o":")" +
                  number(open) + R"(","c":")" + number(close) + R"(","h":")" + number(high) + R"(","l":")" +
                  number(low) + R"(","v":")" + number(volume) + R"(","q":"0","x":false}}})");
    }
    if (names.find("@aggTrade") != std::string::npos) {
      ++trade;
      s.send_text(R"({"stream":"btcusdt@aggTrade","data":{"e":"aggTrade","E":)" + std::to_string(now) +
                  R"(,"s":"BTCUSDT","a":)" + std::to_string(trade) + R"(,"p":")" + number(close) +
                  R"(","q":"0.5","f":)" + std::to_string(trade) + R"(,"l":)" + std::to_string(trade) + R"(,"T":)" +
                  std::to_string(now) + R"(,"m":)" + (step % 2 == 0 ? "true" : "false") + "}}");
    }
    if (names.find("@depth20") != std::string::npos) {
      s.send_text(R"({"stream":"btcusdt@depth20@100ms","data":{"lastUpdateId":)" + std::to_string(step) +
                  R"(,"bids":[[")" + number(close - 1) + R"(","1"]],"asks":[[")" + number(close + 1) + R"(","2"]]}})");
    }
    if (auto request = s.read_text(kTick)) {
      if (request->find(R"("method":"SUBSCRIBE")") != std::string::npos) {
        names = *request;
      } else if (request->find(R"("method":"UNSUBSCRIBE")") != std::string::npos) {
        names.clear();
      }
      const std::int64_t next = interval_ms(names, &label);
      if (next != interval) {
        interval = next;
        bar_open = interval > 0 ? now_ms() / interval * interval : 0;
        open = high = low = close;
        volume = 0;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
      std::printf(
          "usage: fake-binance\n\n"
          "A fake Binance spot market on 127.0.0.1: REST and a stream that sends a kline, an\n"
          "aggregate trade and a depth snapshot every 100 ms. Its first line is the two\n"
          "variables to set (CORVANE_TEST_BINANCE_SPOT_REST and CORVANE_TEST_BINANCE_SPOT_WS).\n"
          "Serves until SIGINT or SIGTERM.\n");
      return 0;
    }
    std::fprintf(stderr, "fake-binance: unknown argument %s (see --help)\n", argv[1]);
    return 1;
  }
  // Every thread inherits the blocked signals; main waits for them below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  FakeBinanceOptions options;
  options.kline_count = kKlines;
  options.series_end_ms = now_ms() / kMinuteMs * kMinuteMs;
  auto rest = FakeBinanceRest::start(options);
  if (!rest) {
    std::fprintf(stderr, "fake-binance: %s\n", rest.error().c_str());
    return 1;
  }
  auto ws = FakeStreamServer::start(&stream);
  if (!ws) {
    std::fprintf(stderr, "fake-binance: %s\n", ws.error().c_str());
    return 1;
  }
  std::printf("CORVANE_TEST_BINANCE_SPOT_REST=%s CORVANE_TEST_BINANCE_SPOT_WS=%s\n", (*rest)->base_url().c_str(),
              (*ws)->base_url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
