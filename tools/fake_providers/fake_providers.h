// fake_providers: market providers for tests and cz-invoke. Each fake has a
// configurable descriptor and facets, answers good data by default, can be
// told to answer anything else per operation, counts its calls, remembers
// the last request of each kind, and can block its calls on a Gate. All
// members are safe from any thread; handlers are swapped under a lock and
// run outside it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/bars.h"
#include "contracts/market_replies.h"
#include "market_adapter/provider.h"
#include "market_router/market_router.h"

namespace corvane_zozi_lib::fake_providers {

using contracts::AppError;
using market_adapter::CatalogPageRequest;
using market_adapter::CatalogRequest;
using market_adapter::HistoryRequest;
using market_adapter::QuoteRequest;
using market_adapter::RealtimeRequest;
using market_adapter::RealtimeSink;

// A barrier that blocked calls wait at while it is closed.
class Gate {
 public:
  explicit Gate(bool open = false) : open_(open) {}

  void open();
  void close();
  // Waits while the gate is closed.
  void pass();
  // Waits until at least `count` callers are waiting in pass().
  void wait_for_waiting(std::size_t count);
  std::size_t waiting() const;
  // Callers that have come through pass() so far.
  std::size_t passed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_;
  std::size_t waiting_ = 0;
  std::size_t passed_ = 0;
};

enum class Operation { history, quote, catalog, catalog_page, realtime_start };

struct FakeFacets {
  bool quote = false;
  bool catalog = false;
  bool realtime = false;
  bool supports_history = true;
};

class FakeProvider final : public market_adapter::MarketProvider,
                           public market_adapter::QuoteFacet,
                           public market_adapter::CatalogFacet,
                           public market_adapter::RealtimeFacet {
 public:
  using HistoryFn = std::function<Result<contracts::HistoryResponse, AppError>(const HistoryRequest&)>;
  using QuoteFn = std::function<Result<contracts::QuoteResponse, AppError>(const QuoteRequest&)>;
  using CatalogFn = std::function<Result<std::vector<contracts::Instrument>, AppError>(const CatalogRequest&)>;
  using CatalogPageFn = std::function<Result<contracts::CatalogPage, AppError>(const CatalogPageRequest&)>;
  using RealtimeFn =
      std::function<Result<Unit, AppError>(const RealtimeRequest&, const std::shared_ptr<RealtimeSink>&)>;
  // Runs at the start of every data operation, on the calling thread; may block.
  using Hook = std::function<void(Operation)>;

  FakeProvider(contracts::ProviderDescriptor descriptor, FakeFacets facets);

  // Replace the default (good) answers. An empty function restores the default.
  void on_history(HistoryFn fn);
  void on_quote(QuoteFn fn);
  void on_catalog(CatalogFn fn);
  // Default: the offset pager over this fake's catalog.
  void on_catalog_page(CatalogPageFn fn);
  // Default: emits one "connected" status event and answers success.
  void on_realtime(RealtimeFn fn);
  void before_call(Hook hook);
  // Every data operation waits at `gate` (nullptr: no gate).
  void block_on(std::shared_ptr<Gate> gate);
  // Size of the default catalog (per venue); 3 unless set.
  void set_catalog_size(std::size_t size);

  std::uint64_t calls(Operation op) const;
  std::uint64_t total_calls() const;
  std::optional<HistoryRequest> last_history_request() const;
  std::optional<QuoteRequest> last_quote_request() const;
  std::optional<CatalogRequest> last_catalog_request() const;
  std::optional<CatalogPageRequest> last_catalog_page_request() const;
  std::optional<RealtimeRequest> last_realtime_request() const;

  // MarketProvider
  const contracts::ProviderDescriptor& descriptor() const override { return descriptor_; }
  bool supports_history() const override { return facets_.supports_history; }
  Result<contracts::HistoryResponse, AppError> history(HistoryRequest request) const override;
  const market_adapter::QuoteFacet* quote_facet() const override { return facets_.quote ? this : nullptr; }
  const market_adapter::CatalogFacet* catalog_facet() const override { return facets_.catalog ? this : nullptr; }
  const market_adapter::RealtimeFacet* realtime_facet() const override { return facets_.realtime ? this : nullptr; }
  // Facets
  Result<contracts::QuoteResponse, AppError> quote(QuoteRequest request) const override;
  Result<std::vector<contracts::Instrument>, AppError> catalog(CatalogRequest request) const override;
  Result<contracts::CatalogPage, AppError> catalog_page(CatalogPageRequest request) const override;
  Result<Unit, AppError> start(RealtimeRequest request, std::shared_ptr<RealtimeSink> sink) const override;

 private:
  void enter(Operation op) const;

  const contracts::ProviderDescriptor descriptor_;
  const FakeFacets facets_;

  mutable std::mutex mutex_;
  HistoryFn history_fn_;
  QuoteFn quote_fn_;
  CatalogFn catalog_fn_;
  CatalogPageFn catalog_page_fn_;
  RealtimeFn realtime_fn_;
  Hook hook_;
  std::shared_ptr<Gate> gate_;
  std::size_t catalog_size_ = 3;
  mutable std::uint64_t calls_[5] = {};
  mutable std::optional<HistoryRequest> last_history_;
  mutable std::optional<QuoteRequest> last_quote_;
  mutable std::optional<CatalogRequest> last_catalog_;
  mutable std::optional<CatalogPageRequest> last_catalog_page_;
  mutable std::optional<RealtimeRequest> last_realtime_;
};

// Good answers.

// The source name that matches `provider_id`: "corvane-" + id with '_' as '-'.
std::string source_for(std::string_view provider_id);
// `count` rising bars with positive prices, `step` seconds apart.
std::vector<contracts::Bar> good_bars(std::size_t count, std::int64_t first_time = 1700000000, std::int64_t step = 60);
std::vector<contracts::ProbabilityPoint> good_points(std::size_t count, std::int64_t first_time = 1700000000,
                                                     std::int64_t step = 60);
contracts::QuoteSnapshot good_snapshot();
// What the fake answers by default: as many bars (or points, for kind
// "prediction") as the clamped count asks for.
contracts::HistoryResponse good_history(const contracts::ProviderDescriptor& descriptor, const HistoryRequest& request);
contracts::QuoteResponse good_quote(const contracts::ProviderDescriptor& descriptor, const QuoteRequest& request);
// One instrument of `venue` with code `code`; prediction kind gets metadata
// whose opposing symbol is "<venue>:<code>-NO".
contracts::Instrument good_instrument(std::string_view provider_id, std::string_view venue, std::string_view code,
                                      contracts::SymbolKind kind);
// `count` distinct instruments of the descriptor's first kind.
std::vector<contracts::Instrument> good_catalog(const contracts::ProviderDescriptor& descriptor, std::string_view venue,
                                                std::size_t count);

// Descriptors.

// A well-formed descriptor for tests: version "1", contract "3", enabled, ten
// resolutions, adjustment "none", flags from `facets`.
contracts::ProviderDescriptor make_descriptor(std::string_view id, std::string_view display_name,
                                              std::vector<std::string> venues, std::vector<contracts::SymbolKind> kinds,
                                              FakeFacets facets);

// The six built-in providers as fakes.

struct FakeSet {
  std::vector<std::shared_ptr<FakeProvider>> providers;  // registration order

  std::shared_ptr<FakeProvider> by_id(std::string_view id) const;
  std::vector<market_adapter::ProviderHandle> handles() const;
};

// Fakes with the built-in descriptors and facets, in registration order.
FakeSet builtin_fakes();
// A router over `fakes` (edition "cn", every fake enabled).
Result<market_router::MarketRouter, AppError> fake_router(const FakeSet& fakes);

}  // namespace corvane_zozi_lib::fake_providers
