// contracts: the payloads of the five realtime events, written in the
// streamed form only. Every payload opens with the same five header keys;
// after the nested Bar's `amount`, no key is ever left out: an absent value is
// written as null. Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/bars.h"
#include "contracts/market_enums.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {

// Names the user interface listens on.
inline constexpr std::string_view kRealtimeBarEventName = "market-realtime-bar";
inline constexpr std::string_view kRealtimePointEventName = "market-realtime-point";
inline constexpr std::string_view kRealtimeDepthEventName = "market-realtime-depth";
inline constexpr std::string_view kRealtimeTradeEventName = "market-realtime-trade";
inline constexpr std::string_view kRealtimeStatusEventName = "market-realtime-status";

// Which subscription and series a payload belongs to; the user interface
// drops payloads of any request id but its current one.
struct RealtimeEventHeader {
  std::uint64_t request_id = 0;
  std::string provider_id;
  std::string symbol;  // canonical "VENUE:CODE"
  Resolution resolution = Resolution::m1;
  std::optional<std::uint64_t> sequence;  // the stream's own numbering, passed through

  // Writes the five header members into an object the caller has opened.
  void serialize_members(json::Writer& out) const;
};

// One order-book level of a depth payload.
struct DepthLevel {
  double price = 0.0;
  double quantity = 0.0;

  void serialize(json::Writer& out) const;

  bool operator==(const DepthLevel&) const = default;
};

// Each payload: serialize(json::Writer&) writes it as one JSON value at the
// writer's position; serialize() returns the whole payload text.

struct RealtimeBarEvent {
  RealtimeEventHeader header;
  Bar bar;              // its current state
  bool closed = false;  // true once the bar is final
  std::int64_t event_time_ms = 0;
  std::string source;  // "kline", "aggTrade" or "trade"

  void serialize(json::Writer& out) const;
  std::string serialize() const;
};

struct RealtimePointEvent {
  RealtimeEventHeader header;
  ProbabilityPoint point;
  std::int64_t event_time_ms = 0;
  std::string source;

  void serialize(json::Writer& out) const;
  std::string serialize() const;
};

struct RealtimeDepthEvent {
  RealtimeEventHeader header;
  std::int64_t event_time_ms = 0;
  std::vector<DepthLevel> bids;  // in the stream's order
  std::vector<DepthLevel> asks;

  void serialize(json::Writer& out) const;
  std::string serialize() const;
};

struct RealtimeTradeEvent {
  RealtimeEventHeader header;
  std::int64_t trade_id = 0;
  std::optional<std::int64_t> first_trade_id;  // of an aggregated trade
  std::optional<std::int64_t> last_trade_id;
  std::int64_t trade_time_ms = 0;
  std::int64_t bar_time = 0;  // seconds; 0 when the bucket could not be computed
  double price = 0.0;
  double quantity = 0.0;
  std::optional<std::string> side;
  std::optional<std::uint64_t> flags;  // venue-specific

  void serialize(json::Writer& out) const;
  std::string serialize() const;
};

struct RealtimeStatusEvent {
  RealtimeEventHeader header;
  std::string status;  // "connecting", "connected" or "reconnecting"
  std::optional<std::string> message;

  void serialize(json::Writer& out) const;
  std::string serialize() const;
};

}  // namespace corvane_zozi_lib::contracts
