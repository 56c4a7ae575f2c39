/*
 * Builds the diagnostic lines that report how market commands ended. Each function starts a line
 * under its event name, appends fields in a fixed order and returns it; emitting is left to the
 * caller. They share no state, so they can be called in any order.
 */
#include "lib/market_commands/market_lines.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace corvane_zozi_lib::lib {

diagnostics::Line history_ok_line(const contracts::HistoryResponse& reply, std::uint64_t requested) {
  // A view into reply.symbol, so nothing is copied. Only the part up to the first colon is cut:
  // "VENUE:CODE" is logged as "CODE", and a symbol without a colon is logged whole.
  std::string_view code = reply.symbol;
  if (auto colon = code.find(':'); colon != std::string_view::npos) code.remove_prefix(colon + 1);
  const bool probability = reply.series_kind == contracts::MarketSeriesKind::probability;
  // Rows may sit in bars or in points; the larger size counts the filled one without relying on
  // series_kind.
  const std::size_t rows = std::max(reply.bars.size(), reply.points.size());

  diagnostics::Line line("market.history.ok");
  line.text("symbol", code).u64("requested", requested).text("series", probability ? "Probability" : "Ohlcv");
  line.u64("rows", rows);
  // The router never lets an empty series through; an empty time stays empty.
  if (!reply.bars.empty()) {
    // First and last follow the vector's order; nothing is sorted or compared here.
    line.i64("first_time", reply.bars.front().time).i64("last_time", reply.bars.back().time);
  } else if (!reply.points.empty()) {
    line.i64("first_time", reply.points.front().time).i64("last_time", reply.points.back().time);
  } else {
    line.text("first_time", "").text("last_time", "");
  }
  line.text("source", reply.diagnostics.source)
      .text("host", reply.diagnostics.host)
      .text("latency_ms", plain_decimal(reply.diagnostics.latency_ms));
  return line;
}

diagnostics::Line history_error_line(const contracts::AppError& error) {
  diagnostics::Line line("market.history.error");
  line.text("code", error.code).text("message", error.message);
  return line;
}

diagnostics::Line catalog_page_line(std::string_view provider_id, std::string_view venue,
                                    const contracts::CatalogPage& page) {
  diagnostics::Line line("market.catalog.page_loaded");
  line.text("provider", provider_id).text("venue", venue).u64("page_symbols", page.symbols.size());
  line.text("next_cursor", page.next_cursor ? std::string_view(*page.next_cursor) : std::string_view("complete"));
  return line;
}

diagnostics::Line benchmark_line(std::span<const contracts::HostProbe> probes) {
  std::uint64_t healthy = 0;
  // An empty span gives healthy 0 and total 0.
  for (const auto& probe : probes) healthy += probe.ok ? 1 : 0;
  diagnostics::Line line("market.hosts.benchmark");
  line.u64("healthy", healthy).u64("total", probes.size());
  return line;
}

}  // namespace corvane_zozi_lib::lib
