// Test support for the market command bodies: the real dispatcher over the
// fake providers and fake TDX services, with the diagnostic lines captured.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/market_replies.h"
#include "diagnostics/diagnostics.h"
#include "fake_providers/fake_providers.h"
#include "lib/harness.h"
#include "lib/market_commands/tdx_services.h"
#include "market_adapter/history_incarnation.h"

namespace corvane_zozi_lib::lib::testing {

using contracts::AppError;
using contracts::HostProbe;
using contracts::RecentTradesResponse;
using contracts::SymbolKind;
using fake_providers::FakeProvider;
using fake_providers::Gate;
using fake_providers::Operation;

// 19 probes of which the first `healthy` answered.
inline std::vector<HostProbe> fake_probes(std::size_t healthy, std::size_t total = 19) {
  std::vector<HostProbe> probes;
  for (std::size_t i = 0; i < total; ++i) {
    HostProbe probe;
    probe.host = "127.0.0." + std::to_string(i + 1) + ":7709";
    probe.ok = i < healthy;
    probe.latency_ms = 10.0 + static_cast<double>(i);
    if (!probe.ok) probe.error = "connect refused";
    probes.push_back(std::move(probe));
  }
  return probes;
}

// Everything but the symbol is fixed, so a test can build the same reply again and compare its
// serialized text with an answer. The two trades share one millisecond value and differ by 1 in
// their first field; the second has no side, which puts the empty optional through serialization
// too.
inline RecentTradesResponse fake_trades(const std::string& symbol) {
  RecentTradesResponse r;
  r.provider_id = "tdx";
  r.symbol = symbol;
  r.source = "corvane-tdx-transactions";
  r.received_at = 1710480000;
  contracts::RecentTrade buy{1710466200000000, 1710466200000, 12.34, 500.0, 3, contracts::TradeSide::buy};
  contracts::RecentTrade none{1710466200000001, 1710466200000, 12.35, 100.0, 1, std::nullopt};
  r.trades = {buy, none};
  r.diagnostics = {"corvane-tdx", "127.0.0.1:7709", 3.5};
  return r;
}

// Stands in for the TDX services: it records each trades request, counts calls, and answers from a
// handler a test installed or, without one, from fake_trades and fake_probes(3). The overrides are
// const, so what they record has to be mutable.
class FakeTdxServices final : public TdxServices {
 public:
  using TradesFn = std::function<Result<RecentTradesResponse, AppError>(const std::string&, SymbolKind, std::uint64_t)>;
  using BenchmarkFn = std::function<Result<std::vector<HostProbe>, AppError>()>;

  void on_trades(TradesFn fn) {
    std::lock_guard lock(mutex_);
    trades_ = std::move(fn);
  }
  void on_benchmark(BenchmarkFn fn) {
    std::lock_guard lock(mutex_);
    benchmark_ = std::move(fn);
  }

  Result<RecentTradesResponse, AppError> recent_trades(std::string symbol, SymbolKind kind,
                                                       std::uint64_t count) const override {
    // Counted before the handler runs, so a call whose handler throws or returns an error still
    // counts.
    ++trades_calls;
    TradesFn fn;
    {
      std::lock_guard lock(mutex_);
      last_symbol_ = symbol;
      last_kind_ = kind;
      last_count_ = count;
      // The handler is copied under the lock but run after it is released. Running it inside would
      // block last_symbol() and the other readers for as long as the handler waits, and would
      // deadlock a handler that calls them. The copy also survives on_trades replacing the handler
      // meanwhile.
      fn = trades_;
    }
    if (fn) return fn(symbol, kind, count);
    return fake_trades(symbol);
  }
  Result<std::vector<HostProbe>, AppError> run_benchmark() const override {
    ++benchmark_calls;
    BenchmarkFn fn;
    {
      std::lock_guard lock(mutex_);
      // Same pattern as recent_trades: copy under the lock, call outside it.
      fn = benchmark_;
    }
    if (fn) return fn();
    return fake_probes(3);
  }

  std::string last_symbol() const {
    std::lock_guard lock(mutex_);
    return last_symbol_;
  }
  SymbolKind last_kind() const {
    std::lock_guard lock(mutex_);
    return last_kind_;
  }
  std::uint64_t last_count() const {
    std::lock_guard lock(mutex_);
    return last_count_;
  }

  // Atomic because commands may run on another thread than the test that reads the counts; no lock
  // is taken for them.
  mutable std::atomic<int> trades_calls{0};
  mutable std::atomic<int> benchmark_calls{0};

 private:
  // Guards both handlers and the three last_* values, which are written together so that they
  // belong to one request.
  mutable std::mutex mutex_;
  TradesFn trades_;
  BenchmarkFn benchmark_;
  mutable std::string last_symbol_;
  // Before the first call these read stock and 0, which a real request could also give; check
  // trades_calls to tell the two apart.
  mutable SymbolKind last_kind_ = SymbolKind::stock;
  mutable std::uint64_t last_count_ = 0;
};

// Diagnostic lines written while it lives (without their line feeds).
class LineCapture {
 public:
  // The sink owns a share of the box instead of pointing at this object, so a line written through
  // a surviving copy of the sink still lands in live memory.
  LineCapture() : box_(std::make_shared<Box>()) {
    diagnostics::set_sink([box = box_](std::string_view line) {
      std::lock_guard lock(box->mutex);
      // Drops one final line feed only; a line feed inside the text stays, so a test can notice
      // it.
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      box->lines.emplace_back(line);
    });
  }
  // Clears the sink and does not put back an earlier one, so captures are not meant to be nested.
  ~LineCapture() { diagnostics::set_sink(nullptr); }
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

  // Lines whose event name is `event`.
  std::vector<std::string> of(std::string_view event) const {
    std::vector<std::string> out;
    std::lock_guard lock(box_->mutex);
    for (const auto& line : box_->lines) {
      // The name must end at a space or at the end of the line. Without that check "market.hosts"
      // would also match "market.hosts.benchmark healthy=3 total=19".
      if (line.size() >= event.size() && line.compare(0, event.size(), event) == 0 &&
          (line.size() == event.size() || line[event.size()] == ' ')) {
        out.push_back(line);
      }
    }
    return out;
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(box_->mutex);
    return box_->lines;
  }

 private:
  struct Box {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Box> box_;
};

// The dispatcher over the six built-in ids served by fakes.
class MarketHarness {
 public:
  explicit MarketHarness(runtime::TaskRuntime::Options options = runtime::TaskRuntime::default_options())
      : fakes(fake_providers::builtin_fakes()),
        tdx_services(std::make_shared<FakeTdxServices>()),
        harness(std::make_unique<Harness>(options)) {
    auto router = fake_providers::fake_router(fakes);
    // Throws instead of going on, as the commands under test need a router among the states.
    if (!router) throw std::runtime_error(router.error().debug_text());
    harness->app.states().manage(std::make_shared<market_router::MarketRouter>(std::move(router).value()),
                                 "MarketRouter");
    // The conversion registers the state as the TdxServices interface, while tdx_services keeps
    // the concrete type for the same object, so tests can install handlers and read counts after
    // this.
    harness->app.states().manage(std::shared_ptr<TdxServices>(tdx_services), "TdxServices");
  }

  std::shared_ptr<FakeProvider> fake(std::string_view id) const { return fakes.by_id(id); }

  Answer call(std::string name, std::string_view args_json) { return harness->call(std::move(name), J(args_json)); }

  // Starts a call and returns its pending answer without waiting.
  Pending start(std::string name, std::string_view args_json) {
    // The same pending goes into the call and back to the caller, who can wait() on it or read
    // count(). It holds the address of this harness's runtime, so use it only while the
    // MarketHarness lives.
    Pending pending(&harness->runtime);
    harness->app.invoke(harness->make_call(std::move(name), J(args_json), std::string("main"), pending));
    return pending;
  }

  // The order matters: members are built downwards and destroyed upwards, so the harness and its
  // runtime go first, while the fakes and the service they call are still held.
  fake_providers::FakeSet fakes;
  std::shared_ptr<FakeTdxServices> tdx_services;
  std::unique_ptr<Harness> harness;
};

// The {code, message} of an AppError rejection (empty when it is not one).
inline AppError app_error(const Answer& answer) {
  if (answer.ok) return {};
  json::Value v = answer.value();
  const json::Value* code = v.find("code");
  const json::Value* message = v.find("message");
  // Exactly two string members are accepted. A success, a third member or a non-string code all
  // give an empty AppError, so a comparison with an expected code fails plainly.
  if (!code || !message || !code->is_string() || !message->is_string() || v.as_object().size() != 2) return {};
  return AppError{code->as_string(), message->as_string()};
}

// The member keys of a JSON object, in text order.
inline std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> out;
  // A value that is not an object gives no keys, the same result as an empty object.
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.as_object()) out.push_back(key);
  return out;
}

// A fresh range of incarnations above every one admitted so far in this process.
inline std::uint64_t fresh_incarnation() { return market_adapter::current_history_incarnation() + 1000; }

// get_history_bars arguments.
inline std::string history_args(std::string_view provider_id, std::string_view symbol, std::string_view kind,
                                std::uint64_t incarnation, std::uint64_t count = 100,
                                std::string_view resolution = "1D", std::string_view adjustment = "none",
                                bool include_quote = false) {
  // The texts are pasted in without JSON escaping, so arguments must hold no quotes or
  // backslashes. The count, the flag and the incarnation are written bare, as JSON numbers and a
  // boolean.
  return std::string(R"({"providerId":")") + std::string(provider_id) + R"(","symbol":")" + std::string(symbol) +
         R"(","kind":")" + std::string(kind) + R"(","resolution":")" + std::string(resolution) + R"(","adjustment":")" +
         std::string(adjustment) + R"(","count":)" + std::to_string(count) + R"(,"includeQuote":)" +
         (include_quote ? "true" : "false") + R"(,"requestIncarnation":)" + std::to_string(incarnation) + "}";
}

inline std::string activate_args(std::uint64_t incarnation) {
  return R"({"requestIncarnation":)" + std::to_string(incarnation) + "}";
}

}  // namespace corvane_zozi_lib::lib::testing
