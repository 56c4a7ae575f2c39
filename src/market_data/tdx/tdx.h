// market_data/tdx: the "tdx" provider's work over the TDX quote hosts -
// quotes, bar history at all ten resolutions with forward adjustment, recent
// trades and the host benchmark - each run with failover through the host
// pool (market_data/hosts) and answered as the shared market records or an
// AppError. A TdxService is a cheap handle on a host table and the pool's
// slots; every operation blocks on the network, may run on many threads at
// once and keeps no state of its own between calls (the pool and its
// connection are the pool's, under its locks). Pure parts: security.h,
// history_plan.h, aggregation.h, adjustment.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "contracts/app_error.h"
#include "contracts/bars.h"
#include "contracts/market_enums.h"
#include "contracts/market_replies.h"
#include "diagnostics/diagnostics.h"
#include "market_adapter/provider_ids.h"
#include "market_data/clock/civil_date.h"
#include "market_data/hosts/host_pool.h"
#include "market_data/tdx/history_plan.h"

namespace corvane_zozi_lib::market_data::tdx {

inline constexpr std::string_view kProviderId = market_adapter::kTdxProviderId;
inline constexpr std::string_view kSource = "corvane-tdx";
inline constexpr std::string_view kTradesSource = "corvane-tdx-transactions";
inline constexpr std::uint16_t kMaxRecentTrades = 800;
inline constexpr std::string_view kHistoryCancelledMessage = "历史行情请求已被新选择替代";

// Where a service reads time, learns of the market query running on the
// calling thread, and writes its diagnostic lines. Empty members take the
// defaults.
struct ServiceOptions {
  std::function<std::int64_t()> unix_now;             // wall clock, Unix seconds
  hosts::QueryGate gate;                              // installed_query_gate()
  std::function<void(const diagnostics::Line&)> log;  // Line::emit
  std::chrono::nanoseconds timeout = hosts::kConnectionTimeout;
  std::chrono::nanoseconds cooldown = hosts::kCooldown;
  std::function<hosts::Instant()> steady_now;  // the pool's clock
};

// What one host's quote step found.
struct QuoteFound {
  contracts::QuoteSnapshot snapshot;
  std::uint8_t raw_market = 0;
  std::string raw_code;
};

// What one host's history step found.
struct HistoryOutcome {
  std::vector<contracts::Bar> bars;
  std::optional<contracts::QuoteSnapshot> quote;  // not yet checked with is_valid
  RepairStats repairs;
  std::uint64_t non_positive = 0;  // counted for "qfq" only
};

class TdxService {
 public:
  // Over the process-wide pool and connection slots (one per process,
  // whatever the table), or the kept failure of building them.
  static Result<TdxService, contracts::AppError> shared(hosts::HostTable table = hosts::HostTable::defaults(),
                                                        ServiceOptions options = {});
  // Over slots of the caller's own (tests); they must outlive the service.
  TdxService(hosts::HostTable table, hosts::HostPoolSlot& pool, hosts::ActiveConnectionSlot& connection,
             ServiceOptions options = {});

  const hosts::HostPool& pool() const { return pool_; }

  // The current quote of one SH, SZ or BJ security. invalid_symbol for
  // another venue or a code the TDX library refuses; market_data_unavailable
  // "all Zozi hosts failed for quote; HOST ERROR | ..." when no host gives a
  // quote of that very security that passes QuoteSnapshot::is_valid.
  Result<contracts::QuoteSnapshot, contracts::AppError> quote(std::string_view symbol,
                                                              contracts::SymbolKind kind) const;

  // Bars of one security, count clamped to 2..12000, with the quote when
  // asked. history_request_cancelled when the request is superseded (before
  // it starts, or when the host walk failed because it was cancelled),
  // invalid_symbol, market_data_unavailable "all Zozi hosts failed; ...",
  // empty_history when the answering host had no bar, or "no Zozi host has
  // bars for SYMBOL; ..." when hosts answered without bars and the others
  // were out of reach.
  Result<contracts::HistoryResponse, contracts::AppError> history(std::string_view symbol, contracts::SymbolKind kind,
                                                                  contracts::Resolution resolution,
                                                                  contracts::Adjustment adjustment, std::uint64_t count,
                                                                  bool include_quote) const;

  // The newest transactions of a stock or ETF (count clamped to 1..800),
  // stamped on today's China date. unsupported_market_data for other kinds
  // (before anything else), invalid_symbol, market_data_unavailable
  // "all Zozi hosts failed for recent trades; ...".
  Result<contracts::RecentTradesResponse, contracts::AppError> recent_trades(std::string_view symbol,
                                                                             contracts::SymbolKind kind,
                                                                             std::uint64_t count) const;

  // Probes every host of the table at once; best first. Reorders the pool.
  std::vector<contracts::HostProbe> run_benchmark() const;

  // Whether a history download may go on: inside a market query, while the
  // query is live; otherwise while the thread's history incarnation is 0
  // or current.
  bool check_current_query() const;

  // ---- the per-host steps (run by the pool on a connected client) ----

  Result<QuoteFound, hosts::StepFailure> check_quote_identity(corvane_tdx::Client& client, std::uint8_t market,
                                                              const corvane_tdx::SecurityCode& code,
                                                              std::string_view venue, std::string_view code_text,
                                                              contracts::SymbolKind kind) const;

  // The whole history step on one host: pages the plan's bars (checking
  // between pages that the request is still current), converts, repairs
  // (indices), validates, adjusts ("qfq", not indices), aggregates, trims
  // and fetches the quote when asked; a quote failure never fails the step.
  Result<HistoryOutcome, hosts::StepFailure> fetch_history_from_host(corvane_tdx::Client& client,
                                                                     const TdxHistoryRequest& request,
                                                                     const clock::Date& today) const;

 private:
  TdxService(hosts::HostPool pool, ServiceOptions options);
  std::int64_t unix_now() const;
  clock::Date today() const;
  void log(const diagnostics::Line& line) const;
  std::optional<contracts::QuoteSnapshot> history_quote(corvane_tdx::Client& client,
                                                        const TdxHistoryRequest& request) const;

  hosts::HostPool pool_;
  ServiceOptions options_;
};

// The service of the application: the process-wide pool over the built-in
// hosts (or the table last given to use_host_table), built on first use.
// Fails only when the pool's slots could not be built.
Result<std::shared_ptr<const TdxService>, contracts::AppError> default_service();

// For tools and test hosts that point the program at other quote hosts
// (cz-invoke and its CORVANE_TEST_TDX_HOSTS): default_service() works
// against `table` from now on. Meant for start-up, before any request; the
// pool keeps its ranking and cool-downs across the switch. The application
// never calls it.
void use_host_table(hosts::HostTable table);

// The same operations on default_service(); each fails as default_service()
// does when it cannot be built.
Result<std::vector<contracts::HostProbe>, contracts::AppError> run_benchmark();
Result<contracts::QuoteSnapshot, contracts::AppError> quote(std::string_view symbol, contracts::SymbolKind kind);
Result<contracts::HistoryResponse, contracts::AppError> history(std::string_view symbol, contracts::SymbolKind kind,
                                                                contracts::Resolution resolution,
                                                                contracts::Adjustment adjustment, std::uint64_t count,
                                                                bool include_quote);
Result<contracts::RecentTradesResponse, contracts::AppError> recent_trades(std::string_view symbol,
                                                                           contracts::SymbolKind kind,
                                                                           std::uint64_t count);

// The market-query gate of the process. The market-query module lives above
// the providers, so the application installs its gate at start-up; until
// then (and in tools that never run market queries) no thread is inside a
// query. Services whose options leave the gate empty consult the installed
// gate at every check, so installing it late still takes effect.
void install_query_gate(hosts::QueryGate gate);
hosts::QueryGate installed_query_gate();

}  // namespace corvane_zozi_lib::market_data::tdx
