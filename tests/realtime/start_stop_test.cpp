// start_realtime_market and stop_realtime_market through the dispatcher,
// against the fake providers with streaming realtime facets.
#include <gtest/gtest.h>

#include <system_error>

#include "realtime_support.h"

namespace corvane_zozi_lib::realtime::testing {
namespace {

// --- which subscription is alive --------------------------------------------

TEST(RealtimeStart, StartsTheRoutedFacetWithTheCanonicalRequest) {
  RealtimeHarness h;
  // The symbol goes in as lower case and must reach the facet in upper case.
  expect_null(h.start(7, "binance_spot", "binance:btcusdt", "crypto", "15"));
  ASSERT_EQ(h.fake("binance_spot").calls(Operation::realtime_start), 1u);
  auto request = h.fake("binance_spot").last_realtime_request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->symbol, "BINANCE:BTCUSDT");
  EXPECT_EQ(request->provider_id, "binance_spot");
  EXPECT_EQ(request->request_id, 7u);
  EXPECT_EQ(request->kind, contracts::SymbolKind::crypto);
  EXPECT_EQ(request->resolution, contracts::Resolution::m15);
  // The request reads the one process-wide id.
  EXPECT_EQ(request->state.get(), &h.state()->current_request_id);
  EXPECT_FALSE(request->is_stale());
  EXPECT_EQ(h.current(), 7u);
}

// Each step: a start (provider binance_spot) or a stop, its id, and whether a
// start reached the facet. Afterwards the current id and which request is
// still alive.
struct Step {
  bool start;
  std::uint64_t id;
  bool reaches_facet;
};
struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
  std::uint64_t final_id;
  std::optional<std::uint64_t> alive;  // the last started request if it is still current
};

TEST(RealtimeStart, IdsOnlyGrowAndTheLargestOwnsTheStream) {
  // An id takes effect only if it is larger than the current one, which begins at 0. In "11 then
  // 10" the second start is below 11 and never reaches the facet. In "start after a stop with its
  // id" the stop has already raised the id to 12, so start 12 is no longer larger and is dropped.
  const std::vector<SequenceCase> cases = {
      {"start 0 at start-up", {{true, 0, false}}, 0, std::nullopt},
      {"same id twice", {{true, 5, true}, {true, 5, false}}, 5, 5},
      {"11 then 10", {{true, 11, true}, {true, 10, false}}, 11, 11},
      {"10 then 11", {{true, 10, true}, {true, 11, true}}, 11, 11},
      {"stop below the current id", {{true, 9, true}, {false, 3, false}}, 9, 9},
      {"stop equal to the current id changes nothing", {{true, 9, true}, {false, 9, false}}, 9, 9},
      {"stop above ends it", {{true, 9, true}, {false, 10, false}}, 10, std::nullopt},
      {"start after a stop with its id", {{false, 12, false}, {true, 12, false}}, 12, std::nullopt},
      {"larger start after a stop", {{false, 12, false}, {true, 13, true}}, 13, 13},
      {"stop 0", {{false, 0, false}}, 0, std::nullopt},
      {"near the top",
       {{true, kMaxId - 2, true}, {false, kMaxId - 1, false}, {true, kMaxId - 1, false}},
       kMaxId - 1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own harness, because the id cannot be lowered again.
    RealtimeHarness h;
    std::uint64_t expected_starts = 0;
    for (const auto& step : c.steps) {
      // A start or stop that is dropped still answers null, so the answer alone does not tell
      // whether the step took effect.
      expect_null(step.start ? h.start(step.id, "binance_spot", "BINANCE:BTCUSDT") : h.stop(step.id));
      expected_starts += step.reaches_facet ? 1 : 0;
      EXPECT_EQ(h.fake("binance_spot").calls(Operation::realtime_start), expected_starts) << step.id;
    }
    EXPECT_EQ(h.current(), c.final_id);
    // This is the last request that reached the facet. It is empty in cases without such a start,
    // for example "stop 0".
    auto last = h.fake("binance_spot").last_realtime_request();
    if (c.alive) {
      ASSERT_TRUE(last.has_value());
      EXPECT_EQ(last->request_id, *c.alive);
      EXPECT_FALSE(last->is_stale());
      // Streams end on their own threads, so an overtaken one may still be running when the newer
      // start returns. The wait gives only an upper bound; the next check shows that the current
      // stream has not ended too.
      EXPECT_TRUE(h.streams().wait_until_live_at_most(1));
      EXPECT_EQ(h.streams().live(), 1u);
    } else {
      if (last) {
        EXPECT_TRUE(last->is_stale());
      }
      EXPECT_TRUE(h.streams().wait_until_live_at_most(0));
    }
  }
}

// A start with the largest id can never be superseded: the page's clock-based
// ids never come near it, but the rule holds there as well.
TEST(RealtimeStart, LargestIdStartsOnceAndStaysCurrent) {
  RealtimeHarness h;
  // A stream that waits for a larger id could not be ended here, since no larger id exists.
  h.fake("okx_spot").on_realtime({});  // the default fake: one status event, no thread
  expect_null(h.start(kMaxId, "okx_spot", "OKX:BTC-USDT"));
  expect_null(h.start(kMaxId, "okx_spot", "OKX:BTC-USDT"));
  // The stop carries the current id, not a larger one, so it leaves the subscription alone.
  expect_null(h.stop(kMaxId));
  EXPECT_EQ(h.fake("okx_spot").calls(Operation::realtime_start), 1u);
  EXPECT_EQ(h.current(), kMaxId);
  EXPECT_FALSE(h.fake("okx_spot").last_realtime_request()->is_stale());
}

// --- failures before the id moves ------------------------------------------

TEST(RealtimeStart, SymbolAndRoutingFaultsLeaveTheRunningSubscription) {
  struct Case {
    std::string_view provider;
    std::string symbol;
    std::string_view kind;
    std::string_view code;
    std::string_view message;
  };
  // Symbols without a colon get the message about the format; those with a colon but a malformed
  // part get the one about an unsupported code. The last three are well-formed symbols that fail
  // on routing: a provider that does not match the venue, an unknown venue, and a kind the
  // provider has no route for.
  const std::vector<Case> cases = {
      {"binance_spot", "BINANCE", "crypto", "invalid_symbol", "品种代码格式应为 VENUE:CODE"},
      {"binance_spot", "", "crypto", "invalid_symbol", "品种代码格式应为 VENUE:CODE"},
      {"binance_spot", ":BTCUSDT", "crypto", "invalid_symbol", "不支持的行情品种代码"},
      {"binance_spot", "BINANCE:", "crypto", "invalid_symbol", "不支持的行情品种代码"},
      {"binance_spot", "A:B:C", "crypto", "invalid_symbol", "不支持的行情品种代码"},
      {"tdx", "SH:600000\n", "stock", "invalid_symbol", "不支持的行情品种代码"},
      {"tdx", "SH:\xef\xbc\x96\xef\xbc\x90\xef\xbc\x90", "stock", "invalid_symbol", "不支持的行情品种代码"},
      {"tdx", std::string(33, 'S') + ":600000", "stock", "invalid_symbol", "不支持的行情品种代码"},
      {"", "BINANCE:BTCUSDT", "crypto", "provider_identity_required", "请求必须包含 provider identity"},
      {"okx_spot", "BINANCE:BTCUSDT", "crypto", "provider_identity_mismatch", ""},
      {"binance_spot", "NOPE:BTCUSDT", "crypto", "instrument_route_not_found", ""},
      {"binance_spot", "BINANCE:BTCUSDT", "stock", "instrument_route_not_found", ""},
  };
  RealtimeHarness h;
  // The baseline that each failing start 21 would replace if it raised the id before checking the
  // symbol and the route.
  expect_null(h.start(20, "binance_spot", "BINANCE:BTCUSDT"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    expect_app_error(h.start(21, c.provider, c.symbol, c.kind), c.code, c.message);
    EXPECT_EQ(h.current(), 20u);
    EXPECT_EQ(h.facet_starts(), 1u);
    EXPECT_FALSE(h.fake("binance_spot").last_realtime_request()->is_stale());
  }
}

TEST(RealtimeStart, BadArgumentsAreRefusedBeforeAnythingMoves) {
  RealtimeHarness h;
  expect_null(h.start(20, "binance_spot", "BINANCE:BTCUSDT"));
  // The id must be written as a non-negative integer that fits 64 bits: 5.0 is refused although it
  // is whole, and 18446744073709551616 is one past the largest value. The 5.0 case would not move
  // the id from 20 in any event, so there only the input failure proves the refusal.
  const std::vector<std::string> bad = {
      R"({"requestId":5.0,"providerId":"binance_spot","symbol":"BINANCE:BTCUSDT","kind":"crypto","resolution":"1"})",
      R"({"requestId":-1,"providerId":"binance_spot","symbol":"BINANCE:BTCUSDT","kind":"crypto","resolution":"1"})",
      R"({"requestId":18446744073709551616,"providerId":"binance_spot","symbol":"BINANCE:BTCUSDT","kind":"crypto","resolution":"1"})",
      R"({"requestId":"30","providerId":"binance_spot","symbol":"BINANCE:BTCUSDT","kind":"crypto","resolution":"1"})",
      R"({"requestId":30,"providerId":"binance_spot","symbol":"BINANCE:BTCUSDT","kind":"bond","resolution":"1"})",
      R"({"requestId":30,"providerId":"binance_spot","symbol":"BINANCE:BTCUSDT","kind":"crypto","resolution":"2"})",
      R"({"requestId":30,"providerId":"binance_spot","symbol":7,"kind":"crypto","resolution":"1"})",
      R"({"requestId":30,"providerId":"binance_spot","symbol":"BINANCE:BTCUSDT","kind":"crypto"})",
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args);
    Answer answer = h.harness().call("start_realtime_market", J(args));
    EXPECT_TRUE(answer.is_input_failure()) << answer;
    EXPECT_EQ(h.current(), 20u);
    EXPECT_EQ(h.facet_starts(), 1u);
  }
  // A stop applies the same rules to its id, and a missing id is refused as well.
  for (const char* bad_stop : {R"({"requestId":-1})", R"({"requestId":2.5})", R"({})"}) {
    EXPECT_TRUE(h.harness().call("stop_realtime_market", J(bad_stop)).is_input_failure()) << bad_stop;
    EXPECT_EQ(h.current(), 20u);
  }
}

// --- failures after the id moved -------------------------------------------

TEST(RealtimeStart, FacetStepFailuresLeaveTheIdRaised) {
  // A provider that declares every resolution but "1M".
  FakeSet fakes = fake_providers::builtin_fakes();
  auto descriptor = fake_providers::make_descriptor("slow_feed", "Slow feed", {"SLOW"}, {contracts::SymbolKind::crypto},
                                                    {false, false, true, true});
  // This has to come before the provider is made from the descriptor. "1M" remains a valid
  // argument, so the start below gets past parsing and routing and fails only on what the provider
  // declares.
  std::erase(descriptor.capabilities.resolutions, contracts::Resolution::mo1);
  fakes.providers.push_back(std::make_shared<FakeProvider>(descriptor, fake_providers::FakeFacets{false, false, true}));
  RealtimeHarness h(std::move(fakes));

  // Gives the failing start 6 a running stream to end.
  expect_null(h.start(5, "binance_spot", "BINANCE:BTCUSDT"));
  expect_app_error(h.start(6, "slow_feed", "SLOW:ABC", "crypto", "1M"), "unsupported_resolution");
  EXPECT_EQ(h.current(), 6u);
  // Request 5 is stale because the id is now 6. The old stream ends even though no new one has
  // taken its place.
  EXPECT_TRUE(h.fake("binance_spot").last_realtime_request()->is_stale());
  EXPECT_TRUE(h.streams().wait_until_live_at_most(0));

  // tdx routes but has no realtime facet.
  expect_app_error(h.start(7, "tdx", "SH:600000", "stock"), "unsupported_capability");
  EXPECT_EQ(h.current(), 7u);

  // The provider's own failure comes back unchanged.
  h.fake("okx_swap").on_realtime([](const RealtimeRequest&, const std::shared_ptr<market_adapter::RealtimeSink>&) {
    return Result<Unit, AppError>(make_err(AppError::make("invalid_market_data", "OKX SWAP 合约规格为空")));
  });
  expect_app_error(h.start(8, "okx_swap", "OKX_SWAP:BTC-USDT-SWAP"), "invalid_market_data", "OKX SWAP 合约规格为空");
  EXPECT_EQ(h.current(), 8u);
  // The okx_swap call counts although it failed; starts 6 and 7 were turned away before a facet
  // was called.
  EXPECT_EQ(h.facet_starts(), 2u);  // binance_spot and okx_swap
}

TEST(RealtimeStart, ProviderSwitchedOffByTheUserStillStarts) {
  RealtimeHarness h;
  Answer off = h.harness().call("set_market_provider_enabled", J(R"({"providerId":"polymarket","enabled":false})"));
  ASSERT_TRUE(off.ok) << off;
  // Makes sure that the provider really is off, as otherwise the start below would prove nothing.
  ASSERT_FALSE(market_router::is_enabled(h.router(), "polymarket"));
  expect_null(h.start(3, "polymarket", "POLYMARKET:0XABC-YES", "prediction", "1D"));
  EXPECT_EQ(h.fake("polymarket").calls(Operation::realtime_start), 1u);
}

TEST(RealtimeStart, AnyWindowMayStartAndStop) {
  RealtimeHarness h;
  // The last argument names the calling window. The first start comes from "chart-2" and the
  // second from no named window; the second id must be larger or the start would be dropped
  // whatever the window.
  expect_null(h.start(3, "binance_usdm", "BINANCE_USDM:BTCUSDT", "crypto", "5", std::string("chart-2")));
  expect_null(h.start(4, "binance_usdm", "BINANCE_USDM:BTCUSDT", "crypto", "5", std::nullopt));
  EXPECT_EQ(h.fake("binance_usdm").calls(Operation::realtime_start), 2u);
  // Id 9 is above 4, so this stop ends a subscription that another window started.
  Answer stop = h.harness().call("stop_realtime_market", J(R"({"requestId":9})"), std::string("other"));
  expect_null(stop);
  EXPECT_EQ(h.current(), 9u);
}

// --- a stream thread that cannot be created ---------------------------------

TEST(RealtimeStart, StreamThreadThatCannotBeCreatedFailsTheStart) {
  RealtimeHarness h;
  {
    // Lives only in this block, so that threads can be created again for start 5 below.
    RefuseThreadCreation refuse;
    Answer answer = h.start(4, "binance_spot", "BINANCE:BTCUSDT");
    expect_app_error(answer, "realtime_state_unavailable");
    EXPECT_NE(answer.text.find("实时行情线程无法创建"), std::string::npos) << answer;
  }
  // The id rises before the thread is created and is not put back on failure. A retry with id 4
  // would be dropped as not larger, which is why the next start uses 5.
  EXPECT_EQ(h.current(), 4u);  // the older subscriptions have ended regardless
  EXPECT_EQ(h.streams().live(), 0u);
  EXPECT_TRUE(h.streams().started_ids().empty());
  // The next start gets its thread.
  expect_null(h.start(5, "binance_spot", "BINANCE:BTCUSDT"));
  // Only 5 is listed: the failed start 4 never counted as a started stream.
  EXPECT_EQ(h.streams().started_ids(), std::vector<std::uint64_t>{5});
}

// A facet that makes its threads with std::thread itself, which throws.
TEST(RealtimeStart, FacetWhoseThreadConstructorThrowsFailsTheStart) {
  RealtimeHarness h;
  h.fake("okx_spot")
      .on_realtime(
          [](const RealtimeRequest&, const std::shared_ptr<market_adapter::RealtimeSink>&) -> Result<Unit, AppError> {
            // The error that the std::thread constructor raises when the system cannot start a
            // thread. It must not escape from the call, but come back as the same error code as a
            // refused stream thread.
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
          });
  expect_app_error(h.start(4, "okx_spot", "OKX:BTC-USDT"), "realtime_state_unavailable");
  EXPECT_EQ(h.current(), 4u);
}

}  // namespace
}  // namespace corvane_zozi_lib::realtime::testing
