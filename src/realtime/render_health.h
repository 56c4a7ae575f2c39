// realtime: the page's render statistics as one diagnostic line, and the
// market core's plain decimal form of floats in diagnostic lines (no
// exponent, no fraction when whole: 3, 12.5). Pure formatting; the line is
// written with one locked write. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "contracts/market_enums.h"
#include "diagnostics/diagnostics.h"

namespace corvane_zozi_lib::realtime {

// The twelve figures the page reports, as the command receives them.
struct RenderHealth {
  std::uint64_t bars_received = 0;
  std::uint64_t bars_applied = 0;
  std::uint64_t bars_coalesced = 0;
  std::uint64_t depth_received = 0;
  std::uint64_t trades_received = 0;
  std::uint64_t market_renders = 0;
  double max_queue_ms = 0.0;
  std::uint64_t max_event_age_ms = 0;
  double max_frame_ms = 0.0;
  std::uint64_t max_arrival_gap_ms = 0;
  std::uint64_t max_apply_gap_ms = 0;
  std::uint64_t fallback_flushes = 0;
};

// Floats of the line are written by diagnostics::plain_decimal.
using diagnostics::plain_decimal;

// "market.realtime.render_health request_id=... max_apply_gap_ms=...":
// fallback_flushes follows market_renders; the symbol is written as received
// but escaped, so it can never start a second line.
diagnostics::Line render_health_line(std::uint64_t request_id, std::string_view symbol,
                                     contracts::Resolution resolution, const RenderHealth& health);

// Writes that line to the diagnostic stream.
void log_render_health(std::uint64_t request_id, std::string_view symbol, contracts::Resolution resolution,
                       const RenderHealth& health);

}  // namespace corvane_zozi_lib::realtime
