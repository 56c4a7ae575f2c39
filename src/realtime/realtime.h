// realtime: realtime subscriptions. Owns the one rule that decides which
// subscription is alive (the process-wide current request id, which only
// grows), the start path from a command's arguments to the provider's
// realtime facet, the emitter (realtime/emitter.h) that hands stream updates
// to every web view as named events, and the page's render-health
// diagnostic line.
//
// Thread-safety: start and stop may run concurrently from any threads (the
// id is raised by compare-and-swap, so the largest id wins in any order);
// the emitter may be called from any thread, also after the window has gone
// (it then fails with realtime_emit_failed). The application handle given to
// start must outlive every stream thread (the host keeps it for the life of
// the process).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "contracts/app_error.h"
#include "contracts/market_enums.h"
#include "host/host.h"
#include "market_adapter/provider.h"
#include "market_adapter/realtime_event.h"
#include "market_router/market_router.h"
#include "realtime/emitter.h"
#include "realtime/realtime_state.h"
#include "realtime/render_health.h"
#include "realtime/stream_thread.h"

namespace corvane_zozi_lib::realtime {

using contracts::AppError;
using market_adapter::RealtimeEvent;
using market_adapter::RealtimeRequest;

// The shared reference to the current request id that a RealtimeRequest
// carries; it keeps `state` alive.
std::shared_ptr<const market_adapter::RealtimeRequestIdCell> request_id_cell(std::shared_ptr<RealtimeState> state);

// Stop: raises the current request id to `request_id` when it is larger.
// Never lowers it, never fails, emits nothing.
void stop(RealtimeState& state, std::uint64_t request_id);

// The body of start_realtime_market: splits `symbol` at its first ':'
// (invalid_symbol "品种代码格式应为 VENUE:CODE" without one), validates and
// upper-cases both parts, then calls start().
Result<Unit, AppError> parse_venue_symbol(host::AppHandle& app, const std::shared_ptr<RealtimeState>& state,
                                          const market_router::MarketRouter& router, std::uint64_t request_id,
                                          std::string_view provider_id, std::string_view symbol,
                                          contracts::SymbolKind kind, contracts::Resolution resolution);

// Routes `canonical_symbol` (a routing failure leaves the current id alone),
// raises the current id to `request_id` (success without starting anything
// when it was already at or above it), then hands the request and a new
// emitter to the provider's realtime facet and answers its result. A failure
// of that last step leaves the id raised. A facet whose stream thread cannot
// be created fails with realtime_state_unavailable.
Result<Unit, AppError> start(host::AppHandle& app, const std::shared_ptr<RealtimeState>& state,
                             const market_router::MarketRouter& router, std::uint64_t request_id,
                             std::string_view provider_id, std::string canonical_symbol, contracts::SymbolKind kind,
                             contracts::Resolution resolution);

}  // namespace corvane_zozi_lib::realtime
