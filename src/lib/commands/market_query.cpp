// Family 3: market queries. Main window only ("window_denied", applied by the
// market_query workers after every input has been gathered, so a bad input
// wins over the window rule); failures are bare codes. A query's result is
// its reply record in the value form: keys in ascending byte order.
#include <memory>
#include <string>
#include <utility>

#include "contracts/market_query_input.h"
#include "json/writer.h"
#include "lib/command_table.h"
#include "market_query/market_query_state.h"
#include "market_router/market_router.h"
#include "runtime/task_runtime.h"

namespace corvane_zozi_lib::lib {

namespace {

using market_query::MarketQueryState;

void market_query_begin(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, queries, inv.state<MarketQueryState>());
  CZ_GATHER(inv, input, inv.decode<contracts::QueryInput>("input", contracts::decode_query_input));
  auto id = market_query::begin(window, *queries, std::move(input));
  if (!id) return inv.reject_code(id.error());
  inv.reply_string(*id);
}

void market_query_execute(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, queries, inv.state<MarketQueryState>());
  CZ_GATHER(inv, router, inv.state<market_router::MarketRouter>());
  CZ_GATHER(inv, query_id, inv.string("queryId"));
  // The answer may come after this body has returned: keep a copy of the
  // call (copies share the one responder).
  auto call = std::make_shared<Invocation>(inv);
  market_query::market_query_execute(inv.runtime(), window, *queries, *router, query_id,
                                     [call](Result<json::Value, std::string> result) {
                                       if (!result) return call->reject_code(result.error());
                                       call->reply_json(json::write_reply(*result, json::KeyOrder::sorted));
                                     });
}

void market_query_cancel(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, queries, inv.state<MarketQueryState>());
  CZ_GATHER(inv, query_id, inv.string("queryId"));
  auto cancelled = market_query::cancel(window, *queries, query_id);
  if (!cancelled) return inv.reject_code(cancelled.error());
  inv.reply_null();
}

}  // namespace

void add_market_query_commands(CommandList& out) {
  constexpr auto form = RejectionForm::bare_code;
  out.push_back({"market_query_begin", Mode::sync, form, market_query_begin, {}});
  out.push_back({"market_query_execute", Mode::task, form, market_query_execute, {"query_failed", ""}});
  out.push_back({"market_query_cancel", Mode::sync, form, market_query_cancel, {}});
}

}  // namespace corvane_zozi_lib::lib
