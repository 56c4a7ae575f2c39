/*
 * Stands in for real market providers with scripted or canned answers whose calls can be watched
 * and held. An operation records its request and copies its handler under the lock, passes through
 * enter(), which counts it, runs the hook and waits at the gate, and only then runs the handler or
 * builds a default answer from the good_* functions. Whatever was copied before the wait stays in
 * force for that call, so a test sets up handlers before it starts the call. The set and router
 * helpers at the end wrap the built-in descriptors in such fakes.
 */
#include "fake_providers/fake_providers.h"

#include <algorithm>
#include <utility>

#include "market_adapter/catalog_paging.h"
#include "market_providers/builtin.h"
#include "market_router/market_router.h"

namespace corvane_zozi_lib::fake_providers {

namespace {

using contracts::Bar;
using contracts::HistoryResponse;
using contracts::Instrument;
using contracts::ProbabilityPoint;
using contracts::ProviderDescriptor;
using contracts::QuoteSnapshot;
using contracts::SymbolKind;

// The enumerator's position is its slot in calls_, which has five elements, so a new Operation
// also needs a larger array.
std::size_t index_of(Operation op) { return static_cast<std::size_t>(op); }

}  // namespace

// Gate

void Gate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

// Nobody is notified, since closing cannot satisfy a waiter. A caller that open() woke but that
// has not yet retaken the lock finds open_ false again and goes on waiting.
void Gate::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

// Counts the caller as waiting before it sleeps and announces that, which is what wakes
// wait_for_waiting(). With the gate open the wait returns without giving up the lock, so waiting()
// never shows such a caller. Both kinds of waiter share changed_, hence notify_all: a single
// wake-up could go to the wrong one.
void Gate::pass() {
  std::unique_lock lock(mutex_);
  ++waiting_;
  changed_.notify_all();
  changed_.wait(lock, [this] { return open_; });
  --waiting_;
  ++passed_;
  changed_.notify_all();
}

// Has no timeout: it returns only once enough callers are held at a closed gate, or at once for a
// count of 0.
void Gate::wait_for_waiting(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return waiting_ >= count; });
}

std::size_t Gate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::size_t Gate::passed() const {
  std::lock_guard lock(mutex_);
  return passed_;
}

// FakeProvider

FakeProvider::FakeProvider(ProviderDescriptor descriptor, FakeFacets facets)
    : descriptor_(std::move(descriptor)), facets_(facets) {}

// A call that has already copied the old handler still finishes with it; the new one applies to
// later calls.
void FakeProvider::on_history(HistoryFn fn) {
  std::lock_guard lock(mutex_);
  history_fn_ = std::move(fn);
}
void FakeProvider::on_quote(QuoteFn fn) {
  std::lock_guard lock(mutex_);
  quote_fn_ = std::move(fn);
}
void FakeProvider::on_catalog(CatalogFn fn) {
  std::lock_guard lock(mutex_);
  catalog_fn_ = std::move(fn);
}
void FakeProvider::on_catalog_page(CatalogPageFn fn) {
  std::lock_guard lock(mutex_);
  catalog_page_fn_ = std::move(fn);
}
void FakeProvider::on_realtime(RealtimeFn fn) {
  std::lock_guard lock(mutex_);
  realtime_fn_ = std::move(fn);
}
void FakeProvider::before_call(Hook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}
// Calls already waiting stay at the old gate, which their own shared_ptr keeps alive, so that gate
// must still be opened to release them.
void FakeProvider::block_on(std::shared_ptr<Gate> gate) {
  std::lock_guard lock(mutex_);
  gate_ = std::move(gate);
}
void FakeProvider::set_catalog_size(std::size_t size) {
  std::lock_guard lock(mutex_);
  catalog_size_ = size;
}

// A call counts from the moment it enters, before the hook and the gate, so a blocked call is
// already included.
std::uint64_t FakeProvider::calls(Operation op) const {
  std::lock_guard lock(mutex_);
  return calls_[index_of(op)];
}

std::uint64_t FakeProvider::total_calls() const {
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (std::uint64_t c : calls_) total += c;
  return total;
}

// Empty until the first call; afterwards a copy, which later calls do not change.
std::optional<HistoryRequest> FakeProvider::last_history_request() const {
  std::lock_guard lock(mutex_);
  return last_history_;
}
std::optional<QuoteRequest> FakeProvider::last_quote_request() const {
  std::lock_guard lock(mutex_);
  return last_quote_;
}
std::optional<CatalogRequest> FakeProvider::last_catalog_request() const {
  std::lock_guard lock(mutex_);
  return last_catalog_;
}
std::optional<CatalogPageRequest> FakeProvider::last_catalog_page_request() const {
  std::lock_guard lock(mutex_);
  return last_catalog_page_;
}
std::optional<RealtimeRequest> FakeProvider::last_realtime_request() const {
  std::lock_guard lock(mutex_);
  return last_realtime_;
}

// Hook and gate are copied so that both run without mutex_. Blocking with it held would stall
// every other operation and setter, and a hook that called back into this fake would deadlock.
void FakeProvider::enter(Operation op) const {
  Hook hook;
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mutex_);
    ++calls_[index_of(op)];
    hook = hook_;
    gate = gate_;
  }
  // The gate was copied above, so a hook that calls block_on() affects later calls, not this one.
  if (hook) hook(op);
  if (gate) gate->pass();
}

// The request is stored before enter() counts the call, so a test that sees the count rise, or a
// caller waiting at the gate, can already read the request.
Result<HistoryResponse, AppError> FakeProvider::history(HistoryRequest request) const {
  HistoryFn fn;
  {
    std::lock_guard lock(mutex_);
    last_history_ = request;
    fn = history_fn_;
  }
  enter(Operation::history);
  if (fn) return fn(request);
  return good_history(descriptor_, request);
}

Result<contracts::QuoteResponse, AppError> FakeProvider::quote(QuoteRequest request) const {
  QuoteFn fn;
  {
    std::lock_guard lock(mutex_);
    last_quote_ = request;
    fn = quote_fn_;
  }
  enter(Operation::quote);
  if (fn) return fn(request);
  return good_quote(descriptor_, request);
}

Result<std::vector<Instrument>, AppError> FakeProvider::catalog(CatalogRequest request) const {
  CatalogFn fn;
  std::size_t size;
  {
    std::lock_guard lock(mutex_);
    last_catalog_ = request;
    fn = catalog_fn_;
    size = catalog_size_;
  }
  enter(Operation::catalog);
  if (fn) return fn(request);
  return good_catalog(descriptor_, request.venue, size);
}

// By default one page request also runs catalog(), so the hook and the gate are met a second time,
// last_catalog_ is overwritten, and a handler set with on_catalog() supplies the entries.
Result<contracts::CatalogPage, AppError> FakeProvider::catalog_page(CatalogPageRequest request) const {
  CatalogPageFn fn;
  {
    std::lock_guard lock(mutex_);
    last_catalog_page_ = request;
    fn = catalog_page_fn_;
  }
  enter(Operation::catalog_page);
  if (fn) return fn(request);
  // The default pager over this fake's catalog answer (which counts as a
  // catalog call, as the real pager's fetch would).
  return market_adapter::page_catalog(std::move(request), static_cast<const market_adapter::CatalogFacet&>(*this));
}

// The default event is emitted before this returns, on the calling thread. Its result is dropped,
// so start succeeds even if the sink refuses it, and a null sink just gets no event. A custom
// handler must emit its own events.
Result<Unit, AppError> FakeProvider::start(RealtimeRequest request, std::shared_ptr<RealtimeSink> sink) const {
  RealtimeFn fn;
  {
    std::lock_guard lock(mutex_);
    last_realtime_ = request;
    fn = realtime_fn_;
  }
  enter(Operation::realtime_start);
  if (fn) return fn(request, sink);
  contracts::RealtimeStatusEvent status;
  status.header.request_id = request.request_id;
  status.header.provider_id = request.provider_id;
  status.header.symbol = request.symbol;
  status.header.resolution = request.resolution;
  status.status = "connected";
  if (sink) (void)sink->emit(market_adapter::RealtimeEvent{std::move(status)});
  return Unit{};
}

// Good answers

std::string source_for(std::string_view provider_id) {
  std::string out = "corvane-";
  for (char c : provider_id) out.push_back(c == '_' ? '-' : c);
  return out;
}

std::vector<Bar> good_bars(std::size_t count, std::int64_t first_time, std::int64_t step) {
  std::vector<Bar> bars;
  bars.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The base repeats every 50 bars: bar 49 opens at 149 and bar 50 at 100 again. Low stays under
    // open and close, and high above both.
    double base = 100.0 + static_cast<double>(i % 50);
    Bar b;
    b.time = first_time + static_cast<std::int64_t>(i) * step;
    b.open = base;
    b.high = base + 2.0;
    b.low = base - 1.0;
    b.close = base + 1.0;
    b.volume = 1000.0 + static_cast<double>(i);
    bars.push_back(b);
  }
  return bars;
}

std::vector<ProbabilityPoint> good_points(std::size_t count, std::int64_t first_time, std::int64_t step) {
  std::vector<ProbabilityPoint> points;
  points.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Values run from 10 to 89 and then start over: point 79 has 89, point 80 has 10.
    points.push_back(
        ProbabilityPoint{first_time + static_cast<std::int64_t>(i) * step, static_cast<double>(10 + i % 80)});
  }
  return points;
}

// The numbers agree with each other: low 99.5, open 100.5, last 101, high 102, with the best bid
// 100.9 and best ask 101.1 around the last price.
QuoteSnapshot good_snapshot() {
  QuoteSnapshot q;
  q.last = 101.0;
  q.previous_close = 100.0;
  q.open = 100.5;
  q.high = 102.0;
  q.low = 99.5;
  q.volume = 12345.0;
  q.amount = 1234567.0;
  q.received_at = 1700000000;
  q.bids = {{100.9, 10.0}, {100.8, 20.0}};
  q.asks = {{101.1, 10.0}, {101.2, 20.0}};
  return q;
}

HistoryResponse good_history(const ProviderDescriptor& descriptor, const HistoryRequest& request) {
  const auto n = static_cast<std::size_t>(market_router::history_limit(request.count));
  HistoryResponse h;
  h.symbol = request.symbol;
  if (request.kind == SymbolKind::prediction) {
    h.series_kind = contracts::MarketSeriesKind::probability;
    h.points = good_points(n);
  } else {
    h.series_kind = contracts::MarketSeriesKind::ohlcv;
    h.bars = good_bars(n);
  }
  h.diagnostics.source = source_for(descriptor.id);
  h.diagnostics.host = "fake";
  h.diagnostics.latency_ms = 1.0;
  // A quote needs both the request's flag and the descriptor's capability; the fake's own facets
  // are not consulted.
  if (request.include_quote && descriptor.capabilities.quote) h.quote = good_snapshot();
  return h;
}

contracts::QuoteResponse good_quote(const ProviderDescriptor& descriptor, const QuoteRequest& request) {
  return contracts::QuoteResponse{descriptor.id, request.symbol, source_for(descriptor.id), good_snapshot()};
}

Instrument good_instrument(std::string_view provider_id, std::string_view venue, std::string_view code,
                           SymbolKind kind) {
  Instrument item;
  item.provider_id = std::string(provider_id);
  item.symbol = std::string(venue) + ":" + std::string(code);
  item.name = "Fake " + std::string(code);
  item.kind = kind;
  if (kind == SymbolKind::crypto) {
    item.base_asset = std::string(code);
    item.quote_asset = "USDT";
  }
  // Uses item.symbol, so it must come after the symbol is set.
  if (kind == SymbolKind::prediction) {
    contracts::PredictionMarketInfo p;
    p.condition_id = "0xcondition" + std::string(code);
    p.outcome = "YES";
    p.opposing_symbol = item.symbol + "-NO";
    p.description = "Will it happen?";
    p.volume = 1000.0;
    p.liquidity = 500.0;
    p.probability = 42.0;
    p.change24h = -1.5;
    item.prediction = std::move(p);
  }
  return item;
}

std::vector<Instrument> good_catalog(const ProviderDescriptor& descriptor, std::string_view venue, std::size_t count) {
  // kinds[0] on an empty list would be undefined behaviour, so a descriptor without kinds yields
  // stocks.
  SymbolKind kind = descriptor.capabilities.kinds.empty() ? SymbolKind::stock : descriptor.capabilities.kinds[0];
  std::vector<Instrument> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(good_instrument(descriptor.id, venue, "C" + std::to_string(i), kind));
  }
  return out;
}

ProviderDescriptor make_descriptor(std::string_view id, std::string_view display_name, std::vector<std::string> venues,
                                   std::vector<SymbolKind> kinds, FakeFacets facets) {
  // Fields not overwritten below keep the values of this built-in descriptor. Pass the same facets
  // to FakeProvider, or its facet pointers will disagree with these flags.
  ProviderDescriptor d = market_providers::binance_spot_descriptor();
  d.id = std::string(id);
  d.display_name = std::string(display_name);
  d.capabilities.catalog = facets.catalog;
  d.capabilities.history = facets.supports_history;
  d.capabilities.quote = facets.quote;
  d.capabilities.realtime = facets.realtime;
  d.capabilities.venues = std::move(venues);
  d.capabilities.kinds = std::move(kinds);
  return d;
}

// The six built-in providers as fakes

std::shared_ptr<FakeProvider> FakeSet::by_id(std::string_view id) const {
  // The first match wins; an unknown id gives nullptr.
  for (const auto& p : providers) {
    if (p->descriptor().id == id) return p;
  }
  return nullptr;
}

std::vector<market_adapter::ProviderHandle> FakeSet::handles() const { return {providers.begin(), providers.end()}; }

FakeSet builtin_fakes() {
  FakeSet set;
  for (const ProviderDescriptor* d : market_providers::builtin_descriptors()) {
    const auto& caps = d->capabilities;
    // The facets are filled by position and all are bool, so a swapped pair would compile
    // unnoticed; keep the order of FakeFacets.
    set.providers.push_back(
        std::make_shared<FakeProvider>(*d, FakeFacets{caps.quote, caps.catalog, caps.realtime, caps.history}));
  }
  return set;
}

Result<market_router::MarketRouter, AppError> fake_router(const FakeSet& fakes) {
  return market_router::registry_of(fakes.handles());
}

}  // namespace corvane_zozi_lib::fake_providers
