// get_quote_snapshot, get_tdx_recent_trades and benchmark_hosts through the
// dispatcher, over the fake providers and fake TDX services.
#include <gtest/gtest.h>

#include "market_fixture.h"

namespace corvane_zozi_lib::lib::testing {
namespace {

// Googletest builds a new fixture for each test, so handlers, call counts and a disabled provider
// do not carry over to the next.
class QuoteCommands : public ::testing::Test {
 protected:
  // Goes through the real command, so the change takes the same path as a request from a page.
  Answer disable(std::string_view id) {
    return market_.call("set_market_provider_enabled",
                        std::string(R"({"providerId":")") + std::string(id) + R"(","enabled":false})");
  }

  // The root and the capture are declared before the harness: both are ready while it starts, and
  // both outlive it when the members are destroyed in reverse.
  TempRoot root_;
  LineCapture lines_;
  MarketHarness market_;
};

TEST_F(QuoteCommands, QuoteAnswersTheRoutersReplyForTheCanonicalSymbol) {
  Answer answer =
      market_.call("get_quote_snapshot", R"({"providerId":"okx_spot","symbol":"okx:btc-usdt","kind":"crypto"})");
  ASSERT_TRUE(answer.ok) << answer;
  // Empty if the provider was never asked, hence the assertion before the request is dereferenced
  // below.
  auto request = market_.fake("okx_spot")->last_quote_request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->provider_id, "okx_spot");
  // The command was given "okx:btc-usdt"; the provider must see the upper-case form.
  EXPECT_EQ(request->symbol, "OKX:BTC-USDT");
  EXPECT_EQ(request->kind, SymbolKind::crypto);
  EXPECT_EQ(keys_of(answer.value()), (std::vector<std::string>{"providerId", "symbol", "source", "quote"}));
  // The expected text is rebuilt from the request the fake really received, so this compares the
  // entire serialized reply and not just its keys.
  EXPECT_EQ(answer.text, fake_providers::good_quote(market_.fake("okx_spot")->descriptor(), *request).serialize());
  EXPECT_TRUE(lines_.of("market.history.ok").empty());
}

// Five requests that must be refused before a quote job reaches a provider. A symbol without a
// colon and one with two colons share the code invalid_symbol but have different messages. The
// last case has a well-formed symbol that belongs to another provider than the one named.
TEST_F(QuoteCommands, QuoteFailuresAnswerTheirAppErrorWithoutALine) {
  const struct {
    const char* args;
    AppError expected;  // empty message: only the code is fixed here
  } cases[] = {
      {R"({"providerId":"tdx","symbol":"SH600000","kind":"stock"})", {"invalid_symbol", "品种代码格式应为 VENUE:CODE"}},
      {R"({"providerId":"tdx","symbol":"SH:600000:X","kind":"stock"})", {"invalid_symbol", "不支持的行情品种代码"}},
      {R"({"providerId":"polymarket","symbol":"POLYMARKET:X","kind":"prediction"})", {"unsupported_capability", ""}},
      {R"({"providerId":"nope","symbol":"SH:600000","kind":"stock"})", {"provider_not_found", ""}},
      {R"({"providerId":"tdx","symbol":"OKX:BTC-USDT","kind":"crypto"})", {"provider_identity_mismatch", ""}},
  };
  for (const auto& c : cases) {
    AppError error = app_error(market_.call("get_quote_snapshot", c.args));
    EXPECT_EQ(error.code, c.expected.code) << c.args;
    if (!c.expected.message.empty()) {
      EXPECT_EQ(error.message, c.expected.message) << c.args;
    }
  }
  // The codes alone would not show where a request stopped; the zero counts show that no fake was
  // asked for a quote.
  EXPECT_EQ(market_.fake("tdx")->calls(Operation::quote), 0u);
  EXPECT_EQ(market_.fake("polymarket")->total_calls(), 0u);
  EXPECT_TRUE(lines_.of("market.history.ok").empty());
  EXPECT_TRUE(lines_.of("market.history.error").empty());
}

TEST_F(QuoteCommands, AQuoteJobThatThrowsAnswersQuoteTaskFailed) {
  // The handler throws instead of returning an error, so this covers the path where the job itself
  // fails. The caller must still get an AppError answer.
  market_.fake("tdx")->on_quote([](const market_adapter::QuoteRequest&) -> Result<contracts::QuoteResponse, AppError> {
    throw std::runtime_error("boom");
  });
  AppError error =
      app_error(market_.call("get_quote_snapshot", R"({"providerId":"tdx","symbol":"SH:600000","kind":"stock"})"));
  EXPECT_EQ(error.code, "quote_task_failed");
  // What stands between "task " and " panicked" is not fixed, so only the two ends of the message
  // are compared.
  EXPECT_TRUE(starts_with(error.message, "行情快照任务异常结束：task ")) << error.message;
  EXPECT_TRUE(error.message.ends_with(R"( panicked with message "boom")")) << error.message;
}

// Calls are independent: a later quote may answer while an earlier one waits.
TEST_F(QuoteCommands, TwoQuotesMayAnswerOutOfOrder) {
  auto gate = std::make_shared<Gate>();
  market_.fake("tdx")->on_quote([&](const market_adapter::QuoteRequest& request) {
    // Only SH:600000 stops at the gate; SH:600001 runs straight through the same handler.
    if (request.symbol == "SH:600000") gate->pass();
    return Result<contracts::QuoteResponse, AppError>(
        fake_providers::good_quote(market_.fake("tdx")->descriptor(), request));
  });
  Pending first = market_.start("get_quote_snapshot", R"({"providerId":"tdx","symbol":"SH:600000","kind":"stock"})");
  // Waits until the first quote is held inside its provider. Without this the second could be
  // started and answered before the first had got that far, and the test would prove nothing.
  gate->wait_for_waiting(1);
  Pending second = market_.start("get_quote_snapshot", R"({"providerId":"tdx","symbol":"SH:600001","kind":"stock"})");
  auto second_answer = second.wait();
  ASSERT_TRUE(second_answer.has_value());
  EXPECT_TRUE(second_answer->ok);
  // Has to be read before the gate opens, since the first answer may arrive at any moment after
  // that.
  EXPECT_EQ(first.count(), 0u) << "the first quote is still with its provider";
  gate->open();
  auto first_answer = first.wait();
  ASSERT_TRUE(first_answer.has_value());
  // The symbols show that each pending got the answer to its own call although the answers came in
  // reverse.
  EXPECT_EQ(first_answer->value().find("symbol")->as_string(), "SH:600000");
  EXPECT_EQ(second_answer->value().find("symbol")->as_string(), "SH:600001");
}

// An enablement change made while a call waits for the pool reaches it:
// the job's router copy shares the user's set.
TEST_F(QuoteCommands, ADisableMadeWhileTheJobWaitsIsSeenByTheJob) {
  auto options = runtime::TaskRuntime::default_options();
  // With a single blocking thread, the job held at the gate takes up the whole pool and the next
  // job has to queue.
  options.max_blocking_threads = 1;
  // The limit is set when a runtime is built, so the test needs a harness of its own instead of
  // market_.
  MarketHarness single(options);
  auto gate = std::make_shared<Gate>();
  single.fake("okx_spot")->on_quote([&](const market_adapter::QuoteRequest& request) {
    gate->pass();
    return Result<contracts::QuoteResponse, AppError>(
        fake_providers::good_quote(single.fake("okx_spot")->descriptor(), request));
  });
  Pending holder = single.start("get_quote_snapshot", R"({"providerId":"okx_spot","symbol":"OKX:A","kind":"crypto"})");
  // Makes sure the okx_spot job owns the thread first; otherwise the tdx job might run before it
  // is disabled.
  gate->wait_for_waiting(1);
  Pending waiting = single.start("get_quote_snapshot", R"({"providerId":"tdx","symbol":"SH:600000","kind":"stock"})");
  // The tdx quote was accepted while its provider was enabled and is still queued here. This
  // command must answer without the blocking thread, which the holder keeps until the gate opens.
  ASSERT_TRUE(single.call("set_market_provider_enabled", R"({"providerId":"tdx","enabled":false})").ok);
  gate->open();
  auto answer = waiting.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(app_error(*answer).code, "market_data_source_disabled") << *answer;
  EXPECT_TRUE(holder.wait().has_value());
  // The refusal came from the check inside the job, before the provider was called.
  EXPECT_EQ(single.fake("tdx")->total_calls(), 0u);
}

TEST_F(QuoteCommands, RecentTradesReachTheTdxServiceWithTheCanonicalSymbol) {
  Answer answer =
      market_.call("get_tdx_recent_trades", R"({"providerId":"tdx","symbol":"sz:159915","kind":"etf","count":900})");
  ASSERT_TRUE(answer.ok) << answer;
  // The request said "sz:159915"; the venue is upper-cased on the way to the service.
  EXPECT_EQ(market_.tdx_services->last_symbol(), "SZ:159915");
  EXPECT_EQ(market_.tdx_services->last_kind(), SymbolKind::etf);
  EXPECT_EQ(market_.tdx_services->last_count(), 900u) << "count is the service's to bound";
  EXPECT_EQ(keys_of(answer.value()),
            (std::vector<std::string>{"providerId", "symbol", "source", "receivedAt", "trades", "diagnostics"}));
  // No handler is installed, so the service answered with fake_trades for the symbol it was given,
  // and the full text can be compared.
  EXPECT_EQ(answer.text, fake_trades("SZ:159915").serialize());
  EXPECT_TRUE(lines_.all().empty());
}

// The provider id is matched exactly, so "TDX" and " tdx" are refused: neither case nor spaces are
// adjusted. "SH:" has its colon but no code, and therefore gets the other invalid_symbol message.
TEST_F(QuoteCommands, RecentTradesCheckTheProviderThenTheSymbol) {
  const struct {
    const char* args;
    const char* code;
    const char* message;  // nullptr: not fixed here
  } cases[] = {
      // The provider comes first, even before a malformed symbol.
      {R"({"providerId":"binance_spot","symbol":"nonsense","kind":"stock","count":1})", "unsupported_provider",
       "该逐笔成交入口只支持 TDX"},
      {R"({"providerId":"TDX","symbol":"SH:600000","kind":"stock","count":1})", "unsupported_provider", nullptr},
      {R"({"providerId":" tdx","symbol":"SH:600000","kind":"stock","count":1})", "unsupported_provider", nullptr},
      {R"({"providerId":"tdx","symbol":"SH600000","kind":"stock","count":1})", "invalid_symbol",
       "证券代码格式应为 VENUE:CODE"},
      {R"({"providerId":"tdx","symbol":"SH:","kind":"stock","count":1})", "invalid_symbol", "不支持的行情品种代码"},
  };
  for (const auto& c : cases) {
    AppError error = app_error(market_.call("get_tdx_recent_trades", c.args));
    EXPECT_EQ(error.code, c.code) << c.args;
    if (c.message) {
      EXPECT_EQ(error.message, c.message) << c.args;
    }
  }
  // None of the five requests got through, so the single call counted at the end of the test is
  // the index request below.
  EXPECT_EQ(market_.tdx_services->trades_calls.load(), 0);

  // The index kind is the service's to refuse: it is passed on.
  market_.tdx_services->on_trades(
      [](const std::string&, SymbolKind kind, std::uint64_t) -> Result<RecentTradesResponse, AppError> {
        if (kind == SymbolKind::index) {
          return make_err(AppError::make("unsupported_market_data", "TDX 逐笔成交当前只用于股票和 ETF"));
        }
        // Reached only if the kind were changed on the way; the answer would then be a success,
        // app_error would return an empty value and the comparison would fail.
        return fake_trades("SH:000001");
      });
  EXPECT_EQ(app_error(market_.call("get_tdx_recent_trades",
                                   R"({"providerId":"tdx","symbol":"SH:000001","kind":"index","count":1})")),
            (AppError{"unsupported_market_data", "TDX 逐笔成交当前只用于股票和 ETF"}));
  EXPECT_EQ(market_.tdx_services->trades_calls.load(), 1);
}

TEST_F(QuoteCommands, ADisabledTdxProviderStopsRecentTradesAndTheBenchmark) {
  ASSERT_TRUE(disable("tdx").ok);
  // The symbol is malformed as well, yet the answer must be the disabled error: enablement is
  // checked before the symbol is parsed.
  EXPECT_EQ(app_error(market_.call("get_tdx_recent_trades",
                                   R"({"providerId":"tdx","symbol":"SH600000","kind":"stock","count":1})"))
                .code,
            "market_data_source_disabled");
  EXPECT_EQ(app_error(market_.call("benchmark_hosts", "{}")).code, "market_data_source_disabled");
  // Both commands stop ahead of the service, so neither counter moves and no benchmark line is
  // written.
  EXPECT_EQ(market_.tdx_services->trades_calls.load(), 0);
  EXPECT_EQ(market_.tdx_services->benchmark_calls.load(), 0);
  EXPECT_TRUE(lines_.of("market.hosts.benchmark").empty());
}

TEST_F(QuoteCommands, BenchmarkRepliesEveryProbeInOrderAndLogsTheHealthyCount) {
  Answer answer = market_.call("benchmark_hosts", "{}");
  ASSERT_TRUE(answer.ok) << answer;
  // Every fake probe has its own host and latency, so equal text also means that the order was
  // kept.
  EXPECT_EQ(answer.text, contracts::HostBenchmarkReply{fake_probes(3)}.serialize());
  EXPECT_EQ(answer.value().find("probes")->as_array().size(), 19u);
  EXPECT_EQ(lines_.of("market.hosts.benchmark"),
            (std::vector<std::string>{"market.hosts.benchmark healthy=3 total=19"}));
}

TEST_F(QuoteCommands, TdxServiceFailuresAndFaults) {
  // Two kinds of fault: an exception with text, which the message must quote, and a thrown int,
  // which offers none, so that message ends at " panicked".
  market_.tdx_services->on_benchmark(
      []() -> Result<std::vector<HostProbe>, AppError> { throw std::runtime_error("probe"); });
  market_.tdx_services->on_trades(
      [](const std::string&, SymbolKind, std::uint64_t) -> Result<RecentTradesResponse, AppError> {
        throw 7;  // carries no text
      });
  AppError benchmark = app_error(market_.call("benchmark_hosts", "{}"));
  // Each command has its own failure code: benchmark_task_failed here, recent_trades_task_failed
  // for the trades below.
  EXPECT_EQ(benchmark.code, "benchmark_task_failed");
  EXPECT_TRUE(starts_with(benchmark.message, "行情主站测速任务异常结束：task ")) << benchmark.message;
  EXPECT_TRUE(benchmark.message.ends_with(R"( panicked with message "probe")")) << benchmark.message;

  AppError trades = app_error(
      market_.call("get_tdx_recent_trades", R"({"providerId":"tdx","symbol":"SH:600000","kind":"stock","count":5})"));
  EXPECT_EQ(trades.code, "recent_trades_task_failed");
  EXPECT_TRUE(starts_with(trades.message, "逐笔成交任务异常结束：task ")) << trades.message;
  EXPECT_TRUE(trades.message.ends_with(" panicked")) << trades.message;
  EXPECT_TRUE(lines_.of("market.hosts.benchmark").empty()) << "only a completed benchmark logs";

  // A service error passes through unchanged.
  market_.tdx_services->on_benchmark([]() -> Result<std::vector<HostProbe>, AppError> {
    // Returned rather than thrown, so it is not wrapped in benchmark_task_failed. Installing it
    // replaces the throwing handler from above.
    return make_err(AppError::make("market_data_unavailable", "no host"));
  });
  EXPECT_EQ(app_error(market_.call("benchmark_hosts", "{}")), (AppError{"market_data_unavailable", "no host"}));
}

// Without registered services the build's own answer as the unbuilt TDX
// provider does, and say so instead of reporting an empty benchmark.
TEST(TdxServicesOfThisBuild, AnswerTheTdxProvidersUnavailableError) {
  TempRoot root;
  Harness harness;
  auto fakes = fake_providers::builtin_fakes();
  // Only the router is registered, with no TdxServices state; that is the difference from
  // MarketHarness, which this test therefore does not use.
  harness.app.states().manage(std::make_shared<market_router::MarketRouter>(fake_providers::fake_router(fakes).value()),
                              "MarketRouter");
  AppError benchmark = app_error(harness.call("benchmark_hosts", J("{}")));
  AppError trades = app_error(harness.call("get_tdx_recent_trades",
                                           J(R"({"providerId":"tdx","symbol":"SH:600000","kind":"stock","count":5})")));
  EXPECT_EQ(benchmark.code, "market_data_source_unavailable");
  // Code and message must both match, so the two commands cannot drift apart in how they report
  // this.
  EXPECT_EQ(trades, benchmark);
}

}  // namespace
}  // namespace corvane_zozi_lib::lib::testing
