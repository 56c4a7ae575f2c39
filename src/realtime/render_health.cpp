/*
 * Turns the page's rendering counters into one structured diagnostic line and emits it. Building
 * and emitting are separate steps, so the line can be obtained without being written out.
 */
#include "realtime/render_health.h"

#include <array>
#include <charconv>
#include <cmath>

namespace corvane_zozi_lib::realtime {

diagnostics::Line render_health_line(std::uint64_t request_id, std::string_view symbol,
                                     contracts::Resolution resolution, const RenderHealth& health) {
  diagnostics::Line line("market.realtime.render_health");
  // The chain's own result is dropped and line is returned afterwards, so each call has to change
  // line in place. The queue and frame maxima go through plain_decimal and are added as text,
  // unlike the integer counters around them.
  line.u64("request_id", request_id)
      .text("symbol", symbol)
      .text("resolution", contracts::wire_text(resolution))
      .u64("bars_received", health.bars_received)
      .u64("bars_applied", health.bars_applied)
      .u64("bars_coalesced", health.bars_coalesced)
      .u64("depth_received", health.depth_received)
      .u64("trades_received", health.trades_received)
      .u64("market_renders", health.market_renders)
      .u64("fallback_flushes", health.fallback_flushes)
      .text("max_queue_ms", plain_decimal(health.max_queue_ms))
      .u64("max_event_age_ms", health.max_event_age_ms)
      .text("max_frame_ms", plain_decimal(health.max_frame_ms))
      .u64("max_arrival_gap_ms", health.max_arrival_gap_ms)
      .u64("max_apply_gap_ms", health.max_apply_gap_ms);
  return line;
}

void log_render_health(std::uint64_t request_id, std::string_view symbol, contracts::Resolution resolution,
                       const RenderHealth& health) {
  render_health_line(request_id, symbol, resolution, health).emit();
}

}  // namespace corvane_zozi_lib::realtime
