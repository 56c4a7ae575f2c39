// market_adapter: the value a realtime stream hands to its sink - the
// subscription header and exactly one body (status, bar, point, depth or
// trade). Each body is the payload record of its event, which carries the
// header itself. Plain value; safe to move between threads.
#pragma once

#include <string_view>
#include <variant>

#include "contracts/realtime_events.h"

namespace corvane_zozi_lib::market_adapter {

using RealtimeEventBody =
    std::variant<contracts::RealtimeStatusEvent, contracts::RealtimeBarEvent, contracts::RealtimePointEvent,
                 contracts::RealtimeDepthEvent, contracts::RealtimeTradeEvent>;

struct RealtimeEvent {
  RealtimeEventBody body;

  const contracts::RealtimeEventHeader& header() const {
    return std::visit([](const auto& payload) -> const contracts::RealtimeEventHeader& { return payload.header; },
                      body);
  }
  contracts::RealtimeEventHeader& header() {
    return std::visit([](auto& payload) -> contracts::RealtimeEventHeader& { return payload.header; }, body);
  }

  // The event name the user interface listens on for this body.
  std::string_view event_name() const {
    struct Names {
      std::string_view operator()(const contracts::RealtimeStatusEvent&) const {
        return contracts::kRealtimeStatusEventName;
      }
      std::string_view operator()(const contracts::RealtimeBarEvent&) const { return contracts::kRealtimeBarEventName; }
      std::string_view operator()(const contracts::RealtimePointEvent&) const {
        return contracts::kRealtimePointEventName;
      }
      std::string_view operator()(const contracts::RealtimeDepthEvent&) const {
        return contracts::kRealtimeDepthEventName;
      }
      std::string_view operator()(const contracts::RealtimeTradeEvent&) const {
        return contracts::kRealtimeTradeEventName;
      }
    };
    return std::visit(Names{}, body);
  }
};

}  // namespace corvane_zozi_lib::market_adapter
