/*
 * Keeps market queries between the call that registers them and the one that runs them. begin
 * checks the input and stores it in a mutex-guarded table under a random id; market_query_execute
 * takes that id, moves the resulting ticket into a blocking job and gives the reply or an error
 * code to its callback. The ticket owns the started entry, and dropping it removes the entry.
 * Cancelling interrupts no thread: it sets a flag or raises a shared generation number, which
 * QueryContext::check reads together with the deadline before and after the routed call.
 */
#include <exception>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "contracts/symbol.h"
#include "market_adapter/provider.h"
#include "market_adapter/provider_ids.h"
#include "market_query/market_query_state.h"
#include "platform/random.h"

namespace corvane_zozi_lib::market_query {

namespace {

using contracts::QueryInput;

Err<std::string> fail(std::string_view code) { return make_err(std::string(code)); }

// The query the calling thread is running, if any.
thread_local std::shared_ptr<const QueryContext> t_current_query;

// Makes a query the thread's current one and puts the previous one back on
// every way out, an exception included.
class CurrentQueryScope {
 public:
  explicit CurrentQueryScope(std::shared_ptr<const QueryContext> query)
      : previous_(std::exchange(t_current_query, std::move(query))) {}
  ~CurrentQueryScope() { t_current_query = std::move(previous_); }
  CurrentQueryScope(const CurrentQueryScope&) = delete;
  CurrentQueryScope& operator=(const CurrentQueryScope&) = delete;

 private:
  std::shared_ptr<const QueryContext> previous_;
};

// Spelled-out ASCII ranges keep the answer independent of the locale and refuse the bytes of
// non-ASCII UTF-8 text, whether char is signed or not.
bool is_provider_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool valid_provider_id(std::string_view id) {
  if (id.empty() || id.size() > market_adapter::kMaxProviderIdBytes) return false;
  for (char c : id) {
    if (!is_provider_id_byte(c)) return false;
  }
  return true;
}

// Two lower-case digits per byte, high half first: 0x3f gives "3f" and 0x05 gives "05", so the
// length is fixed at 2 * kQueryIdBytes.
std::string format_query_id(std::span<const std::uint8_t, kQueryIdBytes> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * kQueryIdBytes);
  for (std::uint8_t b : bytes) {
    id.push_back(kDigits[b >> 4]);
    id.push_back(kDigits[b & 0x0f]);
  }
  return id;
}

// Reply records to their value form; only an allocation failure can stop it.
template <typename Reply>
Result<json::Value, std::string> to_value(const Reply& reply) {
  try {
    return reply.to_value();
  } catch (const std::exception&) {
    return fail(kInvalidOutput);
  }
}

// Picks the router call by the type of the stored operation; whatever is not a Quote is handled as
// history. Of a router error only the code is passed on.
Result<json::Value, std::string> routed_call(const QueryInput& input, const market_router::MarketRouter& router) {
  return std::visit(
      [&router](const auto& op) -> Result<json::Value, std::string> {
        using Op = std::decay_t<decltype(op)>;
        auto symbol = normalize_query_symbol(op.symbol);
        if (!symbol) return make_err(std::move(symbol).error());
        if constexpr (std::is_same_v<Op, QueryInput::Quote>) {
          auto reply = market_router::quote(router, {op.provider_id, std::move(symbol).value(), op.kind});
          if (!reply) return make_err(std::move(reply).error().code);
          return to_value(*reply);
        } else {
          market_adapter::HistoryRequest request;
          request.provider_id = op.provider_id;
          request.symbol = std::move(symbol).value();
          request.count = op.count;
          request.adjustment = op.adjustment;
          request.include_quote = false;  // a query never asks for a quote
          request.kind = op.kind;
          request.resolution = op.resolution;
          auto reply = market_router::history(router, std::move(request));
          if (!reply) return make_err(std::move(reply).error().code);
          return to_value(*reply);
        }
      },
      input.operation);
}

}  // namespace

// The table and the operations that need its insides.
struct QueryTable {
  // Not recursive, and release locks it: a thread holding it must not drop a ticket that still has
  // its table.
  std::mutex mutex;
  bool broken = false;                                                     // guarded by mutex
  std::unordered_map<std::string, std::shared_ptr<QueryContext>> entries;  // guarded by mutex

  // Holds the table; an exception that leaves while it is held marks the
  // table broken for good.
  class Lock {
   public:
    // Compares exception counts, so a Lock made while another exception is already unwinding is
    // not misled: 1 at the start and 1 at the end is a normal exit, 1 then 2 breaks the table. The
    // destructor body runs before held_ is destroyed, so `broken` is written under the mutex.
    explicit Lock(QueryTable& table) : table_(table), held_(table.mutex), unwinding_(std::uncaught_exceptions()) {}
    ~Lock() {
      if (std::uncaught_exceptions() > unwinding_) table_.broken = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    QueryTable& table_;
    std::lock_guard<std::mutex> held_;
    int unwinding_;
  };

  // Removes every waiting query that has been cancelled or has expired.
  void purge() {
    // The caller holds the lock. Started queries stay even when expired, because their ticket
    // removes them.
    std::erase_if(entries, [](const auto& entry) { return !entry.second->started() && !entry.second->check(); });
  }

  static Result<std::string, std::string> begin(MarketQueryState& state, QueryInput input) {
    std::array<std::uint8_t, kQueryIdBytes> bytes{};
    // Drawn before the lock is taken, so an exception here cannot mark the table broken.
    if (!state.sources_.random(bytes)) return fail(kRandomUnavailable);
    std::string id = format_query_id(bytes);

    QueryTable& table = *state.table_;
    Lock lock(table);
    if (table.broken) return fail(kQueryUnavailable);
    table.purge();
    // Counted after the purge, so dead waiting queries take up no place; started ones count until
    // their ticket goes.
    if (table.entries.size() >= kMaxQueries) return fail(kBusy);
    if (table.entries.contains(id)) return fail(kRequestConflict);
    auto query =
        std::make_shared<QueryContext>(std::move(input), state.sources_.now() + kQueryLifetime, state.generation_,
                                       state.generation_->load(std::memory_order_acquire), state.sources_.now);
    table.entries.emplace(id, std::move(query));
    return id;
  }

  static Result<QueryTicket, std::string> take(MarketQueryState& state, std::string_view query_id) {
    std::string id(query_id);  // before the lock: a ticket must never be dropped while it is held
    QueryTable& table = *state.table_;
    Lock lock(table);
    if (table.broken) return fail(kQueryUnavailable);
    auto found = table.entries.find(id);
    if (found == table.entries.end()) return fail(kRequestClosed);
    // A dead entry is only reported here, not erased; the purge in a later begin removes it. As
    // this comes before the started test, a second take of a cancelled running query gives
    // kCancelled, not kRequestConflict.
    if (auto live = found->second->check(); !live) return fail(live.error());
    // True means an earlier take already has the query. Testing and marking under one lock lets a
    // single caller win; once that ticket is dropped, the id gives kRequestClosed instead.
    if (found->second->mark_started()) return fail(kRequestConflict);
    return QueryTicket(std::move(id), found->second, state.table_);
  }

  static void cancel(MarketQueryState& state, std::string_view query_id) {
    std::string id(query_id);
    QueryTable& table = *state.table_;
    Lock lock(table);
    if (table.broken) return;
    auto found = table.entries.find(id);
    if (found == table.entries.end()) return;
    found->second->mark_cancelled();
    // A running query keeps its entry and its place in the table; its own checks see the flag, and
    // its ticket erases the entry.
    if (!found->second->started()) table.entries.erase(found);
  }

  // If the counter goes from 4 to 5, queries that stored 4 fail check from then on, while a later
  // begin stores 5. A begin that gets the lock between the increment and the loop also stores 5,
  // but is still cancelled by its flag.
  static void cancel_all(MarketQueryState& state) {
    // First, and outside the lock: even a broken table's queries see it.
    state.generation_->fetch_add(1, std::memory_order_acq_rel);
    QueryTable& table = *state.table_;
    Lock lock(table);
    if (table.broken) return;
    for (auto& entry : table.entries) entry.second->mark_cancelled();
    std::erase_if(table.entries, [](const auto& entry) { return !entry.second->started(); });
  }

  // Compares the context as well as the id, so a ticket can remove only its own entry, never
  // another query stored under the same id.
  static void release(QueryTable& table, const std::string& id, const std::shared_ptr<QueryContext>& query) noexcept {
    std::lock_guard held(table.mutex);
    if (table.broken) return;
    auto found = table.entries.find(id);
    if (found != table.entries.end() && found->second == query) table.entries.erase(found);
  }

  // Includes waiting queries that have expired but have not been purged yet.
  static std::size_t size(const MarketQueryState& state) {
    std::lock_guard held(state.table_->mutex);
    return state.table_->entries.size();
  }

  static bool contains(const MarketQueryState& state, std::string_view query_id) {
    std::string id(query_id);
    std::lock_guard held(state.table_->mutex);
    return state.table_->entries.contains(id);
  }

  static bool is_broken(const MarketQueryState& state) {
    std::lock_guard held(state.table_->mutex);
    return state.table_->broken;
  }
};

Sources system_sources() {
  return Sources{[] { return Clock::now(); }, platform::fill_random};
}

// QueryContext

QueryContext::QueryContext(contracts::QueryInput input, Clock::time_point deadline,
                           std::shared_ptr<const CancelGeneration> generation_counter, std::uint64_t generation,
                           MonotonicClock now)
    : input_(std::move(input)),
      deadline_(deadline),
      generation_counter_(std::move(generation_counter)),
      generation_(generation),
      now_(std::move(now)) {}

// Takes no table lock, so purge and take can call it while holding one. Cancellation wins when the
// time is up as well. The deadline itself is too late: with a deadline of 100, 99 passes and 100
// gives kTimeout.
Result<Unit, std::string_view> QueryContext::check() const {
  if (cancelled() || generation_counter_->load(std::memory_order_acquire) != generation_) {
    return make_err(kCancelled);
  }
  if (now_() < deadline_) return Unit{};
  return make_err(kTimeout);
}

// MarketQueryState

MarketQueryState::MarketQueryState() : MarketQueryState(system_sources()) {}

MarketQueryState::MarketQueryState(Sources sources)
    : table_(std::make_shared<QueryTable>()),
      generation_(std::make_shared<CancelGeneration>(0)),
      sources_(std::move(sources)) {}

// Tickets share ownership of the table, so one still held by a job can release its entry after the
// state is gone.
MarketQueryState::~MarketQueryState() = default;

std::size_t MarketQueryState::size() const { return QueryTable::size(*this); }
bool MarketQueryState::contains(std::string_view query_id) const { return QueryTable::contains(*this, query_id); }
bool MarketQueryState::broken() const { return QueryTable::is_broken(*this); }

// QueryTicket

QueryTicket::QueryTicket(std::string id, std::shared_ptr<QueryContext> context,
                         std::shared_ptr<QueryTable> table) noexcept
    : id_(std::move(id)), context_(std::move(context)), table_(std::move(table)) {}

// The move leaves other.table_ null, which makes the release in its destructor do nothing, so the
// entry is given up only once.
QueryTicket::QueryTicket(QueryTicket&& other) noexcept
    : id_(std::move(other.id_)), context_(std::move(other.context_)), table_(std::move(other.table_)) {}

QueryTicket& QueryTicket::operator=(QueryTicket&& other) noexcept {
  if (this != &other) {
    // Gives up the entry held so far before its id is overwritten; without the self-assignment
    // test this would drop the ticket's own entry.
    release();
    id_ = std::move(other.id_);
    context_ = std::move(other.context_);
    table_ = std::move(other.table_);
  }
  return *this;
}

QueryTicket::~QueryTicket() { release(); }

void QueryTicket::release() noexcept {
  if (!table_) return;
  QueryTable::release(*table_, id_, context_);
  table_.reset();
}

// Operations

Result<std::string, std::string> normalize_query_symbol(std::string_view symbol) {
  auto parts = contracts::split_symbol(symbol);
  if (!parts) return fail(kInvalidSymbol);
  auto normal = contracts::validate_symbol(parts->venue, parts->code);
  // A symbol is refused, not rewritten, when its normal form differs from what was sent, so
  // success returns the same text.
  if (!normal || *normal != symbol) return fail(kInvalidSymbol);
  return std::move(normal).value();
}

Result<std::string, std::string> begin(std::string_view window_label, MarketQueryState& state,
                                       contracts::QueryInput input) {
  if (window_label != kMainWindow) return fail(kWindowDenied);
  const auto* history = std::get_if<QueryInput::History>(&input.operation);
  if (history &&
      (history->count < market_adapter::kMinHistoryCount || history->count > market_adapter::kMaxHistoryCount)) {
    return fail(kInvalidRequest);
  }
  // Both names refer into `input`, so they must not be used once it is moved into the table below.
  const auto& [provider_id, symbol] = std::visit(
      [](const auto& op) { return std::pair<const std::string&, const std::string&>(op.provider_id, op.symbol); },
      input.operation);
  if (!valid_provider_id(provider_id)) return fail(kInvalidRequest);
  if (!normalize_query_symbol(symbol)) return fail(kInvalidSymbol);
  return QueryTable::begin(state, std::move(input));
}

Result<QueryTicket, std::string> take(MarketQueryState& state, std::string_view query_id) {
  return QueryTable::take(state, query_id);
}

Result<Unit, std::string> cancel(std::string_view window_label, MarketQueryState& state, std::string_view query_id) {
  if (window_label != kMainWindow) return fail(kWindowDenied);
  QueryTable::cancel(state, query_id);
  return Unit{};
}

void cancel_all(MarketQueryState& state) { QueryTable::cancel_all(state); }

// Lets code deep inside a routed call ask whether to go on without being handed the query. On a
// thread that runs none it succeeds, so such code also works outside a query.
Result<Unit, std::string_view> check_current_query() {
  if (!t_current_query) return Unit{};
  return t_current_query->check();
}

bool has_current_query() { return t_current_query != nullptr; }

Result<json::Value, std::string> run(QueryTicket ticket, market_router::MarketRouter router) {
  // Put back before the ticket (a parameter) goes and drops the entry.
  CurrentQueryScope scope(ticket.context());
  if (auto live = check_current_query(); !live) return fail(live.error());
  auto result = routed_call(ticket.context()->input(), router);
  // A reply that arrives after a cancel or past the deadline is discarded in favour of that error.
  if (auto live = check_current_query(); !live) return fail(live.error());
  return result;
}

// Early failures call `done` directly on the calling thread. The job owns its ticket and a copy of
// the router, so it keeps no reference to `state` or `router`.
void market_query_execute(runtime::TaskRuntime& runtime, std::string_view window_label, MarketQueryState& state,
                          const market_router::MarketRouter& router, std::string_view query_id, ExecuteDone done) {
  if (window_label != kMainWindow) return done(fail(kWindowDenied));
  auto ticket = take(state, query_id);
  if (!ticket) return done(make_err(std::move(ticket).error()));
  // Our own hold on the query: its final check must work after the ticket
  // has dropped the entry.
  std::shared_ptr<const QueryContext> query = ticket->context();
  runtime.run_blocking(
      [ticket = std::move(ticket).value(), router = router]() mutable {
        return run(std::move(ticket), std::move(router));
      },
      [query = std::move(query), done = std::move(done)](runtime::JobOutcome<Result<json::Value, std::string>> ran) {
        if (!ran) return done(fail(kQueryFailed));
        Result<json::Value, std::string> result = std::move(ran).value();
        // The entry is gone by now, so cancel with this id no longer finds it, but a cancel_all or
        // a deadline passed since the job's last check still replaces the result.
        if (auto live = query->check(); !live) result = fail(live.error());
        done(std::move(result));
      });
}

}  // namespace corvane_zozi_lib::market_query
