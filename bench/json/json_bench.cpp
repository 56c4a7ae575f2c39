// The reply writer and the reader on a full history reply (12,000 bars),
// next to nlohmann::json doing the same work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace {

namespace json = corvane_zozi_lib::json;

// A plain bar of this benchmark's own, so the JSON figures do not depend on the contract types.
// The amount is a bare double here and is present in each bar.
struct Bar {
  std::uint64_t time;
  double open, high, low, close, volume, amount;
};

constexpr std::size_t kBars = 12'000;

double cents(double v) { return std::round(v * 100.0) / 100.0; }

// Makes the bars on the first call and returns the same vector from then on, so both libraries are
// given identical numbers.
const std::vector<Bar>& bars() {
  static const std::vector<Bar> kData = [] {
    // A fixed seed, so that the text has the same length and digits on each run of a build.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> step(-0.02, 0.02);
    std::vector<Bar> out;
    out.reserve(kBars);
    double price = 10.0;
    std::uint64_t time = 1'700'000'000'000ULL;
    for (std::size_t i = 0; i < kBars; ++i) {
      // The walk continues on the unrounded price, and the next bar's open rounds the same value
      // as this close, so the two are equal.
      const double open = cents(price);
      price *= 1.0 + step(random);
      const double close = cents(price);
      // The spread adds at most 0.5 percent above the larger of open and close, and the low
      // mirrors it below the smaller, so the bar stays well ordered.
      const double high = cents(std::max(open, close) * (1.0 + std::abs(step(random)) / 4));
      const double low = cents(std::min(open, close) * (1.0 - std::abs(step(random)) / 4));
      // A whole number from 0 to 2,000,000, since the step's size is at most 0.02.
      const double volume = std::round(std::abs(step(random)) * 1e8);
      out.push_back({time, open, high, low, close, volume, volume * (open + close) / 2});
      time += 60'000;
    }
    return out;
  }();
  return kData;
}

// Appends one array to out and does not clear it. Callers must pass an empty string, or the result
// is two JSON texts run together.
void write_bars(std::string& out) {
  json::Writer w(out);
  w.begin_array();
  for (const Bar& b : bars()) {
    // The calls chain in output order, and each key must be followed at once by its value. The
    // time goes through u64 and so is written as an integer, the rest as doubles.
    w.begin_object()
        .key("time")
        .u64(b.time)
        .key("open")
        .f64(b.open)
        .key("high")
        .f64(b.high)
        .key("low")
        .f64(b.low)
        .key("close")
        .f64(b.close)
        .key("volume")
        .f64(b.volume)
        .key("amount")
        .f64(b.amount)
        .end_object();
  }
  w.end_array();
}

// As a reply is written: a fresh buffer that starts at 128 bytes and grows.
std::string write_streamed() {
  std::string out;
  out.reserve(128);
  write_bars(out);
  return out;
}

// The same bars as write_bars, as a nlohmann tree. The inner braces become an object because each
// element is a pair led by a string.
nlohmann::json build_nlohmann() {
  nlohmann::json array = nlohmann::json::array();
  for (const Bar& b : bars()) {
    array.push_back({{"time", b.time},
                     {"open", b.open},
                     {"high", b.high},
                     {"low", b.low},
                     {"close", b.close},
                     {"volume", b.volume},
                     {"amount", b.amount}});
  }
  return array;
}

void BM_WriteStreamed(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new string on each pass, so the time includes its growth from 128 bytes and its release.
    std::string text = write_streamed();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteStreamed)->Unit(benchmark::kMicrosecond);

// The writer alone, into a buffer kept from the previous run (no growth).
void BM_WriteStreamedReusedBuffer(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // Needed on each pass because write_bars appends; the capacity survives, so later passes do
    // not grow the buffer.
    out.clear();
    write_bars(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteStreamedReusedBuffer)->Unit(benchmark::kMicrosecond);

void BM_NlohmannDump(benchmark::State& state) {
  // Kept out of the loop so that this measures writing only; BM_NlohmannBuildAndDump adds the cost
  // of the tree.
  const nlohmann::json tree = build_nlohmann();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = tree.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMicrosecond);

// Numbers alone: 100,000 doubles of any bit pattern (finite), which take
// the general path of the number text, beside nlohmann writing the same array.
const std::vector<double>& random_doubles() {
  static const std::vector<double> kData = [] {
    std::mt19937_64 random(11);
    std::vector<double> out;
    // Counts accepted values, not draws, so the result has exactly 100,000 numbers however many
    // are rejected.
    while (out.size() < 100'000) {
      const std::uint64_t bits = random();
      double d;
      // Copying the bits is the defined way to reinterpret them; a pointer cast would break the
      // aliasing rules.
      std::memcpy(&d, &bits, sizeof d);
      // JSON has no text for infinity or NaN. Bit patterns with all eleven exponent bits set are
      // dropped, about 1 draw in 2,048; 0x7FF0000000000000, for example, is infinity.
      if (std::isfinite(d)) out.push_back(d);
    }
    return out;
  }();
  return kData;
}

void BM_WriteRandomDoubles(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out);
    w.begin_array();
    for (double d : random_doubles()) w.f64(d);
    w.end_array();
    benchmark::DoNotOptimize(out.data());
  }
  // Counted in numbers and not bytes, because two writers may spell the same double at different
  // lengths.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * random_doubles().size()));
}
BENCHMARK(BM_WriteRandomDoubles)->Unit(benchmark::kMicrosecond);

void BM_NlohmannDumpRandomDoubles(benchmark::State& state) {
  // The vector converts to a JSON array of numbers, once and before the timing starts.
  const nlohmann::json tree = random_doubles();
  for (auto _ : state) {
    std::string text = tree.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * random_doubles().size()));
}
BENCHMARK(BM_NlohmannDumpRandomDoubles)->Unit(benchmark::kMicrosecond);

// nlohmann needs its tree first; this is the cost of the whole reply.
void BM_NlohmannBuildAndDump(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = build_nlohmann().dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NlohmannBuildAndDump)->Unit(benchmark::kMicrosecond);

void BM_Read(benchmark::State& state) {
  // The input is written once by our own writer, and BM_NlohmannParse reads the same text, so the
  // two readers can be compared directly.
  const std::string text = write_streamed();
  for (auto _ : state) {
    auto value = json::read(text);
    if (!value.ok()) state.SkipWithError(value.error().message.c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Read)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = write_streamed();
  for (auto _ : state) {
    // parse() throws on malformed text by default, so there is no result to test here as there is
    // in BM_Read. As there, freeing the tree is part of each iteration.
    nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMicrosecond);

}  // namespace
