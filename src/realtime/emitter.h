// realtime: the emitter - hands a provider's stream updates to every web
// view as named events. Safe from any thread, also after the window has gone
// (an emit then fails with realtime_emit_failed). The application handle
// must outlive every stream thread (the host keeps it for the life of the
// process).
#pragma once

#include <string_view>

#include "base/result.h"
#include "contracts/app_error.h"
#include "host/host.h"
#include "market_adapter/provider.h"
#include "market_adapter/realtime_event.h"

namespace corvane_zozi_lib::realtime {

using contracts::AppError;
using market_adapter::RealtimeEvent;

inline constexpr std::string_view kEmitFailedCode = "realtime_emit_failed";

// Emits `event` under its name ("market-realtime-bar", ...) with its payload
// to every web view. realtime_emit_failed with the host's own reason when it
// cannot deliver (the window has gone). The event is consumed either way.
Result<Unit, AppError> emit_event(host::AppHandle& app, RealtimeEvent event);

// The one RealtimeSink: holds the application handle and nothing else, so
// every emit is tried afresh. Shared by a subscription's stream threads.
class RealtimeEmitter final : public market_adapter::RealtimeSink {
 public:
  explicit RealtimeEmitter(host::AppHandle& app) : app_(&app) {}
  Result<Unit, AppError> emit(RealtimeEvent event) override { return emit_event(*app_, std::move(event)); }

 private:
  host::AppHandle* app_;
};

}  // namespace corvane_zozi_lib::realtime
