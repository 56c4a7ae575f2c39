// contracts: the replies of the market commands and the records nested in
// them (quote, history, catalog, providers, edition, recent trades, host
// benchmark), and the rule tying a reply's source name to its provider.
// Output only. Plain values and pure functions; safe from any thread.
//
// Forms:
//  - serialize(json::Writer&): the streamed form, members in field order,
//    written as one JSON value at the writer's current position;
//  - serialize(): the whole reply text, streamed in one pass into one buffer;
//  - to_value(): the value form (market query results only), whose objects
//    already hold their members in ascending byte order of the keys.
// Optional members are either left out or written as null, fixed per field;
// non-finite floats are written as null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/bars.h"
#include "contracts/market_enums.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {

// A reply's `source` belongs to provider `provider_id` when it is the id
// itself, or "corvane-" followed by the id with every '_' written as '-'.
// Byte-exact: no trimming, no case folding.
bool source_matches_provider(std::string_view provider_id, std::string_view source);

// Reply of get_quote_snapshot; also a market query result.
struct QuoteResponse {
  std::string provider_id;
  std::string symbol;
  std::string source;
  QuoteSnapshot quote;

  void serialize(json::Writer& out) const;
  std::string serialize() const;
  json::Value to_value() const;
};

struct HistoryDiagnostics {
  std::string source;
  std::string host;  // written even when empty
  double latency_ms = 0.0;

  void serialize(json::Writer& out) const;
  json::Value to_value() const;
};

// Reply of get_history_bars; also a market query result. An empty `points`
// and an absent `quote` are left out of the text, never written as null.
struct HistoryResponse {
  std::string symbol;
  MarketSeriesKind series_kind = MarketSeriesKind::ohlcv;
  std::vector<Bar> bars;  // [] for a probability series
  std::vector<ProbabilityPoint> points;
  HistoryDiagnostics diagnostics;
  std::optional<QuoteSnapshot> quote;

  void serialize(json::Writer& out) const;
  std::string serialize() const;
  json::Value to_value() const;
};

struct PredictionMarketInfo {
  std::string condition_id;
  std::string outcome;  // "YES" or "NO"
  std::string opposing_symbol;
  std::string description;
  std::string resolution_source;
  std::string end_date;  // as the venue gives it
  double volume = 0.0;
  double liquidity = 0.0;
  double probability = 0.0;  // percent, 0 to 100
  double change24h = 0.0;

  void serialize(json::Writer& out) const;
};

// One catalog entry. Absent asset codes are written as null; an absent
// `prediction` is left out.
struct Instrument {
  std::string provider_id;
  std::string symbol;  // canonical "VENUE:CODE"
  std::string name;
  SymbolKind kind = SymbolKind::stock;
  std::optional<std::string> base_asset;
  std::optional<std::string> quote_asset;
  std::optional<PredictionMarketInfo> prediction;

  void serialize(json::Writer& out) const;
};

// Reply of list_market_catalog_page. No further page: no `nextCursor` key.
struct CatalogPage {
  std::vector<Instrument> symbols;
  std::optional<std::string> next_cursor;

  void serialize(json::Writer& out) const;
  std::string serialize() const;
};

// The four flags first, then the four lists.
struct ProviderCapabilities {
  bool catalog = false;
  bool history = false;
  bool quote = false;
  bool realtime = false;
  std::vector<std::string> venues;  // upper-case venue codes
  std::vector<SymbolKind> kinds;
  std::vector<Resolution> resolutions;
  std::vector<Adjustment> adjustments;

  void serialize(json::Writer& out) const;
};

// Element of the list_market_providers reply; reply of set_market_provider_enabled.
struct ProviderDescriptor {
  std::string id;
  std::string display_name;
  std::string version;
  std::string contract_version;
  bool enabled = false;
  ProviderCapabilities capabilities;

  void serialize(json::Writer& out) const;
  std::string serialize() const;
};

// The edition texts by the router's one-byte edition code.
inline constexpr std::array<std::string_view, 3> kEditionTexts = {"cn", "global", "custom"};
// 0 "cn", 1 "global", any other code "custom".
std::string_view edition_text(std::uint8_t code);

// Reply of get_market_edition.
struct MarketEdition {
  std::uint8_t code = 0;  // written as its edition text
  std::vector<std::string> default_enabled_provider_ids;

  void serialize(json::Writer& out) const;
  std::string serialize() const;
};

enum class TradeSide : std::uint8_t { buy, sell };
inline constexpr std::array<std::string_view, 2> kTradeSideTexts = {"buy", "sell"};
inline std::string_view wire_text(TradeSide side) { return kTradeSideTexts[static_cast<std::size_t>(side)]; }

// One TDX trade record. No side: "side":null.
struct RecentTrade {
  std::uint64_t trade_id = 0;
  std::int64_t trade_time_ms = 0;
  double price = 0.0;
  double quantity = 0.0;
  std::int64_t transaction_count = 0;
  std::optional<TradeSide> side;

  void serialize(json::Writer& out) const;
};

// Reply of get_tdx_recent_trades.
struct RecentTradesResponse {
  std::string provider_id;
  std::string symbol;
  std::string source;
  std::uint64_t received_at = 0;  // whole seconds since the epoch
  std::vector<RecentTrade> trades;
  HistoryDiagnostics diagnostics;

  void serialize(json::Writer& out) const;
  std::string serialize() const;
};

// One TDX host's benchmark result. No error text: no `error` key.
struct HostProbe {
  std::string host;  // "address:port"
  bool ok = false;
  double latency_ms = 0.0;
  std::optional<std::string> error;

  void serialize(json::Writer& out) const;
};

// Reply of benchmark_hosts: {"probes":[...]} in benchmark order.
struct HostBenchmarkReply {
  std::vector<HostProbe> probes;

  void serialize(json::Writer& out) const;
  std::string serialize() const;
};

// Replies of list_market_providers and list_market_catalog: JSON arrays of
// the records in list order, streamed.
std::string serialize_provider_list(std::span<const ProviderDescriptor> providers);
std::string serialize_instrument_list(std::span<const Instrument> instruments);

}  // namespace corvane_zozi_lib::contracts
