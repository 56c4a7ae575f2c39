/*
 * Writes the market replies as JSON, either as text or as a json::Value tree. Each record's
 * serialize(Writer&) writes one value, and a containing record writes a key and then lets the
 * nested record fill in its value. The serialize() forms without arguments wrap that streamed form
 * through reply_text, which owns the buffer, so the two cannot differ in content. The to_value()
 * forms are built separately and list their keys in sorted order, so a changed member of those
 * records has to be changed in both places.
 */
#include "contracts/market_replies.h"

#include <utility>

namespace corvane_zozi_lib::contracts {

namespace {

// Reply buffers are sized up front from the length of the reply's lists, so
// that a full history (megabytes of text) is written without regrowing and
// recopying the buffer. The sizes are typical written lengths; a longer reply
// still grows as needed.
constexpr std::size_t kInitialReplyBytes = 128;
constexpr std::size_t kBarBytes = 112;
constexpr std::size_t kPointBytes = 40;
constexpr std::size_t kTradeBytes = 112;
constexpr std::size_t kInstrumentBytes = 160;
constexpr std::size_t kQuoteBytes = 384;
constexpr std::size_t kProviderBytes = 320;

// Calls the one-argument serialize of the record, so the public serialize() can use this helper
// without calling itself. The estimate affects the reserved capacity and never the text.
template <typename Record>
std::string reply_text(const Record& record, std::size_t expected_bytes = 0) {
  std::string out;
  out.reserve(kInitialReplyBytes + expected_bytes);
  json::Writer writer(out);
  record.serialize(writer);
  return out;
}

// An empty span gives [], not null. Callers holding a vector must name Record explicitly, because
// a template parameter inside std::span cannot be deduced from a vector.
template <typename Record>
void serialize_records(json::Writer& out, std::span<const Record> records) {
  out.begin_array();
  for (const Record& record : records) record.serialize(out);
  out.end_array();
}

// Does for a bare array what reply_text does for a record: the array itself is the whole reply,
// with no object around it. Four providers reserve 128 + 4 * 320 = 1408 bytes.
template <typename Record>
std::string list_text(std::span<const Record> records, std::size_t bytes_per_record) {
  std::string out;
  out.reserve(kInitialReplyBytes + records.size() * bytes_per_record);
  json::Writer writer(out);
  serialize_records(writer, records);
  return out;
}

// The wire_text overload is chosen by Enum, so a new enum needs its own overload and text table
// before it can be listed here.
template <typename Enum>
void serialize_wire_texts(json::Writer& out, const std::vector<Enum>& values) {
  out.begin_array();
  for (Enum value : values) out.string(wire_text(value));
  out.end_array();
}

void serialize_strings(json::Writer& out, const std::vector<std::string>& values) {
  out.begin_array();
  for (const std::string& value : values) out.string(value);
  out.end_array();
}

}  // namespace

// For provider "okx_spot" both "okx_spot" and "corvane-okx-spot" match. In the second case the
// rest, "okx-spot", is compared byte by byte with its '-' read as '_', so no converted copy of the
// id is built.
bool source_matches_provider(std::string_view provider_id, std::string_view source) {
  if (source == provider_id) return true;
  constexpr std::string_view kPrefix = "corvane-";
  if (!source.starts_with(kPrefix)) return false;
  const std::string_view rest = source.substr(kPrefix.size());
  // Equal lengths are what make provider_id[i] valid in the loop, and they also stop a mere
  // beginning of an id from matching.
  if (rest.size() != provider_id.size()) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i] == '-' ? '_' : rest[i];
    if (c != provider_id[i]) return false;
  }
  return true;
}

void QuoteResponse::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("providerId").string(provider_id);
  out.key("symbol").string(symbol);
  out.key("source").string(source);
  out.key("quote");
  quote.serialize(out);
  out.end_object();
}

std::string QuoteResponse::serialize() const { return reply_text(*this, kQuoteBytes); }

// The keys are added by hand in ascending byte order, which is why quote comes before source here
// but last in the streamed form. Put a new key at its sorted place and raise the reserve.
json::Value QuoteResponse::to_value() const {
  json::Object object;
  object.reserve(4);
  object.emplace_back("providerId", json::Value(provider_id));
  object.emplace_back("quote", quote.to_value());
  object.emplace_back("source", json::Value(source));
  object.emplace_back("symbol", json::Value(symbol));
  return json::Value(std::move(object));
}

void HistoryDiagnostics::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("source").string(source);
  out.key("host").string(host);
  out.key("latencyMs").f64(latency_ms);
  out.end_object();
}

json::Value HistoryDiagnostics::to_value() const {
  json::Object object;
  object.reserve(3);
  object.emplace_back("host", json::Value(host));
  object.emplace_back("latencyMs", json::Value(latency_ms));
  object.emplace_back("source", json::Value(source));
  return json::Value(std::move(object));
}

// The bars key is written even when the list is empty, as [], whereas empty points drop their key
// altogether. A reader can therefore count on bars but must test for points and quote.
void HistoryResponse::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("symbol").string(symbol);
  out.key("seriesKind").string(wire_text(series_kind));
  out.key("bars");
  serialize_bars(out, bars);
  if (!points.empty()) {
    out.key("points");
    serialize_probability_points(out, points);
  }
  out.key("diagnostics");
  diagnostics.serialize(out);
  if (quote) {
    out.key("quote");
    quote->serialize(out);
  }
  out.end_object();
}

// Counts the two lists and leaves the rest to the fixed 128 bytes: 1000 bars without points
// reserve 128 + 112000 = 112128 bytes. A quote is not counted, so it may make the buffer grow
// once.
std::string HistoryResponse::serialize() const {
  return reply_text(*this, bars.size() * kBarBytes + points.size() * kPointBytes);
}

// The conditional keys sit at their sorted places, so the order holds whether or not they are
// present. Six is the count with both of them.
json::Value HistoryResponse::to_value() const {
  json::Object object;
  object.reserve(6);
  object.emplace_back("bars", bars_to_value(bars));
  object.emplace_back("diagnostics", diagnostics.to_value());
  if (!points.empty()) object.emplace_back("points", probability_points_to_value(points));
  if (quote) object.emplace_back("quote", quote->to_value());
  object.emplace_back("seriesKind", json::Value(wire_text(series_kind)));
  object.emplace_back("symbol", json::Value(symbol));
  return json::Value(std::move(object));
}

void PredictionMarketInfo::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("conditionId").string(condition_id);
  out.key("outcome").string(outcome);
  out.key("opposingSymbol").string(opposing_symbol);
  out.key("description").string(description);
  out.key("resolutionSource").string(resolution_source);
  out.key("endDate").string(end_date);
  out.key("volume").f64(volume);
  out.key("liquidity").f64(liquidity);
  out.key("probability").f64(probability);
  out.key("change24h").f64(change24h);
  out.end_object();
}

// Two kinds of absence meet here: missing asset codes keep their key with null, while a missing
// prediction loses its key. Swapping one for the other changes what readers of the reply see.
void Instrument::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("providerId").string(provider_id);
  out.key("symbol").string(symbol);
  out.key("name").string(name);
  out.key("kind").string(wire_text(kind));
  out.key("baseAsset");
  out.string_or_null(base_asset);
  out.key("quoteAsset");
  out.string_or_null(quote_asset);
  if (prediction) {
    out.key("prediction");
    prediction->serialize(out);
  }
  out.end_object();
}

void CatalogPage::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("symbols");
  serialize_records<Instrument>(out, symbols);
  // Tests whether the optional holds a value, not whether the text is empty, so a cursor holding
  // "" is still written.
  if (next_cursor) out.key("nextCursor").string(*next_cursor);
  out.end_object();
}

std::string CatalogPage::serialize() const { return reply_text(*this, symbols.size() * kInstrumentBytes); }

// Empty lists are written as [], so all eight keys are present for each provider.
void ProviderCapabilities::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("catalog").boolean(catalog);
  out.key("history").boolean(history);
  out.key("quote").boolean(quote);
  out.key("realtime").boolean(realtime);
  out.key("venues");
  serialize_strings(out, venues);
  out.key("kinds");
  serialize_wire_texts(out, kinds);
  out.key("resolutions");
  serialize_wire_texts(out, resolutions);
  out.key("adjustments");
  serialize_wire_texts(out, adjustments);
  out.end_object();
}

void ProviderDescriptor::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("id").string(id);
  out.key("displayName").string(display_name);
  out.key("version").string(version);
  out.key("contractVersion").string(contract_version);
  out.key("enabled").boolean(enabled);
  out.key("capabilities");
  capabilities.serialize(out);
  out.end_object();
}

std::string ProviderDescriptor::serialize() const { return reply_text(*this, kProviderBytes); }

// Clamps the code to the last index, so codes 0 and 1 pick their own text, while 2 and 200 both
// pick "custom". The last table entry must therefore stay the catch-all if editions are added.
std::string_view edition_text(std::uint8_t code) {
  return kEditionTexts[code < kEditionTexts.size() - 1 ? code : kEditionTexts.size() - 1];
}

void MarketEdition::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("edition").string(edition_text(code));
  out.key("defaultEnabledProviderIds");
  serialize_strings(out, default_enabled_provider_ids);
  out.end_object();
}

// No estimate is passed, so this starts from the fixed 128 bytes and grows if the id list is long.
std::string MarketEdition::serialize() const { return reply_text(*this); }

void RecentTrade::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("tradeId").u64(trade_id);
  out.key("tradeTimeMs").i64(trade_time_ms);
  out.key("price").f64(price);
  out.key("quantity").f64(quantity);
  out.key("transactionCount").i64(transaction_count);
  // The key is written ahead of the branch, so both arms must write exactly one value; leaving out
  // the null arm would leave a key without a value.
  out.key("side");
  if (side) {
    out.string(wire_text(*side));
  } else {
    out.null();
  }
  out.end_object();
}

void RecentTradesResponse::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("providerId").string(provider_id);
  out.key("symbol").string(symbol);
  out.key("source").string(source);
  out.key("receivedAt").u64(received_at);
  out.key("trades");
  serialize_records<RecentTrade>(out, trades);
  out.key("diagnostics");
  diagnostics.serialize(out);
  out.end_object();
}

std::string RecentTradesResponse::serialize() const { return reply_text(*this, trades.size() * kTradeBytes); }

// The error key depends on the error text alone and not on ok; nothing here ties the two together.
void HostProbe::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("host").string(host);
  out.key("ok").boolean(ok);
  out.key("latencyMs").f64(latency_ms);
  if (error) out.key("error").string(*error);
  out.end_object();
}

void HostBenchmarkReply::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("probes");
  serialize_records<HostProbe>(out, probes);
  out.end_object();
}

std::string HostBenchmarkReply::serialize() const { return reply_text(*this); }

std::string serialize_provider_list(std::span<const ProviderDescriptor> providers) {
  return list_text(providers, kProviderBytes);
}

std::string serialize_instrument_list(std::span<const Instrument> instruments) {
  return list_text(instruments, kInstrumentBytes);
}

}  // namespace corvane_zozi_lib::contracts
