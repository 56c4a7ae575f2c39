// lib: the diagnostic lines of the market commands - a history answer or
// failure, a loaded catalog page, a finished host benchmark. Values are
// escaped by the diagnostics writer; floats are written in plain decimal
// (shortest text that reads back, no exponent, no fraction when whole).
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "contracts/app_error.h"
#include "contracts/market_replies.h"
#include "diagnostics/diagnostics.h"

namespace corvane_zozi_lib::lib {

// Floats of these lines are written by diagnostics::plain_decimal.
using diagnostics::plain_decimal;

// market.history.ok symbol=<code> requested= series= rows= first_time=
// last_time= source= host= latency_ms=
diagnostics::Line history_ok_line(const contracts::HistoryResponse& reply, std::uint64_t requested);
// market.history.error code= message=
diagnostics::Line history_error_line(const contracts::AppError& error);
// market.catalog.page_loaded provider= venue= page_symbols= next_cursor=
// (the word complete after the last page)
diagnostics::Line catalog_page_line(std::string_view provider_id, std::string_view venue,
                                    const contracts::CatalogPage& page);
// market.hosts.benchmark healthy= total=
diagnostics::Line benchmark_line(std::span<const contracts::HostProbe> probes);

}  // namespace corvane_zozi_lib::lib
