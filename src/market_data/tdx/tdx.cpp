/*
 * Serves TDX quotes, bar history and recent trades by wrapping each request in a step that talks
 * to one connected host and letting the host pool run it over the hosts in turn. The public
 * methods parse the symbol, run the step, report the outcome to the pool and turn host failures
 * into one AppError. History is the long path: its step downloads pages, then prepares, adjusts
 * and finishes the bars, checking between pages that the request is still wanted. Two
 * mutex-guarded process-wide slots hold the installed query gate and the default service that the
 * free functions at the end use.
 */
#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "base/lazy_cell.h"
#include "contracts/symbol.h"
#include "market_adapter/history_incarnation.h"
#include "market_data/clock/clock.h"
#include "market_data/clock/tdx_trades.h"
#include "market_data/tdx/adjustment.h"
#include "market_data/tdx/quote.h"
#include "market_data/tdx/security.h"
#include "market_data/tdx/tdx.h"

namespace corvane_zozi_lib::market_data::tdx {

namespace {

using contracts::AppError;
using contracts::SymbolKind;
using corvane_tdx::Client;

// Takes the prefix by value and appends to it. Hosts a and b failing with x and y after "all Zozi
// hosts failed; " give "all Zozi hosts failed; a x | b y"; an empty list gives the prefix alone.
std::string join_failures(std::string prefix, std::span<const hosts::HostFailure> failures) {
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) prefix += " | ";
    prefix += failures[i].host;
    prefix += ' ';
    prefix += failures[i].error;
  }
  return prefix;
}

// Some host answered and had no bars, and every other one was out of reach:
// the instrument has no data, which is no network failure. A host that
// answered something unusable keeps the failure a failure.
bool answered_without_bars(std::span<const hosts::HostFailure> failures) {
  using Kind = hosts::StepFailure::Kind;
  // Starts false so that an empty list, or one of unreachable hosts only, does not count as an
  // answer.
  bool answered = false;
  for (const auto& failure : failures) {
    // The result does not depend on the order of the hosts: {host, no_data} gives true, while
    // no_data next to a protocol failure gives false whichever comes first.
    if (failure.kind == Kind::no_data) answered = true;
    else if (failure.kind != Kind::host) return false;
  }
  return answered;
}

// Writes 1700000000 as "Some(1700000000)" and a missing time as "None", for the repair log line.
std::string some_time(const std::optional<std::int64_t>& time) {
  return time ? "Some(" + std::to_string(*time) + ")" : std::string("None");
}

// Clamps before the cast, because -1 converted to an unsigned 64-bit number would become
// 18446744073709551615.
std::uint64_t seconds_or_zero(std::int64_t unix_seconds) {
  return unix_seconds < 0 ? 0 : static_cast<std::uint64_t>(unix_seconds);
}

AppError cancelled() { return AppError::make(market_adapter::kHistoryCancelledCode, kHistoryCancelledMessage); }

// ---- the installed market-query gate ----

struct GateSlot {
  // Guards the pointer only; the gate itself is called after the lock has been released.
  std::mutex mutex;
  // Null while no complete gate is installed. Shared and const, so a reader can go on using its
  // copy after a replacement.
  std::shared_ptr<const hosts::QueryGate> gate;
};

GateSlot& gate_slot() {
  // The language runs this initialiser once even when threads race on the first call, and a static
  // reference has no destructor of its own to run at exit.
  static auto& slot = leak_new<GateSlot>();
  return slot;
}

// Copies the pointer under the lock, so the caller's gate stays alive even when install_query_gate
// swaps the slot in the meantime.
std::shared_ptr<const hosts::QueryGate> current_gate() {
  GateSlot& slot = gate_slot();
  std::lock_guard lock(slot.mutex);
  return slot.gate;
}

hosts::PoolOptions pool_options(const ServiceOptions& options) {
  hosts::PoolOptions pool;
  pool.timeout = options.timeout;
  pool.cooldown = options.cooldown;
  pool.now = options.steady_now;
  pool.gate = options.gate;
  pool.log = options.log;
  return pool;
}

ServiceOptions with_defaults(ServiceOptions options) {
  // A gate with just one of its two callbacks is replaced as a whole. Later code can therefore
  // call both inside and check without testing them for emptiness.
  if (!options.gate.inside || !options.gate.check) options.gate = installed_query_gate();
  return options;
}

}  // namespace

void install_query_gate(hosts::QueryGate gate) {
  // An incomplete gate is stored as null, which has the effect of uninstalling the previous one.
  // The shared copy is built before the mutex is taken.
  auto kept = (gate.inside && gate.check) ? std::make_shared<const hosts::QueryGate>(std::move(gate)) : nullptr;
  GateSlot& slot = gate_slot();
  std::lock_guard lock(slot.mutex);
  slot.gate = std::move(kept);
}

hosts::QueryGate installed_query_gate() {
  // Both callbacks capture nothing and look the slot up on each call, which is how a service built
  // before the gate was installed still comes to see it.
  return hosts::QueryGate{[] {
                            auto gate = current_gate();
                            return gate ? gate->inside() : false;
                          },
                          []() -> Result<Unit, std::string> {
                            auto gate = current_gate();
                            // With no gate installed the check succeeds, in line with inside()
                            // answering false.
                            if (!gate) return Unit{};
                            return gate->check();
                          }};
}

// ---- construction ----

Result<TdxService, AppError> TdxService::shared(hosts::HostTable table, ServiceOptions options) {
  // Defaults go in before the options are split, so the pool and the service end up with the same
  // gate.
  options = with_defaults(std::move(options));
  // pool_options only copies from options, so they are still whole when moved into the service
  // below.
  auto pool = hosts::HostPool::shared(std::move(table), pool_options(options));
  if (!pool) return make_err(AppError::with_message("market_data_unavailable", std::move(pool).error()));
  return TdxService(std::move(pool).value(), std::move(options));
}

// Options are copied into with_defaults twice instead of moved: the order in which the two
// arguments are evaluated is unspecified, so a move in one could leave the other reading emptied
// options.
TdxService::TdxService(hosts::HostTable table, hosts::HostPoolSlot& pool, hosts::ActiveConnectionSlot& connection,
                       ServiceOptions options)
    : TdxService(hosts::HostPool(std::move(table), pool, connection, pool_options(with_defaults(options))),
                 with_defaults(options)) {}

// Expects options that have been through with_defaults, since check_current_query calls the gate
// without testing it. Both public ways of building a service do that first.
TdxService::TdxService(hosts::HostPool pool, ServiceOptions options)
    : pool_(std::move(pool)), options_(std::move(options)) {}

std::int64_t TdxService::unix_now() const {
  // An injected clock replaces the system clock entirely. The floor below rounds towards the past,
  // so half a second before the epoch is -1, not 0.
  if (options_.unix_now) return options_.unix_now();
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

clock::Date TdxService::today() const {
  // When the clock value has no local date, day 0 stands in, so callers need not handle a missing
  // date.
  if (auto date = clock::local_date(unix_now())) return *date;
  return *clock::Date::from_days(0);
}

void TdxService::log(const diagnostics::Line& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    line.emit();
  }
}

bool TdxService::check_current_query() const {
  // Inside a query the gate alone decides, and the thread's history incarnation is not consulted.
  // Any failed check, whatever its error, means stop.
  if (options_.gate.inside()) return options_.gate.check().ok();
  return market_adapter::history_incarnation_is_current();
}

std::vector<contracts::HostProbe> TdxService::run_benchmark() const { return pool_.run_benchmark(pool_.table().hosts); }

// ---- quote ----

Result<QuoteFound, hosts::StepFailure> TdxService::check_quote_identity(Client& client, std::uint8_t market,
                                                                        const corvane_tdx::SecurityCode& code,
                                                                        std::string_view venue,
                                                                        std::string_view code_text,
                                                                        SymbolKind kind) const {
  // The span in the next call points at this local, so it has to stay in scope for the whole
  // request.
  const corvane_tdx::wire::QuoteTarget target{market, code};
  auto records = client.get_quotes(std::span(&target, 1));
  if (!records) return make_err(hosts::StepFailure::from_tdx(records.error()));
  // An empty answer is made a step failure before front() is called, which needs at least one
  // record.
  if (records->empty()) return make_err(hosts::StepFailure::protocol("quote response was empty"));
  const corvane_tdx::TdxQuote& record = records->front();
  // Identity is tested before conversion, so a price that belongs to another security never
  // becomes a snapshot.
  if (auto mismatch = identity_mismatch(record, market, code)) {
    log(diagnostics::Line("market.quote.identity_mismatch")
            .text("exchange", venue)
            .text("code", code_text)
            .u64("expected_market", market)
            .u64("raw_market", record.market)
            .text("raw_code", record.code.view())
            .text("error", *mismatch));
    // The text is moved only here because the log line above still reads it.
    return make_err(hosts::StepFailure::protocol(std::move(*mismatch)));
  }
  auto snapshot = quote_snapshot(record, kind, seconds_or_zero(unix_now()));
  // An invalid snapshot counts as this host's failure here, whereas history_quote leaves the same
  // test to history().
  if (!snapshot.is_valid()) return make_err(hosts::StepFailure::protocol("quote response was invalid"));
  return QuoteFound{std::move(snapshot), record.market, record.code.text()};
}

Result<contracts::QuoteSnapshot, AppError> TdxService::quote(std::string_view symbol, SymbolKind kind) const {
  auto security = parse_security(symbol);
  if (!security) return make_err(std::move(security).error());
  const TdxSecurity& s = *security;
  const auto hosts = pool_.try_list();
  // The step captures locals by reference, so it may run only while this call is still active.
  hosts::Step<QuoteFound> step = [&](Client& client) {
    return check_quote_identity(client, s.market, s.wire_code, s.venue, s.code, kind);
  };
  auto result = pool_.with_active_connection(std::span<const std::string>(hosts), step);
  // Recorded before the result is tested, so hosts that failed on the way to a good one are
  // reported to the pool too.
  pool_.record_outcome(result.answered_host(), result.failures());
  if (!result.ok()) {
    return make_err(AppError::with_message("market_data_unavailable",
                                           join_failures("all Zozi hosts failed for quote; ", result.failures())));
  }
  auto& found = result.success();
  log(diagnostics::Line("market.quote.identity")
          .text("exchange", s.venue)
          .text("code", s.code)
          .text("host", found.host)
          .u64("expected_market", s.market)
          .u64("raw_market", found.value.raw_market)
          .text("raw_code", found.value.raw_code));
  // found is a reference into result, so without the explicit move the snapshot would be copied.
  return std::move(found.value.snapshot);
}

// ---- history ----

std::optional<contracts::QuoteSnapshot> TdxService::history_quote(Client& client,
                                                                  const TdxHistoryRequest& request) const {
  const corvane_tdx::wire::QuoteTarget target{request.market, request.code};
  auto records = client.get_quotes(std::span(&target, 1));
  // Each failure in this method ends in nullopt rather than a step failure, so a bad quote cannot
  // throw away bars that were already downloaded.
  if (!records) {
    log(diagnostics::Line("market.history.quote_degraded")
            .text("provider", kProviderId)
            .u64("market", request.market)
            .text("code", request.code.view())
            .text("message", records.error().fmt()));
    return std::nullopt;
  }
  if (records->empty()) return std::nullopt;
  const corvane_tdx::TdxQuote& record = records->front();
  if (auto mismatch = identity_mismatch(record, request.market, request.code)) {
    log(diagnostics::Line("market.history.quote.identity_mismatch")
            .text("provider", kProviderId)
            .u64("market", request.market)
            .text("code", request.code.view())
            .u64("expected_market", request.market)
            .text("expected_code", request.code.view())
            .u64("raw_market", record.market)
            .text("raw_code", record.code.view())
            .text("message", *mismatch));
    return std::nullopt;
  }
  // Returned without an is_valid test; history() makes it and drops a quote that does not pass.
  return quote_snapshot(record, request.kind, seconds_or_zero(unix_now()));
}

// Plan, collector and buffers are local, so each host starts from nothing and pages from a host
// that failed midway are never mixed with those of the next one. Any error return drops the pages
// gathered so far.
Result<HistoryOutcome, hosts::StepFailure> TdxService::fetch_history_from_host(Client& client,
                                                                               const TdxHistoryRequest& request,
                                                                               const clock::Date& today) const {
  const FetchPlan plan = fetch_plan(request);
  const bool wide = request.kind == SymbolKind::index;
  PageCollector pages(plan.target);
  // Reused for each index page: clear() keeps the capacity, so later pages of similar size need no
  // new allocation.
  std::vector<corvane_tdx::TdxBar> narrowed;
  while (auto ask = pages.next()) {
    // Asked before each page, the first included. A page request already under way is not
    // interrupted by this test, so a stop takes effect at the next turn of the loop.
    if (!check_current_query()) {
      return make_err(hosts::StepFailure::cancelled(
          corvane_tdx::TdxError::invalid_argument(std::string(market_adapter::kHistoryCancelledCode)).fmt()));
    }
    corvane_tdx::wire::BarsRequest page;
    page.code = request.code;
    page.start = ask->start;
    page.count = ask->count;
    page.period = plan.period;
    page.market = request.market;
    if (wide) {
      auto records = client.get_bars_wide(page);
      if (!records) return make_err(hosts::StepFailure::from_tdx(records.error()));
      narrowed.clear();
      narrowed.reserve(records->size());
      // Wide records carry the ordinary bar as a member. Keeping just that part lets indices share
      // the collector and all later steps with other kinds.
      for (const auto& record : *records) narrowed.push_back(record.bar);
      pages.add(narrowed, ask->count);
    } else {
      auto records = client.get_bars(page);
      if (!records) return make_err(hosts::StepFailure::from_tdx(records.error()));
      pages.add(*records, ask->count);
    }
  }

  auto prepared = prepare_bars(pages.records(), request, plan);
  if (!prepared) {
    // Nothing at all is the host's answer for an instrument it has no bars of, not a fault.
    if (pages.records().empty()) return make_err(hosts::StepFailure::no_data(std::move(prepared).error()));
    // Bars did arrive but could not be used. The protocol kind matters: answered_without_bars then
    // returns false, and the request ends as market_data_unavailable rather than empty_history.
    return make_err(hosts::StepFailure::protocol(std::move(prepared).error()));
  }
  HistoryOutcome outcome;
  outcome.repairs = prepared->repairs;
  std::vector<contracts::Bar> bars = std::move(prepared->bars);

  if (adjusts(request)) {
    auto records = client.get_ex_rights(request.market, request.code);
    // Unlike a failed quote, missing ex-rights data fails the step, since the bars would otherwise
    // go out unadjusted under an adjusted request.
    if (!records) return make_err(hosts::StepFailure::from_tdx(records.error()));
    // Has to come before finish_bars, so that aggregated bars are built from adjusted prices.
    apply_adjustment(bars, adjustment_points(*records, today));
  }
  outcome.bars = finish_bars(std::move(bars), request, plan);
  // Counted on the finished bars, so the number covers what the caller receives and not bars
  // trimmed away.
  if (request.adjustment == contracts::Adjustment::qfq) outcome.non_positive = count_non_positive(outcome.bars);
  if (request.include_quote) outcome.quote = history_quote(client, request);
  return outcome;
}

Result<contracts::HistoryResponse, AppError> TdxService::history(std::string_view symbol, SymbolKind kind,
                                                                 contracts::Resolution resolution,
                                                                 contracts::Adjustment adjustment, std::uint64_t count,
                                                                 bool include_quote) const {
  // Tested before the symbol is parsed, so a superseded request reports cancellation even when its
  // symbol is also bad.
  if (!market_adapter::history_incarnation_is_current()) return make_err(cancelled());
  const auto parts = contracts::split_symbol(symbol);
  // Empty both for a symbol that cannot be split and for an unknown venue. Once market is known to
  // be set, parts is set as well and may be dereferenced below.
  const auto market = parts ? market_for_venue(parts->venue) : std::nullopt;
  if (!market) return make_err(AppError::make("invalid_symbol", kUnsupportedExchange));
  log(diagnostics::Line("market.history.route")
          .text("exchange", parts->venue)
          .text("code", parts->code)
          .u64("market", *market)
          .text("kind", contracts::wire_text(kind)));
  auto code = corvane_tdx::SecurityCode::parse(parts->code);
  if (!code) return make_err(AppError::with_message("invalid_symbol", code.error().fmt()));

  TdxHistoryRequest request;
  request.count = clamp_history_count(count);
  request.code = *code;
  request.resolution = resolution;
  request.kind = kind;
  request.market = *market;
  request.adjustment = adjustment;
  request.include_quote = include_quote;
  // Read once, so that each host tried works with the same day even when the walk crosses
  // midnight.
  const clock::Date day = today();

  const auto hosts = pool_.try_list();
  hosts::Step<HistoryOutcome> step = [&](Client& client) { return fetch_history_from_host(client, request, day); };
  // The last argument lets the pool itself notice a superseded request, in addition to the check
  // between pages.
  auto result = pool_.with_active_connection(std::span<const std::string>(hosts), step,
                                             [this] { return !check_current_query(); });
  if (!result.ok()) {
    // Returns before record_outcome, so a walk given up by the caller is not reported to the pool
    // as host failures.
    if (result.cancelled()) return make_err(cancelled());
    pool_.record_outcome(std::nullopt, result.failures());
    // One no_data among unreachable hosts gives empty_history. Unreachable hosts alone, or one
    // unusable answer, fall through to market_data_unavailable.
    if (answered_without_bars(result.failures())) {
      return make_err(AppError::with_message(
          "empty_history", join_failures("no Zozi host has bars for " + std::string(symbol) + "; ", result.failures())));
    }
    return make_err(
        AppError::with_message("market_data_unavailable", join_failures("all Zozi hosts failed; ", result.failures())));
  }
  pool_.record_outcome(result.answered_host(), result.failures());

  auto& found = result.success();
  HistoryOutcome& outcome = found.value;
  // Logged here and not in the step, so only the host whose bars are used adds a line.
  if (outcome.repairs.count != 0) {
    log(diagnostics::Line("market.history.ohlc_repaired")
            .text("exchange", parts->venue)
            .text("code", parts->code)
            .text("kind", contracts::wire_text(kind))
            .u64("count", outcome.repairs.count)
            .text("first_time", some_time(outcome.repairs.first_time))
            .text("last_time", some_time(outcome.repairs.last_time)));
  }
  if (outcome.non_positive != 0) {
    log(diagnostics::Line("market.history.qfq_non_positive")
            .text("exchange", parts->venue)
            .text("code", parts->code)
            .text("kind", contracts::wire_text(kind))
            .u64("bars", outcome.non_positive));
  }
  // A step can succeed and still carry no bars; that becomes an error, so a successful response
  // has at least one.
  if (outcome.bars.empty()) return make_err(AppError::make("empty_history", "行情源没有返回日线数据"));
  if (outcome.quote && !outcome.quote->is_valid()) {
    log(diagnostics::Line("market.quote.invalid")
            .text("symbol", std::string(parts->venue) + ":" + std::string(parts->code)));
    // Only the quote is dropped; the bars are still returned.
    outcome.quote.reset();
  }

  contracts::HistoryResponse response;
  response.symbol = std::string(symbol);
  response.series_kind = contracts::MarketSeriesKind::ohlcv;
  response.bars = std::move(outcome.bars);
  response.quote = std::move(outcome.quote);
  response.diagnostics = contracts::HistoryDiagnostics{std::string(kSource), found.host, found.latency_ms};
  return response;
}

// ---- recent trades ----

Result<contracts::RecentTradesResponse, AppError> TdxService::recent_trades(std::string_view symbol, SymbolKind kind,
                                                                            std::uint64_t count) const {
  if (kind != SymbolKind::stock && kind != SymbolKind::etf) {
    return make_err(AppError::make("unsupported_market_data", "TDX 逐笔成交当前只用于股票和 ETF"));
  }
  // Clamps in 64 bits before narrowing. A count of 65537 becomes 800, where a bare cast to 16 bits
  // would give 1; 0 becomes 1.
  const auto wanted = static_cast<std::uint16_t>(std::clamp<std::uint64_t>(count, 1, kMaxRecentTrades));
  auto security = parse_security(symbol);
  if (!security) return make_err(std::move(security).error());

  const hosts::RecentTradesArgs args{security->market, security->wire_code, wanted};
  const auto hosts = pool_.try_list();
  hosts::Step<std::vector<corvane_tdx::TdxTrade>> step = [&](Client& client) {
    return hosts::request_recent_trades(args, client);
  };
  auto result = pool_.with_active_connection(std::span<const std::string>(hosts), step);
  pool_.record_outcome(result.answered_host(), result.failures());
  if (!result.ok()) {
    return make_err(AppError::with_message(
        "market_data_unavailable", join_failures("all Zozi hosts failed for recent trades; ", result.failures())));
  }

  // One clock reading supplies both the trade date and received_at, so the two cannot fall on
  // different days around midnight.
  const std::int64_t now = unix_now();
  const clock::Date day = clock::local_date(now).value_or(*clock::Date::from_days(0));
  // Only stocks and ETFs get this far. A raw price of 3456 over the divisor is 3.456 for an ETF
  // and 34.56 for a stock.
  const double divisor = kind == SymbolKind::etf ? 1000.0 : 100.0;
  auto& found = result.success();
  contracts::RecentTradesResponse response;
  response.provider_id = std::string(kProviderId);
  response.symbol = std::string(symbol);
  response.source = std::string(kTradesSource);
  response.received_at = seconds_or_zero(now);
  response.trades = clock::trades_from_transactions(found.value, day, divisor);
  response.diagnostics = contracts::HistoryDiagnostics{std::string(kSource), found.host, found.latency_ms};
  return response;
}

// ---- the application's service ----

namespace {

// One mutex covers both members because they change together: service is built from table, and a
// new table makes the old service stale.
struct DefaultSlot {
  std::mutex mutex;
  hosts::HostTable table = hosts::HostTable::defaults();
  // Null until the first request and again after each change of table.
  std::shared_ptr<const TdxService> service;
};

DefaultSlot& default_slot() {
  static auto& slot = leak_new<DefaultSlot>();
  return slot;
}

}  // namespace

Result<std::shared_ptr<const TdxService>, AppError> default_service() {
  DefaultSlot& slot = default_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.service) {
    // Built under the lock, so threads racing on first use share one service. A failure leaves the
    // slot empty, and the next call tries again.
    auto built = TdxService::shared(slot.table);
    if (!built) return make_err(std::move(built).error());
    slot.service = std::make_shared<const TdxService>(std::move(built).value());
  }
  // The caller gets its own reference, which keeps the service alive if use_host_table resets the
  // slot during a request.
  return slot.service;
}

void use_host_table(hosts::HostTable table) {
  DefaultSlot& slot = default_slot();
  std::lock_guard lock(slot.mutex);
  slot.table = std::move(table);
  // Makes the next default_service() build from the new table. Requests that already hold the old
  // service finish against the old one.
  slot.service.reset();
}

Result<std::vector<contracts::HostProbe>, AppError> run_benchmark() {
  // The slot's lock is released once this returns, so the slow network work that follows does not
  // block other callers. The same holds for the functions below.
  auto service = default_service();
  if (!service) return make_err(std::move(service).error());
  return (*service)->run_benchmark();
}

Result<contracts::QuoteSnapshot, AppError> quote(std::string_view symbol, SymbolKind kind) {
  auto service = default_service();
  if (!service) return make_err(std::move(service).error());
  return (*service)->quote(symbol, kind);
}

Result<contracts::HistoryResponse, AppError> history(std::string_view symbol, SymbolKind kind,
                                                     contracts::Resolution resolution, contracts::Adjustment adjustment,
                                                     std::uint64_t count, bool include_quote) {
  auto service = default_service();
  if (!service) return make_err(std::move(service).error());
  return (*service)->history(symbol, kind, resolution, adjustment, count, include_quote);
}

Result<contracts::RecentTradesResponse, AppError> recent_trades(std::string_view symbol, SymbolKind kind,
                                                                std::uint64_t count) {
  // The service is obtained first, so when it cannot be built that error is returned even for a
  // kind that recent_trades would refuse.
  auto service = default_service();
  if (!service) return make_err(std::move(service).error());
  return (*service)->recent_trades(symbol, kind, count);
}

}  // namespace corvane_zozi_lib::market_data::tdx
