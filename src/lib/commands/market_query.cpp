// Family 3: market queries. Main window only ("window_denied"); failures are
// bare codes. The bodies come with the market data core; until then each
// command gathers its inputs, applies the window rule and answers
// "command_unavailable".
#include "contracts/market_query_input.h"
#include "lib/command_table.h"
#include "market_query/market_query_state.h"
#include "market_router/market_router.h"

namespace corvane_zozi_lib::lib {

namespace {

using market_query::MarketQueryState;

constexpr std::string_view kWindowDenied = "window_denied";

void market_query_begin(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, queries, inv.state<MarketQueryState>());
  CZ_GATHER(inv, input, inv.decode<contracts::QueryInput>("input", contracts::decode_query_input));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

void market_query_execute(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, queries, inv.state<MarketQueryState>());
  CZ_GATHER(inv, router, inv.state<market_router::MarketRouter>());
  CZ_GATHER(inv, query_id, inv.string("queryId"));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

void market_query_cancel(Invocation& inv) {
  CZ_GATHER(inv, window, inv.window());
  CZ_GATHER(inv, queries, inv.state<MarketQueryState>());
  CZ_GATHER(inv, query_id, inv.string("queryId"));
  if (!inv.require_main_window(window, kWindowDenied)) return;
  inv.reject_unavailable();
}

}  // namespace

void add_market_query_commands(CommandList& out) {
  constexpr auto form = RejectionForm::bare_code;
  out.push_back({"market_query_begin", Mode::sync, form, market_query_begin, {}});
  out.push_back({"market_query_execute", Mode::task, form, market_query_execute, {"query_failed", ""}});
  out.push_back({"market_query_cancel", Mode::sync, form, market_query_cancel, {}});
}

}  // namespace corvane_zozi_lib::lib
