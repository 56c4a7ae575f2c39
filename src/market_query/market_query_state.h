// market_query: the market queries the page begins, executes and cancels -
// a table of at most four live queries under fresh random ids, their 120 s
// deadline, cancellation of one query or of all through the cancel
// generation, and the per-thread current-query context that providers ask
// between their network round trips. Failures are bare codes ("busy",
// "timeout", ...). Every operation may be called from any thread: one mutex
// guards the table and is never held while a provider runs; the flags and
// the generation that the checks read are atomics.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"
#include "contracts/market_query_input.h"
#include "json/value.h"
#include "market_router/market_router.h"
#include "runtime/task_runtime.h"

namespace corvane_zozi_lib::market_query {

// Error codes, each the whole rejection value.
inline constexpr std::string_view kWindowDenied = "window_denied";
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kInvalidSymbol = "invalid_symbol";
inline constexpr std::string_view kRandomUnavailable = "random_unavailable";
inline constexpr std::string_view kQueryUnavailable = "query_unavailable";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kRequestConflict = "request_conflict";
inline constexpr std::string_view kRequestClosed = "request_closed";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kInvalidOutput = "invalid_output";
inline constexpr std::string_view kQueryFailed = "query_failed";

// Only this window may use the commands.
inline constexpr std::string_view kMainWindow = "main";
// A query lives this long from its begin.
inline constexpr std::chrono::seconds kQueryLifetime{120};
// Slots shared by waiting and running queries.
inline constexpr std::size_t kMaxQueries = 4;
// Random bytes per id; the id is twice as many lower-case hex digits.
inline constexpr std::size_t kQueryIdBytes = 16;

using Clock = std::chrono::steady_clock;
// The monotonic clock the deadlines are measured on.
using MonotonicClock = std::function<Clock::time_point()>;
// Fills the whole span from the random source, or reports why it could not.
using RandomSource = std::function<Result<Unit, std::error_code>(std::span<std::uint8_t>)>;

// Where a state reads time and randomness; tests inject their own.
struct Sources {
  MonotonicClock now;
  RandomSource random;
};
// steady_clock and the operating system's random source.
Sources system_sources();

// Raised by one at every cancel_all; only grows.
using CancelGeneration = std::atomic<std::uint64_t>;

// One begun query, shared by its table entry, the ticket of its run, the
// execute that runs it and the current-query context of the running thread.
class QueryContext {
 public:
  QueryContext(contracts::QueryInput input, Clock::time_point deadline,
               std::shared_ptr<const CancelGeneration> generation_counter, std::uint64_t generation,
               MonotonicClock now);
  QueryContext(const QueryContext&) = delete;
  QueryContext& operator=(const QueryContext&) = delete;

  const contracts::QueryInput& input() const { return input_; }
  Clock::time_point deadline() const { return deadline_; }
  std::uint64_t generation() const { return generation_; }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  bool started() const { return started_.load(std::memory_order_acquire); }

  // "cancelled" once the query was cancelled alone or a cancel_all came
  // after its begin; else "timeout" from its deadline on. Cancellation wins.
  // Never blocks; one flag, one atomic and one clock read.
  Result<Unit, std::string_view> check() const;

 private:
  friend struct QueryTable;
  void mark_cancelled() { cancelled_.store(true, std::memory_order_release); }
  // Whether it had been started before.
  bool mark_started() { return started_.exchange(true, std::memory_order_acq_rel); }

  const contracts::QueryInput input_;
  const Clock::time_point deadline_;
  const std::shared_ptr<const CancelGeneration> generation_counter_;
  const std::uint64_t generation_;
  const MonotonicClock now_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> started_{false};
};

// The table of begun queries; defined with the operations.
struct QueryTable;

class MarketQueryState {
 public:
  // An empty table on the system sources.
  MarketQueryState();
  explicit MarketQueryState(Sources sources);
  ~MarketQueryState();
  MarketQueryState(const MarketQueryState&) = delete;
  MarketQueryState& operator=(const MarketQueryState&) = delete;

  // Waiting and running queries in the table now.
  std::size_t size() const;
  bool contains(std::string_view query_id) const;
  std::uint64_t cancel_generation() const { return generation_->load(std::memory_order_acquire); }
  // An operation failed abnormally while it held the table: begin and take
  // answer "query_unavailable" from then on, for the rest of the process.
  bool broken() const;

 private:
  friend struct QueryTable;
  std::shared_ptr<QueryTable> table_;
  std::shared_ptr<CancelGeneration> generation_;
  Sources sources_;
};

// The right to run one query, made by take. Destroying it (the run has ended,
// by any path) removes the query's entry, but only while the entry still
// holds this very query and the table is not broken.
class QueryTicket {
 public:
  QueryTicket(QueryTicket&& other) noexcept;
  QueryTicket& operator=(QueryTicket&& other) noexcept;
  QueryTicket(const QueryTicket&) = delete;
  QueryTicket& operator=(const QueryTicket&) = delete;
  ~QueryTicket();

  const std::string& id() const { return id_; }
  const std::shared_ptr<QueryContext>& context() const { return context_; }

 private:
  friend struct QueryTable;
  QueryTicket(std::string id, std::shared_ptr<QueryContext> context, std::shared_ptr<QueryTable> table) noexcept;
  void release() noexcept;

  std::string id_;
  std::shared_ptr<QueryContext> context_;
  std::shared_ptr<QueryTable> table_;
};

// Operations. Error values are the codes above, or the code of the routed
// call's AppError.

// The worker of market_query_begin: checks the input, draws an id and
// registers the query as waiting. The input is stored as given.
Result<std::string, std::string> begin(std::string_view window_label, MarketQueryState& state,
                                       contracts::QueryInput input);

// Claims a waiting, live query for its one run. A query that fails its check
// stays in the table.
Result<QueryTicket, std::string> take(MarketQueryState& state, std::string_view query_id);

// Runs the claimed query through the router on the calling (blocking-pool)
// thread, with the query as the thread's current-query context meanwhile.
// The reply record comes back in the value form (keys in ascending byte
// order); a cancellation or expiry seen after the provider returned replaces
// whatever it answered.
Result<json::Value, std::string> run(QueryTicket ticket, market_router::MarketRouter router);

// The worker of market_query_cancel: marks the query cancelled and drops it
// unless it is running. An unknown id is no error.
Result<Unit, std::string> cancel(std::string_view window_label, MarketQueryState& state, std::string_view query_id);

// For the main window's clean-up: every query begun so far ends "cancelled";
// waiting ones leave the table at once, running ones when their run ends.
void cancel_all(MarketQueryState& state);

// The liveness test providers call between their network requests, on the
// thread that runs the operation. Outside a query run it always succeeds.
// Never blocks, never changes the query.
Result<Unit, std::string_view> check_current_query();

// Whether the calling thread is running a market query now (providers that
// ask something else outside a query, such as the history incarnation).
bool has_current_query();

// The symbol when it is a "VENUE:CODE" text already in normal form, else
// "invalid_symbol".
Result<std::string, std::string> normalize_query_symbol(std::string_view symbol);

// The body of market_query_execute. Early failures are handed to `done` at
// once on the calling thread; otherwise the run goes to `runtime`'s blocking
// pool and `done` is called once on one of its workers. A run that ends
// abnormally answers "query_failed".
using ExecuteDone = std::function<void(Result<json::Value, std::string>)>;
void market_query_execute(runtime::TaskRuntime& runtime, std::string_view window_label, MarketQueryState& state,
                          const market_router::MarketRouter& router, std::string_view query_id, ExecuteDone done);

}  // namespace corvane_zozi_lib::market_query
