// Family 2 (realtime): starting and stopping realtime subscriptions and the
// page's render statistics. Any calling window; failures are AppError
// objects. The bodies come with the market data core; until then each
// command gathers its inputs and answers "command_unavailable".
#include "contracts/market_enums.h"
#include "lib/command_table.h"
#include "market_router/market_router.h"
#include "realtime/realtime_state.h"

namespace corvane_zozi_lib::lib {

namespace {

using contracts::Resolution;
using contracts::SymbolKind;
using market_router::MarketRouter;
using realtime::RealtimeState;

const Decoder<Resolution> kResolution = contracts::decode_resolution;
const Decoder<SymbolKind> kSymbolKind = contracts::decode_symbol_kind;

void start_realtime_market(Invocation& inv) {
  CZ_GATHER(inv, realtime, inv.state<RealtimeState>());
  CZ_GATHER(inv, router, inv.state<MarketRouter>());
  CZ_GATHER(inv, request_id, inv.u64("requestId"));
  CZ_GATHER(inv, provider_id, inv.string("providerId"));
  CZ_GATHER(inv, symbol, inv.string("symbol"));
  CZ_GATHER(inv, kind, inv.decode("kind", kSymbolKind));
  CZ_GATHER(inv, resolution, inv.decode("resolution", kResolution));
  inv.reject_unavailable();
}

void stop_realtime_market(Invocation& inv) {
  CZ_GATHER(inv, realtime, inv.state<RealtimeState>());
  CZ_GATHER(inv, request_id, inv.u64("requestId"));
  inv.reject_unavailable();
}

void report_realtime_render_health(Invocation& inv) {
  CZ_GATHER(inv, request_id, inv.u64("requestId"));
  CZ_GATHER(inv, symbol, inv.string("symbol"));
  CZ_GATHER(inv, resolution, inv.decode("resolution", kResolution));
  for (std::string_view key : {"barsReceived", "barsApplied", "barsCoalesced", "depthReceived", "tradesReceived",
                               "marketRenders"}) {
    CZ_GATHER(inv, count, inv.u64(key));
  }
  CZ_GATHER(inv, max_queue_ms, inv.number("maxQueueMs"));
  CZ_GATHER(inv, max_event_age_ms, inv.u64("maxEventAgeMs"));
  CZ_GATHER(inv, max_frame_ms, inv.number("maxFrameMs"));
  for (std::string_view key : {"maxArrivalGapMs", "maxApplyGapMs", "fallbackFlushes"}) {
    CZ_GATHER(inv, count, inv.u64(key));
  }
  inv.reject_unavailable();
}

}  // namespace

void add_realtime_commands(CommandList& out) {
  constexpr auto form = RejectionForm::app_error;
  out.push_back({"start_realtime_market", Mode::sync, form, start_realtime_market, {}});
  out.push_back({"stop_realtime_market", Mode::sync, form, stop_realtime_market, {}});
  out.push_back({"report_realtime_render_health", Mode::sync, form, report_realtime_render_health, {}});
}

}  // namespace corvane_zozi_lib::lib
