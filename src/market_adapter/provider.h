// market_adapter: the provider interface every source of market data
// implements - the operations, the optional quote, catalog and realtime
// facets, and the request records the core hands over. Providers are
// stateless: `descriptor`, `supports_history` and the facet accessors may be
// called from any thread at any time and always give the same answer; the
// data operations run concurrently on blocking-pool threads (realtime `start`
// on the main thread) and keep no per-call state in the provider.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "contracts/app_error.h"
#include "contracts/market_enums.h"
#include "contracts/market_replies.h"
#include "market_adapter/realtime_event.h"

namespace corvane_zozi_lib::market_adapter {

using contracts::AppError;
using contracts::CatalogPage;
using contracts::HistoryResponse;
using contracts::Instrument;
using contracts::ProviderDescriptor;
using contracts::QuoteResponse;

// Request records. Each is passed by value: the operation owns it.

struct QuoteRequest {
  std::string provider_id;
  std::string symbol;  // canonical "VENUE:CODE"
  contracts::SymbolKind kind = contracts::SymbolKind::stock;
};

// The history count every provider answers: the caller's count clamped to
// this range (a market query refuses a count outside it).
inline constexpr std::uint64_t kMinHistoryCount = 2;
inline constexpr std::uint64_t kMaxHistoryCount = 12000;

struct HistoryRequest {
  std::string provider_id;
  std::string symbol;       // canonical "VENUE:CODE"
  std::uint64_t count = 0;  // bars or points wanted; router and providers clamp it
  contracts::Adjustment adjustment = contracts::Adjustment::none;
  bool include_quote = false;  // also fetch a quote snapshot
  contracts::SymbolKind kind = contracts::SymbolKind::stock;
  contracts::Resolution resolution = contracts::Resolution::d1;
};

struct CatalogRequest {
  std::string provider_id;
  std::string venue;
};

struct CatalogPageRequest {
  std::string provider_id;
  std::string venue;
  std::optional<std::string> cursor;  // decimal offset text for the default pager
  std::uint64_t limit = 0;
};

// The process-wide current realtime request id: only ever raised. A stream
// runs while it equals its own request's id.
using RealtimeRequestIdCell = std::atomic<std::uint64_t>;

// One realtime subscription as handed to a provider's realtime facet; the
// streams keep it for the life of the subscription.
struct RealtimeRequest {
  std::string symbol;       // canonical "VENUE:CODE"
  std::string provider_id;  // the routed provider's descriptor id
  std::shared_ptr<const RealtimeRequestIdCell> state;
  std::uint64_t request_id = 0;
  contracts::SymbolKind kind = contracts::SymbolKind::stock;
  contracts::Resolution resolution = contracts::Resolution::m1;

  // True once a later start or stop has moved the current id off this one.
  // A request without state counts as stale.
  bool is_stale() const { return !state || state->load(std::memory_order_acquire) != request_id; }
};

// Where a realtime stream hands its updates. Implemented by the realtime
// emitter; callable from any thread, by several threads at once.
class RealtimeSink {
 public:
  virtual ~RealtimeSink() = default;
  // Fails with realtime_emit_failed when the update could not be delivered.
  virtual Result<Unit, AppError> emit(RealtimeEvent event) = 0;
};

class QuoteFacet {
 public:
  virtual ~QuoteFacet() = default;
  // Blocking.
  virtual Result<QuoteResponse, AppError> quote(QuoteRequest request) const = 0;
};

class CatalogFacet {
 public:
  virtual ~CatalogFacet() = default;
  // The provider's whole catalog for the venue. Blocking.
  virtual Result<std::vector<Instrument>, AppError> catalog(CatalogRequest request) const = 0;
  // One page. Blocking. Providers without paging of their own derive from
  // OffsetPagedCatalog (catalog_paging.h).
  virtual Result<CatalogPage, AppError> catalog_page(CatalogPageRequest request) const = 0;
};

class RealtimeFacet {
 public:
  virtual ~RealtimeFacet() = default;
  // Sets the subscription up and returns without waiting for data; the
  // provider's own threads then feed the sink until `request.is_stale()`.
  virtual Result<Unit, AppError> start(RealtimeRequest request, std::shared_ptr<RealtimeSink> sink) const = 0;
};

class MarketProvider {
 public:
  virtual ~MarketProvider() = default;

  // The provider's descriptor; never changes.
  virtual const ProviderDescriptor& descriptor() const = 0;
  virtual bool supports_history() const { return true; }
  // Blocks until the data is fetched.
  virtual Result<HistoryResponse, AppError> history(HistoryRequest request) const = 0;

  // The provider seen as a facet, or nullptr when it has none. The pointer
  // lives as long as the provider.
  virtual const QuoteFacet* quote_facet() const { return nullptr; }
  virtual const CatalogFacet* catalog_facet() const { return nullptr; }
  virtual const RealtimeFacet* realtime_facet() const { return nullptr; }
};

// How the registry holds a provider: copies share the (stateless) provider.
using ProviderHandle = std::shared_ptr<const MarketProvider>;

}  // namespace corvane_zozi_lib::market_adapter
