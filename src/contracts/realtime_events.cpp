/*
 * Turns realtime payloads into JSON text. A no-argument serialize() passes its payload to
 * payload_text, which runs the writer overload over a fresh buffer; that overload opens an object,
 * lets the header put its members in first, then appends the payload's own keys in a fixed order.
 * The writer overload can also be called alone to place the payload inside a larger document.
 */
#include "contracts/realtime_events.h"

namespace corvane_zozi_lib::contracts {

namespace {

// Most payloads fit in one allocation; a deep book grows it once or twice.
constexpr std::size_t kInitialPayloadBytes = 256;

// The call below passes a writer and so picks the other serialize overload; the no-argument ones
// that come through here therefore do not call themselves.
template <typename Payload>
std::string payload_text(const Payload& payload) {
  std::string out;
  out.reserve(kInitialPayloadBytes);
  // The writer appends to `out` itself, so the string must outlive it and already holds the
  // finished text once serialize returns.
  json::Writer writer(out);
  payload.serialize(writer);
  return out;
}

// An empty side of the book is written as [], not as null, and the levels keep the order of the
// vector.
void serialize_levels(json::Writer& out, const std::vector<DepthLevel>& levels) {
  out.begin_array();
  for (const DepthLevel& level : levels) level.serialize(out);
  out.end_array();
}

}  // namespace

// Writes no braces of its own, so these keys sit flat beside the payload's keys instead of in a
// nested header object.
void RealtimeEventHeader::serialize_members(json::Writer& out) const {
  out.key("requestId").u64(request_id);
  out.key("providerId").string(provider_id);
  out.key("symbol").string(symbol);
  out.key("resolution").string(wire_text(resolution));
  out.key("sequence");
  out.u64_or_null(sequence);
}

void DepthLevel::serialize(json::Writer& out) const {
  out.begin_object().key("price").f64(price).key("quantity").f64(quantity).end_object();
}

void RealtimeBarEvent::serialize(json::Writer& out) const {
  out.begin_object();
  header.serialize_members(out);
  out.key("bar");
  bar.serialize(out);
  out.key("closed").boolean(closed);
  out.key("eventTimeMs").i64(event_time_ms);
  out.key("source").string(source);
  out.end_object();
}

std::string RealtimeBarEvent::serialize() const { return payload_text(*this); }

void RealtimePointEvent::serialize(json::Writer& out) const {
  out.begin_object();
  header.serialize_members(out);
  out.key("point");
  point.serialize(out);
  out.key("eventTimeMs").i64(event_time_ms);
  out.key("source").string(source);
  out.end_object();
}

std::string RealtimePointEvent::serialize() const { return payload_text(*this); }

void RealtimeDepthEvent::serialize(json::Writer& out) const {
  out.begin_object();
  header.serialize_members(out);
  out.key("eventTimeMs").i64(event_time_ms);
  out.key("bids");
  serialize_levels(out, bids);
  out.key("asks");
  serialize_levels(out, asks);
  out.end_object();
}

std::string RealtimeDepthEvent::serialize() const { return payload_text(*this); }

void RealtimeTradeEvent::serialize(json::Writer& out) const {
  out.begin_object();
  header.serialize_members(out);
  out.key("tradeId").i64(trade_id);
  out.key("firstTradeId");
  out.i64_or_null(first_trade_id);
  out.key("lastTradeId");
  out.i64_or_null(last_trade_id);
  out.key("tradeTimeMs").i64(trade_time_ms);
  // In seconds, unlike tradeTimeMs just before it. An uncomputed bucket goes out as the number 0,
  // not as null.
  out.key("barTime").i64(bar_time);
  out.key("price").f64(price);
  out.key("quantity").f64(quantity);
  out.key("side");
  out.string_or_null(side);
  out.key("flags");
  out.u64_or_null(flags);
  out.end_object();
}

std::string RealtimeTradeEvent::serialize() const { return payload_text(*this); }

void RealtimeStatusEvent::serialize(json::Writer& out) const {
  out.begin_object();
  header.serialize_members(out);
  out.key("status").string(status);
  out.key("message");
  out.string_or_null(message);
  out.end_object();
}

std::string RealtimeStatusEvent::serialize() const { return payload_text(*this); }

}  // namespace corvane_zozi_lib::contracts
