// Family 2 (realtime): starting and stopping realtime subscriptions and the
// page's render statistics. Any calling window; failures are AppError
// objects. All three run inside the call, on the calling thread.
#include "realtime/realtime.h"

#include "contracts/market_enums.h"
#include "lib/command_table.h"
#include "market_router/market_router.h"

namespace corvane_zozi_lib::lib {

namespace {

using contracts::Resolution;
using contracts::SymbolKind;
using market_router::MarketRouter;
using realtime::RealtimeState;

// Both are ready-made std::function objects, so Invocation::decode can deduce its result type from
// them and no wrapper is built per call. A bare function name would need the type spelled out at
// each use.
const Decoder<Resolution> kResolution = contracts::decode_resolution;
const Decoder<SymbolKind> kSymbolKind = contracts::decode_symbol_kind;

// Gathering order decides which failure the page sees: a call lacking both symbol and kind is told
// about symbol. Nothing is started until all inputs have decoded.
void start_realtime_market(Invocation& inv) {
  host::AppHandle& app = inv.app();
  CZ_GATHER(inv, state, inv.state<RealtimeState>());
  CZ_GATHER(inv, router, inv.state<MarketRouter>());
  CZ_GATHER(inv, request_id, inv.u64("requestId"));
  CZ_GATHER(inv, provider_id, inv.string("providerId"));
  CZ_GATHER(inv, symbol, inv.string("symbol"));
  CZ_GATHER(inv, kind, inv.decode("kind", kSymbolKind));
  CZ_GATHER(inv, resolution, inv.decode("resolution", kResolution));
  // The state goes in as the shared_ptr itself, while the router is only borrowed by reference for
  // this call.
  auto started = realtime::parse_venue_symbol(app, state, *router, request_id, provider_id, symbol, kind, resolution);
  if (!started) {
    inv.reject_app_error(started.error());
    return;
  }
  inv.reply_null();
}

// Whatever stop does with the id, its outcome is not examined, so the page gets null for any id
// that decodes as a u64.
void stop_realtime_market(Invocation& inv) {
  CZ_GATHER(inv, state, inv.state<RealtimeState>());
  CZ_GATHER(inv, request_id, inv.u64("requestId"));
  realtime::stop(*state, request_id);
  inv.reply_null();
}

// Every field is required: one missing or mistyped counter rejects the whole report and nothing is
// logged.
void report_realtime_render_health(Invocation& inv) {
  realtime::RenderHealth health;
  CZ_GATHER(inv, request_id, inv.u64("requestId"));
  CZ_GATHER(inv, symbol, inv.string("symbol"));
  CZ_GATHER(inv, resolution, inv.decode("resolution", kResolution));
  CZ_GATHER(inv, bars_received, inv.u64("barsReceived"));
  CZ_GATHER(inv, bars_applied, inv.u64("barsApplied"));
  CZ_GATHER(inv, bars_coalesced, inv.u64("barsCoalesced"));
  CZ_GATHER(inv, depth_received, inv.u64("depthReceived"));
  CZ_GATHER(inv, trades_received, inv.u64("tradesReceived"));
  CZ_GATHER(inv, market_renders, inv.u64("marketRenders"));
  // The queue and frame times are gathered as doubles, so 16.7 is accepted; the counts, the event
  // age and the two gaps must decode as u64.
  CZ_GATHER(inv, max_queue_ms, inv.number("maxQueueMs"));
  CZ_GATHER(inv, max_event_age_ms, inv.u64("maxEventAgeMs"));
  CZ_GATHER(inv, max_frame_ms, inv.number("maxFrameMs"));
  CZ_GATHER(inv, max_arrival_gap_ms, inv.u64("maxArrivalGapMs"));
  CZ_GATHER(inv, max_apply_gap_ms, inv.u64("maxApplyGapMs"));
  CZ_GATHER(inv, fallback_flushes, inv.u64("fallbackFlushes"));
  // Copying starts only after the last gather, so a partly filled record never reaches the log.
  health.bars_received = bars_received;
  health.bars_applied = bars_applied;
  health.bars_coalesced = bars_coalesced;
  health.depth_received = depth_received;
  health.trades_received = trades_received;
  health.market_renders = market_renders;
  health.max_queue_ms = max_queue_ms;
  health.max_event_age_ms = max_event_age_ms;
  health.max_frame_ms = max_frame_ms;
  health.max_arrival_gap_ms = max_arrival_gap_ms;
  health.max_apply_gap_ms = max_apply_gap_ms;
  health.fallback_flushes = fallback_flushes;
  realtime::log_render_health(request_id, symbol, resolution, health);
  inv.reply_null();
}

}  // namespace

// The trailing empty fault is not consulted for sync commands: the dispatcher gives them
// kSyncFault, so a throwing body answers with code command_failed.
void add_realtime_commands(CommandList& out) {
  constexpr auto form = RejectionForm::app_error;
  out.push_back({"start_realtime_market", Mode::sync, form, start_realtime_market, {}});
  out.push_back({"stop_realtime_market", Mode::sync, form, stop_realtime_market, {}});
  out.push_back({"report_realtime_render_health", Mode::sync, form, report_realtime_render_health, {}});
}

}  // namespace corvane_zozi_lib::lib
