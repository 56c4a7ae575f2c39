// Family 2 (market data): providers, edition, history, quotes, recent trades,
// catalogs and the host benchmark. Any calling window; failures are AppError
// objects. The realtime commands of the family are in realtime.cpp.
// Each task body checks what it can without the network, then runs its
// provider work as one blocking job on the call's runtime with owned copies
// of its inputs (the router copy shares the user's enabled set), and answers
// from the job's continuation.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/market_enums.h"
#include "contracts/market_replies.h"
#include "contracts/symbol.h"
#include "json/writer.h"
#include "lib/command_table.h"
#include "lib/market_commands/market_lines.h"
#include "lib/market_commands/tdx_services.h"
#include "market_adapter/history_incarnation.h"
#include "market_adapter/provider.h"
#include "market_adapter/provider_ids.h"
#include "market_router/market_router.h"
#include "runtime/task_runtime.h"

namespace corvane_zozi_lib::lib {

namespace {

using contracts::Adjustment;
using contracts::AppError;
using contracts::Resolution;
using contracts::SymbolKind;
using market_router::MarketRouter;

// Typed decoder constants, so that inv.decode can deduce the decoded type from its second
// argument; a caller that passes the bare function names the type itself.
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

// Changes the managed router itself. Router copies inside queued jobs share the enabled set, so
// they see the change as well.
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

// Goes through the same admission as get_history_bars, so the page can supersede older history
// requests without sending a new one. clean_up_page_work does not touch the admitted number.
void activate_history_incarnation(Invocation& inv) {
  CZ_GATHER(inv, incarnation, inv.u64("requestIncarnation"));
  if (auto admitted = market_adapter::admit_history_incarnation(incarnation); !admitted) {
    inv.reject_app_error(admitted.error());
    return;
  }
  inv.reply_null();
}

// Runs `job` as one blocking job on the call's runtime and hands its value to
// `finish` on a worker; a job that ends without a value answers the command's
// fault. The continuation keeps its own copy of the call (copies share the
// one responder).
template <typename Job, typename Finish>
void run_job(Invocation& inv, Job&& job, Finish&& finish) {
  auto call = std::make_shared<Invocation>(inv);
  // Job and finish are stored and run after the handler returns, so neither may capture the
  // handler's locals by reference. The callers in this file capture by value or move.
  inv.runtime().run_blocking(std::forward<Job>(job),
                             [call, finish = std::forward<Finish>(finish)](auto outcome) mutable {
                               if (!outcome) {
                                 // Reached only when the job produced no value. A provider failure
                                 // is a value here, an AppError inside the job's own Result, and
                                 // goes to finish.
                                 call->reject_fault(outcome.error().description);
                                 return;
                               }
                               finish(*call, std::move(outcome).value());
                             });
}

// The canonical "VENUE:CODE" of a symbol as typed, or invalid_symbol with
// `no_colon_message` when it has no ':' (each command words that its own way).
Result<std::string, AppError> canonical_symbol(std::string_view symbol, std::string_view no_colon_message) {
  // SH:600000 splits into venue SH and code 600000 and goes on to validate_symbol, whose errors
  // pass through unchanged; 600000 alone does not split and is rejected with the caller's message.
  auto parts = contracts::split_symbol(symbol);
  if (!parts) return make_err(AppError::make(contracts::kInvalidSymbolCode, no_colon_message));
  return contracts::validate_symbol(parts->venue, parts->code);
}

// Wording for symbols without a colon: history and recent trades speak of a security, the quote
// snapshot of an instrument.
constexpr std::string_view kSecurityFormat = "证券代码格式应为 VENUE:CODE";
constexpr std::string_view kInstrumentFormat = "品种代码格式应为 VENUE:CODE";

// Steps in order: admit the incarnation, make the symbol canonical, build the request, run the
// job. The first two can reject without starting a job.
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

  // Admission first: a superseded request never reaches a provider, and a
  // newer incarnation stays raised whatever fails after it.
  if (auto admitted = market_adapter::admit_history_incarnation(incarnation); !admitted) {
    inv.reject_app_error(admitted.error());
    return;
  }
  auto canonical = canonical_symbol(symbol, kSecurityFormat);
  if (!canonical) {
    inv.reject_app_error(canonical.error());
    return;
  }
  // provider_id and the canonical text are moved out here and must not be read afterwards; count
  // is copied because history_ok_line needs it too.
  market_adapter::HistoryRequest request{
      std::move(provider_id), std::move(canonical).value(), count, adjustment, include_quote, kind, resolution};
  run_job(
      inv,
      [router = *router, request = std::move(request), incarnation]() mutable {
        // The job runs after the handler is gone, so it brings its own incarnation and makes the
        // router call inside with_history_incarnation. The inner lambda may refer to router and
        // request because the job owns both. Moving the request out makes the job good for a
        // single run.
        return market_adapter::with_history_incarnation(
            incarnation, [&] { return market_router::history(router, std::move(request)); });
      },
      [count](Invocation& call, Result<contracts::HistoryResponse, AppError> answer) {
        if (!answer) {
          // Each path emits its line before answering: failure here, success below with the
          // requested count beside the answer.
          history_error_line(answer.error()).emit();
          call.reject_app_error(answer.error());
          return;
        }
        history_ok_line(*answer, count).emit();
        call.reply_json(answer->serialize());
      });
}

// Follows get_history_bars but without an incarnation: no admission step stands before a quote
// request, and no line is emitted here.
void get_quote_snapshot(Invocation& inv) {
  CZ_GATHER(inv, router, inv.state<MarketRouter>());
  CZ_GATHER(inv, provider_id, inv.string("providerId"));
  CZ_GATHER(inv, symbol, inv.string("symbol"));
  CZ_GATHER(inv, kind, inv.decode("kind", kSymbolKind));
  auto canonical = canonical_symbol(symbol, kInstrumentFormat);
  if (!canonical) {
    inv.reject_app_error(canonical.error());
    return;
  }
  market_adapter::QuoteRequest request{std::move(provider_id), std::move(canonical).value(), kind};
  run_job(
      inv,
      [router = *router, request = std::move(request)]() mutable {
        return market_router::quote(router, std::move(request));
      },
      [](Invocation& call, Result<contracts::QuoteResponse, AppError> answer) {
        if (!answer) {
          call.reject_app_error(answer.error());
          return;
        }
        call.reply_json(answer->serialize());
      });
}

// The trades come from tdx_services and not through the router, so the provider is checked by
// hand. Checks run from provider id to router to symbol; with several faults the first of these is
// reported.
void get_tdx_recent_trades(Invocation& inv) {
  CZ_GATHER(inv, router, inv.state<MarketRouter>());
  CZ_GATHER(inv, provider_id, inv.string("providerId"));
  CZ_GATHER(inv, symbol, inv.string("symbol"));
  CZ_GATHER(inv, kind, inv.decode("kind", kSymbolKind));
  CZ_GATHER(inv, count, inv.u64("count"));
  // Only the TDX provider id passes; another id is rejected even when the router knows it.
  if (provider_id != market_adapter::kTdxProviderId) {
    inv.reject_app_error(AppError::make("unsupported_provider", "该逐笔成交入口只支持 TDX"));
    return;
  }
  // Called for its error alone; the provider it finds is not used. Without it the job would start
  // even when the router refuses TDX.
  if (auto usable = market_router::provider_by_id(*router, market_adapter::kTdxProviderId); !usable) {
    inv.reject_app_error(usable.error());
    return;
  }
  auto canonical = canonical_symbol(symbol, kSecurityFormat);
  if (!canonical) {
    inv.reject_app_error(canonical.error());
    return;
  }
  // tdx_services is called while the lambda is built, thus before the job is queued, and the job
  // keeps the handle it returned.
  run_job(
      inv,
      [services = tdx_services(inv.app()), symbol = std::move(canonical).value(), kind, count]() mutable {
        return services->recent_trades(std::move(symbol), kind, count);
      },
      [](Invocation& call, Result<contracts::RecentTradesResponse, AppError> answer) {
        if (!answer) {
          call.reject_app_error(answer.error());
          return;
        }
        call.reply_json(answer->serialize());
      });
}

void benchmark_hosts(Invocation& inv) {
  CZ_GATHER(inv, router, inv.state<MarketRouter>());
  // run_benchmark does not pass through the router, so the router is asked about TDX before the
  // job starts.
  if (auto usable = market_router::provider_by_id(*router, market_adapter::kTdxProviderId); !usable) {
    inv.reject_app_error(usable.error());
    return;
  }
  run_job(
      inv, [services = tdx_services(inv.app())] { return services->run_benchmark(); },
      [](Invocation& call, Result<std::vector<contracts::HostProbe>, AppError> answer) {
        if (!answer) {
          call.reject_app_error(answer.error());
          return;
        }
        // The line must come before the reply: the next statement moves the probe list out of
        // answer.
        benchmark_line(*answer).emit();
        call.reply_json(contracts::HostBenchmarkReply{std::move(answer).value()}.serialize());
      });
}

// The shared runner of the catalog-list commands: the routed catalog on the
// blocking pool, then `reply` with the instruments.
template <typename Reply>
void run_catalog_task(Invocation& inv, const MarketRouter& router, market_adapter::CatalogRequest request,
                      Reply&& reply) {
  // router is a reference parameter, but the plain capture copies the object, so the job works on
  // its own router.
  run_job(
      inv,
      [router, request = std::move(request)]() mutable { return market_router::catalog(router, std::move(request)); },
      [reply = std::forward<Reply>(reply)](Invocation& call,
                                           Result<std::vector<contracts::Instrument>, AppError> answer) {
        if (!answer) {
          call.reject_app_error(answer.error());
          return;
        }
        // reply turns the instruments into finished JSON text and runs only on success, so it
        // needs no error path.
        call.reply_json(reply(*answer));
      });
}

void list_market_catalog(Invocation& inv) {
  CZ_GATHER(inv, router, inv.state<MarketRouter>());
  CZ_GATHER(inv, provider_id, inv.string("providerId"));
  CZ_GATHER(inv, venue, inv.string("venue"));
  // The braces build a CatalogRequest from provider id and venue, in that order; both are strings,
  // so swapping them would still compile.
  run_catalog_task(inv, *router, {std::move(provider_id), std::move(venue)},
                   [](const std::vector<contracts::Instrument>& instruments) {
                     return contracts::serialize_instrument_list(instruments);
                   });
}

// cursor may be absent and limit is not checked here; both go to the router as received.
void list_market_catalog_page(Invocation& inv) {
  CZ_GATHER(inv, router, inv.state<MarketRouter>());
  CZ_GATHER(inv, provider_id, inv.string("providerId"));
  CZ_GATHER(inv, venue, inv.string("venue"));
  CZ_GATHER(inv, cursor, inv.optional_string("cursor"));
  CZ_GATHER(inv, limit, inv.u64("limit"));
  market_adapter::CatalogPageRequest request{std::move(provider_id), std::move(venue), std::move(cursor), limit};
  run_job(
      inv,
      [router = *router, request = std::move(request)]() mutable {
        // The line names the page as asked for; the request itself goes to the router.
        const std::string provider_id = request.provider_id;
        const std::string venue = request.venue;
        auto page = market_router::catalog_page(router, std::move(request));
        // A failed page emits no line; its error travels on in the returned Result.
        if (page) catalog_page_line(provider_id, venue, *page).emit();
        return page;
      },
      [](Invocation& call, Result<contracts::CatalogPage, AppError> answer) {
        if (!answer) {
          call.reject_app_error(answer.error());
          return;
        }
        call.reply_json(answer->serialize());
      });
}

// The Binance symbol lists: the fixed catalog request, each instrument as
// {symbol (the code after the venue), baseAsset, quoteAsset}, catalog order.
void list_binance_symbols(Invocation& inv, std::string_view provider_id, std::string_view venue) {
  CZ_GATHER(inv, router, inv.state<MarketRouter>());
  // The views are copied into strings because the request outlives this call.
  run_catalog_task(inv, *router, {std::string(provider_id), std::string(venue)},
                   [](const std::vector<contracts::Instrument>& instruments) {
                     std::string out;
                     json::Writer writer(out);
                     writer.begin_array();
                     for (const auto& instrument : instruments) {
                       // BINANCE:BTCUSDT is written as BTCUSDT. A symbol that does not split is
                       // written whole instead of being dropped, and a missing asset becomes an
                       // empty string.
                       auto parts = contracts::split_symbol(instrument.symbol);
                       contracts::serialize_binance_symbol_info(writer, parts ? parts->code : instrument.symbol,
                                                                instrument.base_asset.value_or(""),
                                                                instrument.quote_asset.value_or(""));
                     }
                     writer.end_array();
                     return out;
                   });
}

// Wrapper with the signature that CommandSpec::run needs; it fixes provider and venue, so the page
// passes neither.
void list_binance_spot_symbols(Invocation& inv) { list_binance_symbols(inv, "binance_spot", "BINANCE"); }

// Both the provider id and the venue differ from the spot pair.
void list_binance_usd_margined_symbols(Invocation& inv) { list_binance_symbols(inv, "binance_usdm", "BINANCE_USDM"); }

}  // namespace

// Four synchronous rows, then eight tasks. A row's fault is what the page gets when run_job finds
// no value, so a new task row needs one.
void add_market_commands(CommandList& out) {
  constexpr auto form = RejectionForm::app_error;
  constexpr FaultForm kHistory{"history_task_failed", "行情任务异常结束："};
  constexpr FaultForm kQuote{"quote_task_failed", "行情快照任务异常结束："};
  constexpr FaultForm kTrades{"recent_trades_task_failed", "逐笔成交任务异常结束："};
  constexpr FaultForm kCatalog{"catalog_task_failed", "品种目录任务异常结束："};
  // Same code as kCatalog, so only the text tells the two apart.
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
  out.push_back({"benchmark_hosts", Mode::task, form, benchmark_hosts, kBenchmark});
  out.push_back({"list_binance_spot_symbols", Mode::task, form, list_binance_spot_symbols, kCatalog});
  out.push_back({"list_binance_usd_margined_symbols", Mode::task, form, list_binance_usd_margined_symbols, kCatalog});
}

}  // namespace corvane_zozi_lib::lib
