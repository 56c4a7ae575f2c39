// activate_history_incarnation and get_history_bars through the dispatcher,
// over the fake providers.
#include <gtest/gtest.h>

#include <thread>

#include "market_fixture.h"

namespace corvane_zozi_lib::lib::testing {
namespace {

// Checks how history requests are admitted, run and logged. A request's incarnation is compared
// with a process-wide counter first, then the symbol is parsed, and then the router calls the
// provider on a pool thread, which ends in an ok or an error line. Since the counter outlives a
// test and does not go down, tests take their numbers from fresh_incarnation. Where the order
// between threads matters, a Gate holds the provider and a Pending stands for the call still under
// way.
class HistoryCommands : public ::testing::Test {
 protected:
  TempRoot root_;
  LineCapture lines_;
  MarketHarness market_;
};

TEST_F(HistoryCommands, ActivateAnswersNullOrCancelledAndOnlyEverRaises) {
  // The counter stands 1000 below this value at first, which is what the first step expects after
  // its refusal.
  const std::uint64_t base = fresh_incarnation();
  const AppError cancelled{"history_request_cancelled", "历史行情请求已被更新的选择替代"};
  // Walks the counter through its cases: base + 5 raises it, the same value again is admitted
  // without a change, base + 7 raises it, and base + 6 is then refused as older. Zero is refused
  // at the start and at the end, and a refusal leaves the counter as it was.
  const struct {
    std::uint64_t incarnation;
    bool admitted;
    std::uint64_t counter_after;
  } steps[] = {{0, false, base - 1000},    {base + 5, true, base + 5},  {base + 5, true, base + 5},
               {base + 7, true, base + 7}, {base + 6, false, base + 7}, {0, false, base + 7}};
  for (const auto& step : steps) {
    Answer answer = market_.call("activate_history_incarnation", activate_args(step.incarnation));
    if (step.admitted) {
      EXPECT_TRUE(answer.ok && answer.text == "null") << step.incarnation << ": " << answer;
    } else {
      EXPECT_EQ(app_error(answer), cancelled) << step.incarnation << ": " << answer;
    }
    EXPECT_EQ(market_adapter::current_history_incarnation(), step.counter_after) << step.incarnation;
  }
  EXPECT_TRUE(lines_.all().empty());
}

TEST_F(HistoryCommands, ActivateRefusesUndecodableIncarnationsBeforeAdmission) {
  const std::uint64_t before = market_adapter::current_history_incarnation();
  // Each value fails to decode as an unsigned 64-bit integer: 5.0 is refused although it is whole,
  // and 18446744073709551616 is 2^64, one past the largest.
  for (const char* value : {"5.0", "-1", "\"9\"", "18446744073709551616", "null"}) {
    Answer answer =
        market_.call("activate_history_incarnation", std::string(R"({"requestIncarnation":)") + value + "}");
    EXPECT_TRUE(answer.is_input_failure()) << value << ": " << answer;
  }
  // Decoding comes before admission, so bad input cannot move the counter.
  EXPECT_EQ(market_adapter::current_history_incarnation(), before);
}

// The chart's order: activate 9, then a history request still carrying 8.
TEST_F(HistoryCommands, AStaleIncarnationIsRefusedBeforeAnyProviderIsCalled) {
  const std::uint64_t base = fresh_incarnation();
  ASSERT_TRUE(market_.call("activate_history_incarnation", activate_args(base + 9)).ok);

  // base + 8 would have been admitted before the activation, so the activation alone makes it
  // stale.
  Answer answer = market_.call("get_history_bars", history_args("tdx", "SH:600000", "stock", base + 8));
  EXPECT_EQ(app_error(answer), (AppError{"history_request_cancelled", "历史行情请求已被更新的选择替代"})) << answer;
  EXPECT_EQ(market_.fake("tdx")->total_calls(), 0u);
  EXPECT_EQ(market_adapter::current_history_incarnation(), base + 9);
  EXPECT_TRUE(lines_.all().empty()) << "a refused request logs nothing";

  Answer zero = market_.call("get_history_bars", history_args("tdx", "SH:600000", "stock", 0));
  EXPECT_EQ(app_error(zero).code, "history_request_cancelled");
  EXPECT_EQ(market_.fake("tdx")->total_calls(), 0u);
}

TEST_F(HistoryCommands, AnAdmittedRequestReachesTheRouterAsGivenWithTheCanonicalSymbol) {
  const std::uint64_t base = fresh_incarnation();
  // Uses values that change on the way in: "sh" becomes "SH", "15" becomes m15, and the
  // incarnation is above the counter, so the history request raises it without an activation.
  Answer answer =
      market_.call("get_history_bars", history_args("tdx", "sh:600000", "etf", base, 300, "15", "qfq", /*quote=*/true));
  ASSERT_TRUE(answer.ok) << answer;
  EXPECT_EQ(market_adapter::current_history_incarnation(), base) << "a larger incarnation raises the counter";

  auto request = market_.fake("tdx")->last_history_request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->provider_id, "tdx");
  EXPECT_EQ(request->symbol, "SH:600000");
  EXPECT_EQ(request->count, 300u);
  EXPECT_EQ(request->adjustment, contracts::Adjustment::qfq);
  EXPECT_TRUE(request->include_quote);
  EXPECT_EQ(request->kind, SymbolKind::etf);
  EXPECT_EQ(request->resolution, contracts::Resolution::m15);

  // The reply is the provider's answer unchanged, keys in record order.
  const json::Value reply = answer.value();
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"symbol", "seriesKind", "bars", "diagnostics", "quote"}));
  // The expected reply is rebuilt from the request the fake recorded, so a field added, dropped or
  // reordered on the way back would show.
  EXPECT_EQ(answer.text, fake_providers::good_history(market_.fake("tdx")->descriptor(), *request).serialize());
  EXPECT_EQ(reply.find("bars")->as_array().size(), 300u);

  auto ok = lines_.of("market.history.ok");
  ASSERT_EQ(ok.size(), 1u);
  // The symbol is logged without its venue. The generated rows lie 60 seconds apart whatever the
  // resolution, so 300 rows end 299 steps after the first, at 1700017940.
  EXPECT_EQ(ok[0],
            "market.history.ok symbol=600000 requested=300 series=Ohlcv rows=300 first_time=1700000000 "
            "last_time=" +
                std::to_string(1700000000 + 299 * 60) + " source=corvane-tdx host=fake latency_ms=1");
  EXPECT_TRUE(lines_.of("market.history.error").empty());
}

TEST_F(HistoryCommands, AProbabilitySeriesLogsItsPointsAndLeavesOutTheQuote) {
  Answer answer = market_.call(
      "get_history_bars", history_args("polymarket", "POLYMARKET:will-it-rain", "prediction", fresh_incarnation(), 5));
  ASSERT_TRUE(answer.ok) << answer;
  // The bars key stays in a probability reply and points is added after it; the quote key is
  // missing, not null.
  EXPECT_EQ(keys_of(answer.value()),
            (std::vector<std::string>{"symbol", "seriesKind", "bars", "points", "diagnostics"}));
  auto ok = lines_.of("market.history.ok");
  ASSERT_EQ(ok.size(), 1u);
  // Five points 60 seconds apart end at 1700000000 + 4 * 60 = 1700000240, so rows and times come
  // from the points. The symbol is logged in upper case.
  EXPECT_EQ(ok[0],
            "market.history.ok symbol=WILL-IT-RAIN requested=5 series=Probability rows=5 first_time=1700000000 "
            "last_time=1700000240 source=corvane-polymarket host=fake latency_ms=1");
}

// Symbol failures end the command after admission: the counter stays raised,
// no provider is called, nothing is logged.
TEST_F(HistoryCommands, MalformedSymbolsAreRefusedWithTheirOwnMessages) {
  // Text without a colon gets the format message. Once there is a colon the other message applies:
  // a third part, an empty venue, an empty code, full-width digits, or a venue of 33 characters.
  const struct {
    const char* symbol;
    const char* message;
  } cases[] = {
      {"SH600000", "证券代码格式应为 VENUE:CODE"}, {"SH:600000:X", "不支持的行情品种代码"},
      {":600000", "不支持的行情品种代码"},         {"SH:", "不支持的行情品种代码"},
      {"SH:６０００００", "不支持的行情品种代码"}, {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456:1", "不支持的行情品种代码"},
  };
  for (const auto& c : cases) {
    // A fresh number per case gets the request past admission, so the symbol is what stops it, and
    // the counter check below shows that admission really happened.
    const std::uint64_t incarnation = fresh_incarnation();
    Answer answer = market_.call("get_history_bars", history_args("tdx", c.symbol, "stock", incarnation));
    EXPECT_EQ(app_error(answer), (AppError{"invalid_symbol", c.message})) << c.symbol << ": " << answer;
    EXPECT_EQ(market_adapter::current_history_incarnation(), incarnation) << c.symbol;
  }
  // A line feed in the symbol text is refused too (sent as a JSON escape).
  Answer newline = market_.call("get_history_bars", history_args("tdx", "SH:600000\\n", "stock", fresh_incarnation()));
  EXPECT_EQ(app_error(newline), (AppError{"invalid_symbol", "不支持的行情品种代码"})) << newline;
  EXPECT_EQ(market_.fake("tdx")->total_calls(), 0u);
  EXPECT_TRUE(lines_.all().empty());
}

TEST_F(HistoryCommands, RouterAndProviderErrorsPassThroughWithOneErrorLine) {
  market_.fake("tdx")->on_history(
      [](const market_adapter::HistoryRequest&) -> Result<contracts::HistoryResponse, AppError> {
        // The message carries a line feed followed by text shaped like a success line, to see
        // whether it can start a log line of its own.
        return make_err(AppError::make("market_data_unavailable", "all Zozi hosts failed\nmarket.history.ok symbol=x"));
      });
  Answer answer = market_.call("get_history_bars", history_args("tdx", "SZ:000001", "stock", fresh_incarnation()));
  // The caller gets the message with its real line feed; the log line below has it as a backslash
  // and an n, which keeps the entry on one line.
  EXPECT_EQ(app_error(answer),
            (AppError{"market_data_unavailable", "all Zozi hosts failed\nmarket.history.ok symbol=x"}));
  auto error = lines_.of("market.history.error");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(
      error[0],
      "market.history.error code=market_data_unavailable message=all Zozi hosts failed\\nmarket.history.ok symbol=x");
  EXPECT_TRUE(lines_.of("market.history.ok").empty()) << "the message cannot forge a second line";

  // A routing failure: the symbol belongs to another provider.
  Answer mismatch =
      market_.call("get_history_bars", history_args("binance_spot", "SH:600000", "stock", fresh_incarnation()));
  EXPECT_EQ(app_error(mismatch).code, "provider_identity_mismatch") << mismatch;
  // Routing failures are logged like provider errors, so this is the second line of the test.
  EXPECT_EQ(lines_.of("market.history.error").size(), 2u);

  // A faulty answer (more rows than asked for) is the router's contract error.
  market_.fake("tdx")->on_history(
      [&](const market_adapter::HistoryRequest& request) -> Result<contracts::HistoryResponse, AppError> {
        auto good = fake_providers::good_history(market_.fake("tdx")->descriptor(), request);
        // The rest of the answer stays valid, so the bars are what breaks the contract.
        good.bars = fake_providers::good_bars(12001);
        return good;
      });
  Answer too_many =
      market_.call("get_history_bars", history_args("tdx", "SZ:000001", "stock", fresh_incarnation(), 20000));
  EXPECT_EQ(app_error(too_many).code, "provider_contract_violation") << too_many;
}

TEST_F(HistoryCommands, AJobThatThrowsAnswersHistoryTaskFailedWithTheRuntimesText) {
  market_.fake("tdx")->on_history(
      [](const market_adapter::HistoryRequest&) -> Result<contracts::HistoryResponse, AppError> {
        throw std::runtime_error("socket \"closed\"");
      });
  Answer answer = market_.call("get_history_bars", history_args("tdx", "SH:600000", "stock", fresh_incarnation()));
  AppError error = app_error(answer);
  EXPECT_EQ(error.code, "history_task_failed") << answer;
  EXPECT_TRUE(starts_with(error.message, "行情任务异常结束：task ")) << error.message;
  // The thrown text is quoted inside the message, so its own quotes come back with backslashes.
  EXPECT_NE(error.message.find(R"( panicked with message "socket \"closed\"")"), std::string::npos) << error.message;
  EXPECT_TRUE(lines_.of("market.history.ok").empty());
  // An error the provider returns is logged, but an exception ends the job before either history
  // line is written.
  EXPECT_TRUE(lines_.of("market.history.error").empty()) << "a failed job logs nothing";
}

// The provider runs with the request's incarnation on its thread, can see a
// newer one arrive, and a provider that does not look still gets its answer
// through.
TEST_F(HistoryCommands, ASupersededRequestSeesItButStillAnswersWhenTheProviderFinishes) {
  auto gate = std::make_shared<Gate>();
  // The starting values are the opposite of what is expected at the end, so a handler that never
  // ran would fail the checks. They are atomic because the handler runs on another thread.
  std::atomic<std::uint64_t> slot{0};
  std::atomic<bool> current_before{false};
  std::atomic<bool> current_after{true};
  market_.fake("tdx")->on_history([&](const market_adapter::HistoryRequest& request) {
    slot = market_adapter::thread_history_incarnation();
    current_before = market_adapter::history_incarnation_is_current();
    // Holds the job between its two looks at the counter until the test opens the gate.
    gate->pass();
    current_after = market_adapter::history_incarnation_is_current();
    return Result<contracts::HistoryResponse, AppError>(
        fake_providers::good_history(market_.fake("tdx")->descriptor(), request));
  });
  const std::uint64_t base = fresh_incarnation();
  Pending pending = market_.start("get_history_bars", history_args("tdx", "SH:600000", "stock", base, 10));
  // Waits until the handler is at the gate, so its first look is done before base + 1 is
  // activated. Without this the newer incarnation could arrive first and current_before would be
  // false.
  gate->wait_for_waiting(1);
  ASSERT_TRUE(market_.call("activate_history_incarnation", activate_args(base + 1)).ok);
  gate->open();

  auto answer = pending.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok) << *answer;
  EXPECT_EQ(slot.load(), base);
  EXPECT_TRUE(current_before.load());
  // The handler saw that it was outdated, yet the answer above is ok: a request is not checked
  // against the counter again once its provider has finished.
  EXPECT_FALSE(current_after.load());
  EXPECT_EQ(lines_.of("market.history.ok").size(), 1u);
}

// The pool thread carries no incarnation once the history job is done.
TEST_F(HistoryCommands, TheSlotIsClearedForTheNextJobOnTheSameThread) {
  // With one pool thread, the quote job has to run on the thread the history job used.
  MarketHarness single([] {
    auto options = runtime::TaskRuntime::default_options();
    options.max_blocking_threads = 1;
    return options;
  }());
  // Starts at 99 so that the final 0 can only have been written by the quote handler.
  std::atomic<std::uint64_t> quote_slot{99};
  single.fake("tdx")->on_quote([&](const market_adapter::QuoteRequest& request) {
    quote_slot = market_adapter::thread_history_incarnation();
    return Result<contracts::QuoteResponse, AppError>(
        fake_providers::good_quote(single.fake("tdx")->descriptor(), request));
  });
  ASSERT_TRUE(single.call("get_history_bars", history_args("tdx", "SH:600000", "stock", fresh_incarnation())).ok);
  ASSERT_TRUE(single.call("get_quote_snapshot", R"({"providerId":"tdx","symbol":"SH:600000","kind":"stock"})").ok);
  EXPECT_EQ(quote_slot.load(), 0u);
}

// A job the runtime drops unrun (shutdown with the one pool thread busy)
// answers with the runtime's text for a cancelled job.
TEST_F(HistoryCommands, AJobDroppedByTheRuntimeAnswersHistoryTaskFailed) {
  auto options = runtime::TaskRuntime::default_options();
  options.max_blocking_threads = 1;
  auto single = std::make_unique<MarketHarness>(options);
  auto gate = std::make_shared<Gate>();
  // The first job will occupy the one pool thread until the gate opens, so the second has to stay
  // in the queue.
  single->fake("tdx")->block_on(gate);

  Pending running = single->start("get_history_bars", history_args("tdx", "SH:600000", "stock", fresh_incarnation()));
  gate->wait_for_waiting(1);
  Pending queued = single->start("get_history_bars", history_args("tdx", "SH:600001", "stock", fresh_incarnation()));

  // Shutting the runtime down cancels the queued job, then waits for the
  // running one, which the gate holds until the queued call has its answer.
  std::thread shutdown([&] { single->harness.reset(); });
  // Has to come before the gate opens. If the pool thread were freed earlier, it could pick up the
  // queued job and run it.
  auto dropped = queued.wait();
  gate->open();
  shutdown.join();

  ASSERT_TRUE(dropped.has_value());
  AppError error = app_error(*dropped);
  EXPECT_EQ(error.code, "history_task_failed") << *dropped;
  EXPECT_TRUE(starts_with(error.message, "行情任务异常结束：task ")) << error.message;
  // This ending, in place of the "panicked" text, tells a dropped job from one that threw.
  EXPECT_TRUE(error.message.ends_with(" was cancelled")) << error.message;
  // The one call is the running job's; the dropped one never reached the provider.
  EXPECT_EQ(single->fake("tdx")->calls(Operation::history), 1u);
  EXPECT_EQ(running.count(), 1u);
}

// Chart loads racing each other: history requests and activations from four
// threads with interleaved incarnations. Every call is answered once, a
// request is either served or cancelled, and no cancelled one reached the
// provider.
TEST_F(HistoryCommands, InterleavedLoadsFromSeveralThreadsNeverServeACancelledRequest) {
  const std::uint64_t base = fresh_incarnation();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 60;
  // Sized up front so that each thread appends to its own inner vector and the outer one never
  // moves.
  std::vector<std::vector<Pending>> history(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // (t * 7) % 4 gives 0, 3, 2, 1 for threads 0 to 3, so the numbers are unique but do not
        // follow thread order. Round i covers base + 4i to base + 4i + 3; the last round, 59,
        // covers base + 236 to base + 239.
        const std::uint64_t incarnation = base + static_cast<std::uint64_t>(i * kThreads + (t * 7) % kThreads);
        // In every fifth round a thread first activates a number 2 above its own next request, so
        // that request and its neighbours can become stale.
        if (i % 5 == 4) {
          (void)market_.start("activate_history_incarnation", activate_args(incarnation + 2));
        }
        history[t].push_back(
            market_.start("get_history_bars", history_args("tdx", "SH:600000", "stock", incarnation, 3)));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::uint64_t served = 0;
  for (const auto& calls : history) {
    for (const Pending& pending : calls) {
      auto answer = pending.wait();
      ASSERT_TRUE(answer.has_value());
      if (answer->ok) {
        ++served;
      } else {
        EXPECT_EQ(app_error(*answer).code, "history_request_cancelled") << *answer;
      }
      EXPECT_EQ(pending.count(), 1u);
    }
  }
  // How many are served depends on timing, so the test compares counts: provider calls, ok lines
  // and ok answers must agree.
  EXPECT_EQ(market_.fake("tdx")->calls(Operation::history), served);
  EXPECT_EQ(lines_.of("market.history.ok").size(), served);
  // The last round carries at least base + 236, and a request is either admitted, raising the
  // counter to its number, or refused because the counter is already higher.
  EXPECT_GE(market_adapter::current_history_incarnation(), base + (kPerThread - 1) * kThreads);
}

}  // namespace
}  // namespace corvane_zozi_lib::lib::testing
