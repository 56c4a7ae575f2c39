// Family 2 (market data): providers, edition, history, quotes, recent trades,
// catalogs and the host benchmark. Any calling window; failures are AppError
// objects. The realtime commands of the family are in realtime.cpp. The
// bodies come with the market data core; until then each command gathers its
// inputs and answers "command_unavailable".
#include "contracts/market_enums.h"
#include "contracts/market_replies.h"
#include "lib/command_table.h"
#include "market_router/market_router.h"

namespace corvane_zozi_lib::lib {

namespace {

using contracts::Adjustment;
using contracts::Resolution;
using contracts::SymbolKind;
using market_router::MarketRouter;

const Decoder<Resolution> kResolution = contracts::decode_resolution;
const Decoder<SymbolKind> kSymbolKind = contracts::decode_symbol_kind;
const Decoder<Adjustment> kAdjustment = contracts::decode_adjustment;

void list_market_providers(Invocation& inv) {
  CZ_GATHER(inv, router, inv.state<MarketRouter>());
  auto records = market_router::provider_records(*router);
  inv.reply_json(contracts::serialize_provider_list(records));
}

void get_market_edition(Invocation& inv) {
  CZ_GATHER(inv, router, inv.state<MarketRouter>());
  inv.reply_json(market_router::market_edition(*router).serialize());
}

void set_market_provider_enabled(Invocation& inv) {
  CZ_GATHER(inv, router, inv.state<MarketRouter>());
  CZ_GATHER(inv, provider_id, inv.string("providerId"));
  CZ_GATHER(inv, enabled, inv.boolean("enabled"));
  auto descriptor = market_router::set_enabled(*router, provider_id, enabled);
  if (!descriptor) {
    inv.reject_app_error(descriptor.error());
    return;
  }
  inv.reply_json(descriptor->serialize());
}

void activate_history_incarnation(Invocation& inv) {
  CZ_GATHER(inv, incarnation, inv.u64("requestIncarnation"));
  inv.reject_unavailable();
}

void get_history_bars(Invocation& inv) {
  CZ_GATHER(inv, router, inv.state<MarketRouter>());
  CZ_GATHER(inv, provider_id, inv.string("providerId"));
  CZ_GATHER(inv, symbol, inv.string("symbol"));
  CZ_GATHER(inv, kind, inv.decode("kind", kSymbolKind));
  CZ_GATHER(inv, resolution, inv.decode("resolution", kResolution));
  CZ_GATHER(inv, adjustment, inv.decode("adjustment", kAdjustment));
  CZ_GATHER(inv, count, inv.u64("count"));
  CZ_GATHER(inv, include_quote, inv.boolean("includeQuote"));
  CZ_GATHER(inv, incarnation, inv.u64("requestIncarnation"));
  inv.reject_unavailable();
}

void get_quote_snapshot(Invocation& inv) {
  CZ_GATHER(inv, router, inv.state<MarketRouter>());
  CZ_GATHER(inv, provider_id, inv.string("providerId"));
  CZ_GATHER(inv, symbol, inv.string("symbol"));
  CZ_GATHER(inv, kind, inv.decode("kind", kSymbolKind));
  inv.reject_unavailable();
}

void get_tdx_recent_trades(Invocation& inv) {
  CZ_GATHER(inv, router, inv.state<MarketRouter>());
  CZ_GATHER(inv, provider_id, inv.string("providerId"));
  CZ_GATHER(inv, symbol, inv.string("symbol"));
  CZ_GATHER(inv, kind, inv.decode("kind", kSymbolKind));
  CZ_GATHER(inv, count, inv.u64("count"));
  inv.reject_unavailable();
}

void list_market_catalog(Invocation& inv) {
  CZ_GATHER(inv, router, inv.state<MarketRouter>());
  CZ_GATHER(inv, provider_id, inv.string("providerId"));
  CZ_GATHER(inv, venue, inv.string("venue"));
  inv.reject_unavailable();
}

void list_market_catalog_page(Invocation& inv) {
  CZ_GATHER(inv, router, inv.state<MarketRouter>());
  CZ_GATHER(inv, provider_id, inv.string("providerId"));
  CZ_GATHER(inv, venue, inv.string("venue"));
  CZ_GATHER(inv, cursor, inv.optional_string("cursor"));
  CZ_GATHER(inv, limit, inv.u64("limit"));
  inv.reject_unavailable();
}

void router_only(Invocation& inv) {
  CZ_GATHER(inv, router, inv.state<MarketRouter>());
  inv.reject_unavailable();
}

}  // namespace

void add_market_commands(CommandList& out) {
  constexpr auto form = RejectionForm::app_error;
  constexpr FaultForm kHistory{"history_task_failed", "行情任务异常结束："};
  constexpr FaultForm kQuote{"quote_task_failed", "行情快照任务异常结束："};
  constexpr FaultForm kTrades{"recent_trades_task_failed", "逐笔成交任务异常结束："};
  constexpr FaultForm kCatalog{"catalog_task_failed", "品种目录任务异常结束："};
  constexpr FaultForm kCatalogPage{"catalog_task_failed", "品种目录分页任务异常结束："};
  constexpr FaultForm kBenchmark{"benchmark_task_failed", "行情主站测速任务异常结束："};
  out.push_back({"list_market_providers", Mode::sync, form, list_market_providers, {}});
  out.push_back({"get_market_edition", Mode::sync, form, get_market_edition, {}});
  out.push_back({"set_market_provider_enabled", Mode::sync, form, set_market_provider_enabled, {}});
  out.push_back({"activate_history_incarnation", Mode::sync, form, activate_history_incarnation, {}});
  out.push_back({"get_history_bars", Mode::task, form, get_history_bars, kHistory});
  out.push_back({"get_quote_snapshot", Mode::task, form, get_quote_snapshot, kQuote});
  out.push_back({"get_tdx_recent_trades", Mode::task, form, get_tdx_recent_trades, kTrades});
  out.push_back({"list_market_catalog", Mode::task, form, list_market_catalog, kCatalog});
  out.push_back({"list_market_catalog_page", Mode::task, form, list_market_catalog_page, kCatalogPage});
  out.push_back({"benchmark_hosts", Mode::task, form, router_only, kBenchmark});
  out.push_back({"list_binance_spot_symbols", Mode::task, form, router_only, kCatalog});
  out.push_back({"list_binance_usd_margined_symbols", Mode::task, form, router_only, kCatalog});
}

}  // namespace corvane_zozi_lib::lib
