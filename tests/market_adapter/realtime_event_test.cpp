/*
 * Checks the event type that wraps five realtime payloads, and the rule for when a request is out
 * of date. Each event is built with its own request id, which must come back through the common
 * header. A request stays current while the shared cell holds the id it was made with.
 */
#include "market_adapter/realtime_event.h"

#include <gtest/gtest.h>

#include "market_adapter/provider.h"

namespace corvane_zozi_lib::market_adapter {
namespace {

template <typename Payload>
RealtimeEvent event_with(std::uint64_t id) {
  Payload payload;
  payload.header.request_id = id;
  return RealtimeEvent{std::move(payload)};
}

TEST(RealtimeEvent, EachBodyNamesItsEventAndExposesItsHeader) {
  struct Case {
    RealtimeEvent event;
    std::string_view name;
  };
  Case cases[] = {
      {event_with<contracts::RealtimeStatusEvent>(1), "market-realtime-status"},
      {event_with<contracts::RealtimeBarEvent>(2), "market-realtime-bar"},
      {event_with<contracts::RealtimePointEvent>(3), "market-realtime-point"},
      {event_with<contracts::RealtimeDepthEvent>(4), "market-realtime-depth"},
      {event_with<contracts::RealtimeTradeEvent>(5), "market-realtime-trade"},
  };
  std::uint64_t id = 1;
  for (auto& c : cases) {
    EXPECT_EQ(c.event.event_name(), c.name);
    EXPECT_EQ(c.event.header().request_id, id++);
    // Written through the mutable header and read through the const one, so both must refer to the
    // stored payload and not to a copy.
    c.event.header().symbol = "OKX:BTC-USDT";
    EXPECT_EQ(std::as_const(c.event).header().symbol, "OKX:BTC-USDT");
  }
}

TEST(RealtimeRequest, StaleOnceTheCurrentIdMoves) {
  auto id = std::make_shared<RealtimeRequestIdCell>(7);
  RealtimeRequest request{"OKX:BTC-USDT", "okx_spot", id, 7, contracts::SymbolKind::crypto, contracts::Resolution::m1};
  EXPECT_FALSE(request.is_stale());
  id->store(8);
  EXPECT_TRUE(request.is_stale());
  // Without a cell there is no current id to compare with, and the request counts as stale.
  request.state.reset();
  EXPECT_TRUE(request.is_stale());
}

}  // namespace
}  // namespace corvane_zozi_lib::market_adapter
