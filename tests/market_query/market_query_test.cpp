// Market queries without the command layer: begin's checks and their order,
// ids, the four slots and the purge, the deadline, take/run/execute, the
// routed results in the value form, cancel and cancel_all, the current-query
// context that providers ask, and the broken table.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "json/writer.h"
#include "support.h"

namespace corvane_zozi_lib::market_query::testing {
namespace {

using namespace std::chrono_literals;

// Begin's checks

struct BeginCase {
  // Also becomes the end of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  std::string_view name;
  std::string window;
  QueryInput input;
  // A view is enough because the cases use string literals and the module's code constants, which
  // outlive the table.
  std::string_view expected;  // empty: begins
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failures in place of
// the struct's raw bytes.
void PrintTo(const BeginCase& c, std::ostream* out) { *out << c.name; }

// Most limits are tested on both sides. A count is accepted from 2 to 12000, a provider id from 1
// to 64 bytes, and a venue from 1 to 32. The largest 64-bit count shows that the value is not
// narrowed before it is compared.
std::vector<BeginCase> begin_cases() {
  // The longest provider id that is accepted; the case after it adds one byte and is refused.
  const std::string p64(64, 'p');
  // The NUL case passes its length, or the string would end before the zero byte and become a
  // plain "tdx". The full-width digit is split into two literals because a hex escape would
  // otherwise take in the zeros that follow it.
  return {
      {"count_2", "main", history_input("tdx", "SH:600000", 2), ""},
      {"count_12000", "main", history_input("tdx", "SH:600000", 12000), ""},
      {"count_0", "main", history_input("tdx", "SH:600000", 0), kInvalidRequest},
      {"count_1", "main", history_input("tdx", "SH:600000", 1), kInvalidRequest},
      {"count_12001", "main", history_input("tdx", "SH:600000", 12001), kInvalidRequest},
      {"count_max", "main", history_input("tdx", "SH:600000", UINT64_MAX), kInvalidRequest},
      {"provider_64_bytes", "main", quote_input(p64), ""},
      {"provider_65_bytes", "main", quote_input(p64 + "p"), kInvalidRequest},
      {"provider_all_allowed_bytes", "main", quote_input("aZ09._-"), ""},
      {"provider_empty", "main", quote_input(""), kInvalidRequest},
      {"provider_space", "main", quote_input("binance spot"), kInvalidRequest},
      {"provider_colon", "main", quote_input("binance:spot"), kInvalidRequest},
      {"provider_non_ascii", "main", quote_input("binance_spot\xc3\xa9"), kInvalidRequest},
      {"provider_nul", "main", quote_input(std::string("tdx\0", 4)), kInvalidRequest},
      {"symbol_normal", "main", quote_input("okx_swap", "OKX_SWAP:BTC-USDT-SWAP"), ""},
      {"symbol_lower_case_venue", "main", quote_input("binance_spot", "binance:BTCUSDT"), kInvalidSymbol},
      {"symbol_lower_case_code", "main", quote_input("binance_spot", "BINANCE:btcusdt"), kInvalidSymbol},
      {"symbol_without_colon", "main", quote_input("binance_spot", "BINANCEBTCUSDT"), kInvalidSymbol},
      {"symbol_second_colon", "main", history_input("tdx", "SH:600000:X"), kInvalidSymbol},
      {"symbol_trailing_newline", "main", history_input("tdx", "SH:600000\n"), kInvalidSymbol},
      {"symbol_full_width_digit", "main",
       history_input("tdx",
                     "SH:\xef\xbc\x96"
                     "00000"),
       kInvalidSymbol},
      {"symbol_venue_33", "main", quote_input("binance_spot", std::string(33, 'V') + ":X"), kInvalidSymbol},
      {"symbol_venue_32", "main", quote_input("binance_spot", std::string(32, 'V') + ":X"), ""},
      {"symbol_empty_code", "main", history_input("tdx", "SH:"), kInvalidSymbol},
      {"symbol_empty_venue", "main", history_input("tdx", ":600000"), kInvalidSymbol},
      {"symbol_space", "main", history_input("tdx", "SH: 600000"), kInvalidSymbol},
      // The first failing step answers.
      {"window_before_everything", "Main", history_input("", "sh", 1), kWindowDenied},
      {"window_empty_label", "", quote_input(), kWindowDenied},
      {"count_before_provider", "main", history_input("", "sh", 1), kInvalidRequest},
      {"provider_before_symbol", "main", quote_input("", "sh"), kInvalidRequest},
  };
}

// Each case runs as a test of its own with a new table and random source, which is why exact sizes
// and draw counts can be expected.
class BeginChecks : public QueryTest, public ::testing::WithParamInterface<BeginCase> {};

TEST_P(BeginChecks, AnswerTheFirstFailingStep) {
  const BeginCase& c = GetParam();
  auto id = begin(c.window, *state_, c.input);
  if (c.expected.empty()) {
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_TRUE(state_->contains(*id));
    EXPECT_EQ(state_->size(), 1u);
    return;
  }
  ASSERT_FALSE(id.ok());
  // Where several parts of the input are wrong, this pins down which check answers: the window,
  // then the count, the provider, and last the symbol.
  EXPECT_EQ(id.error(), c.expected);
  // Refused before the table: no id drawn, nothing stored.
  EXPECT_EQ(random_->draws(), 0u);
  EXPECT_EQ(state_->size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, BeginChecks, ::testing::ValuesIn(begin_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Accepted text comes back unchanged. Nothing is trimmed or put in upper case for the caller:
// input that would need it is an error.
TEST(NormalizeQuerySymbol, AcceptsOnlyTextsAlreadyInNormalForm) {
  EXPECT_EQ(normalize_query_symbol("POLYMARKET:WILL-IT_RAIN.1").value(), "POLYMARKET:WILL-IT_RAIN.1");
  // In turn these break the rule by lower case, a trailing space, a missing colon, a second colon,
  // no text at all, and a colon with both sides empty.
  for (std::string_view bad : {"sh:600000", "SH:600000 ", "SH600000", "SH:600000:X", "", ":"}) {
    auto normal = normalize_query_symbol(bad);
    ASSERT_FALSE(normal.ok()) << bad;
    EXPECT_EQ(normal.error(), kInvalidSymbol) << bad;
  }
}

// Ids

TEST(QueryIds, SystemRandomIdsAre32LowerCaseHexDigitsAndDistinct) {
  // Built without the fixture's scripted random source, so these ids come from the state's default
  // one.
  MarketQueryState state;
  const std::regex hex("^[0-9a-f]{32}$");
  std::set<std::string> seen;
  // Eight rounds of four give 32 ids to compare. Four is as many as the table holds, so it has to
  // be emptied after each round or the next begin would be busy.
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 4; ++i) {
      auto id = begin(kMainWindow, state, quote_input());
      ASSERT_TRUE(id.ok()) << id.error();
      EXPECT_TRUE(std::regex_match(*id, hex)) << *id;
      // insert reports false in second when the id is already in the set.
      EXPECT_TRUE(seen.insert(*id).second) << "repeated id " << *id;
    }
    cancel_all(state);
  }
}

TEST_F(QueryTest, IdWritesEveryByteAsTwoDigitsInByteOrder) {
  // Queues the bytes for the next draw. Values such as 0x01 and 0x0a would lose a digit without
  // zero padding, pairs such as 0x0f and 0xf0 would expose swapped halves, and those from 0x80 up
  // would show a sign extension.
  random_->push({0x00, 0x01, 0x0a, 0x10, 0x7f, 0x80, 0xab, 0xff, 0x09, 0x90, 0xf0, 0x0f, 0x5a, 0xa5, 0xc3, 0x3c});
  EXPECT_EQ(begun(), "00010a107f80abff0990f00f5aa5c33c");
}

TEST_F(QueryTest, FailingRandomSourceAnswersRandomUnavailableAndStoresNothing) {
  // Only one draw is made to fail, which is why the begin at the end of the test succeeds.
  random_->fail_next(std::make_error_code(std::errc::function_not_supported));
  auto id = begin(kMainWindow, *state_, quote_input());
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error(), kRandomUnavailable);
  EXPECT_EQ(state_->size(), 0u);
  begun();  // the next draw works again
}

TEST_F(QueryTest, RepeatedIdAnswersRequestConflictAndKeepsTheFirstQuery) {
  // Queued twice, so both begins draw the same id. The second is refused: begin neither draws
  // again nor overwrites the entry.
  const IdBytes same{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  random_->push(same);
  random_->push(same);
  const std::string first = begun(quote_input());
  // The second input is a history query for another provider. If it had replaced the first, the
  // execute below would call tdx and not the quote of binance_spot.
  auto second = begin(kMainWindow, *state_, history_input());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kRequestConflict);
  EXPECT_EQ(state_->size(), 1u);
  // The stored query is still the first one: a quote.
  auto answer = execute(first);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(fake("binance_spot").calls(Operation::quote), 1u);
  EXPECT_EQ(fake("tdx").calls(Operation::history), 0u);
}

// Slots, purge and deadline

TEST_F(QueryTest, FifthQueryIsBusyUntilASlotFrees) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(begun());
  auto fifth = begin(kMainWindow, *state_, quote_input());
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error(), kBusy);
  EXPECT_EQ(state_->size(), 4u);

  // Any slot may free up, not just the oldest or the newest one.
  ASSERT_TRUE(cancel(kMainWindow, *state_, ids[2]).ok());
  EXPECT_EQ(state_->size(), 3u);  // a waiting query's slot frees at once
  begun();
}

TEST_F(QueryTest, FifthBeginPurgesAnExpiredWaitingQuery) {
  const std::string oldest = begun();
  // The oldest query begins at 0 s with a deadline of 120 s. The next three begin at 60 s and last
  // until 180 s. At 120 s the table is full, but the fifth begin drops the oldest and takes its
  // slot.
  clock_->advance(60s);
  std::vector<std::string> live;
  for (int i = 0; i < 3; ++i) live.push_back(begun());
  clock_->advance(60s);  // the oldest is now exactly at its deadline: expired
  const std::string fifth = begun();
  EXPECT_FALSE(state_->contains(oldest));
  for (const auto& id : live) EXPECT_TRUE(state_->contains(id));
  EXPECT_TRUE(state_->contains(fifth));
}

TEST_F(QueryTest, PurgeSparesRunningQueriesEvenPastTheirDeadline) {
  // Holding the ticket marks the query as running without a provider call, and it stays so until
  // the ticket is destroyed.
  auto ticket = take(*state_, begun());
  ASSERT_TRUE(ticket.ok());
  // The taken query is now one second past its deadline. The purge leaves it alone, so with three
  // new queries the table is full and the next begin is refused.
  clock_->advance(121s);
  for (int i = 0; i < 3; ++i) begun();
  auto fifth = begin(kMainWindow, *state_, quote_input());
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error(), kBusy);

  { auto done = std::move(ticket).value(); }  // the run ends: its entry goes
  begun();
}

TEST_F(QueryTest, PurgeHappensEvenWhenBeginThenFails) {
  const IdBytes expired_id{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const IdBytes live_id{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  random_->push(expired_id);
  random_->push(live_id);
  // The third begin draws the id of the live query again and therefore fails after its purge has
  // been done.
  random_->push(live_id);
  const std::string expired = begun();
  clock_->advance(100s);
  const std::string live = begun();
  // The clock stands at 130 s. The first query ended at 120 s and goes, while the second, begun at
  // 100 s, has until 220 s. Only two of four slots are taken, so the purge does not wait for a
  // full table.
  clock_->advance(30s);
  auto clash = begin(kMainWindow, *state_, quote_input());
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error(), kRequestConflict);
  EXPECT_FALSE(state_->contains(expired));
  EXPECT_TRUE(state_->contains(live));
}

TEST_F(QueryTest, DeadlineIs120SecondsFromBegin) {
  const std::string early = begun();
  // One nanosecond before the deadline the query can still be taken, and its check passes. At
  // exactly 120 s the same check answers timeout, so the deadline itself is already too late.
  clock_->advance(120s - 1ns);
  auto ticket = take(*state_, early);
  ASSERT_TRUE(ticket.ok()) << ticket.error();
  // The context reads the clock on each check, so it notices a deadline that passes after the
  // query was taken.
  EXPECT_TRUE(ticket->context()->check().ok());
  clock_->advance(1ns);
  auto expired = ticket->context()->check();
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error(), kTimeout);
}

TEST_F(QueryTest, ExecuteAfterTheDeadlineAnswersTimeoutWithoutCallingTheProvider) {
  const std::string id = begun();
  clock_->advance(121s);
  // The expiry is found while the query is being taken. It never starts to run, and so the entry
  // is not removed as it would be at the end of a run.
  EXPECT_EQ(error_of(execute(id)), kTimeout);
  EXPECT_EQ(fake("binance_spot").total_calls(), 0u);
  // The entry stays until a later begin purges it.
  EXPECT_TRUE(state_->contains(id));
  EXPECT_EQ(error_of(execute(id)), kTimeout);
  begun();
  EXPECT_FALSE(state_->contains(id));
}

TEST_F(QueryTest, RunFinishingAfterTheDeadlineAnswersTimeoutThoughTheProviderSucceeded) {
  // The clock moves inside the provider call, after the query was taken in time. Only the check
  // that follows the provider can notice it.
  fake("binance_spot").before_call([this](Operation) { clock_->advance(130s); });
  const std::string id = begun();
  EXPECT_EQ(error_of(execute(id)), kTimeout);
  EXPECT_EQ(fake("binance_spot").calls(Operation::quote), 1u);
  // Here the query did run, so its entry goes with the run even though the answer is a timeout.
  EXPECT_EQ(state_->size(), 0u);
}

TEST_F(QueryTest, CancellationWinsOverExpiry) {
  auto ticket = take(*state_, begun());
  ASSERT_TRUE(ticket.ok());
  // Both conditions now hold, the passed deadline and the cancellation, and the check must name
  // the cancellation.
  clock_->advance(500s);
  cancel_all(*state_);
  auto check = ticket->context()->check();
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error(), kCancelled);
}

// Take, run and execute

TEST_F(QueryTest, ExecuteRunsAQueryOnceThenTheIdIsClosed) {
  EXPECT_EQ(error_of(execute("0123456789abcdef0123456789abcdef")), kRequestClosed);
  const std::string id = begun();
  ASSERT_TRUE(execute(id).ok());
  EXPECT_EQ(state_->size(), 0u);
  EXPECT_EQ(error_of(execute(id)), kRequestClosed);
  EXPECT_EQ(fake("binance_spot").calls(Operation::quote), 1u);
}

TEST_F(QueryTest, SecondTakeWhileTheFirstHoldsTheQueryIsAConflict) {
  const std::string id = begun();
  // The ticket lives to the end of the test, so the query counts as running for the second take
  // and for execute alike.
  auto first = take(*state_, id);
  ASSERT_TRUE(first.ok());
  auto second = take(*state_, id);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kRequestConflict);
  EXPECT_EQ(error_of(execute(id)), kRequestConflict);
  EXPECT_TRUE(state_->contains(id));
}

TEST_F(QueryTest, ExecuteFromAnotherWindowIsDeniedAndLeavesTheQueryWaiting) {
  const std::string id = begun();
  // The window is checked before the query is taken. In the other order, a call from the wrong
  // window would use up the query and the last line would fail.
  EXPECT_EQ(error_of(execute(id, "other")), kWindowDenied);
  EXPECT_EQ(error_of(execute(id, "MAIN")), kWindowDenied);
  EXPECT_TRUE(state_->contains(id));
  EXPECT_TRUE(execute(id).ok());
}

TEST_F(QueryTest, QuoteResultIsTheReplyInTheValueForm) {
  const std::string id = begun(quote_input("okx_spot", "OKX:BTC-USDT"));
  auto answer = execute(id);
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto request = fake("okx_spot").last_quote_request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->provider_id, "okx_spot");
  EXPECT_EQ(request->symbol, "OKX:BTC-USDT");
  EXPECT_EQ(request->kind, SymbolKind::crypto);

  const contracts::QuoteResponse expected = fake_providers::good_quote(fake("okx_spot").descriptor(), *request);
  // Equal to the whole reply of the provider, so nothing is added or left out on the way through
  // the router.
  EXPECT_EQ(*answer, expected.to_value());
  const std::string text = json::write(*answer, json::KeyOrder::sorted);
  // The two text checks fix the order of the outer keys: providerId, quote, source, symbol. The
  // search for the tail starts at the brace that closes the quote object.
  EXPECT_EQ(text.find("{\"providerId\":\"okx_spot\",\"quote\":{"), 0u) << text;
  EXPECT_NE(text.find("},\"source\":\"corvane-okx-spot\",\"symbol\":\"OKX:BTC-USDT\"}"), std::string::npos) << text;
}

TEST_F(QueryTest, HistoryQueryPassesItsFieldsAndNeverAsksForAQuote) {
  // Resolution, adjustment and count are all given explicitly, and each is looked up again in the
  // request that the provider received.
  const std::string id = begun(history_input("tdx", "SZ:000001", 250, Resolution::m15, Adjustment::qfq));
  auto answer = execute(id);
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto request = fake("tdx").last_history_request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->provider_id, "tdx");
  EXPECT_EQ(request->symbol, "SZ:000001");
  EXPECT_EQ(request->count, 250u);
  EXPECT_EQ(request->resolution, Resolution::m15);
  EXPECT_EQ(request->adjustment, Adjustment::qfq);
  EXPECT_EQ(request->kind, SymbolKind::stock);
  // The query input has no such option. The flag is set while the provider request is built, and
  // it must stay off.
  EXPECT_FALSE(request->include_quote);

  EXPECT_EQ(*answer, fake_providers::good_history(fake("tdx").descriptor(), *request).to_value());
  ASSERT_TRUE(answer->is_object());
  std::vector<std::string> keys;
  // Collected as the value holds them, without sorting, so the comparison also shows that the
  // reply's keys are already in ascending order and that there is no quote among them.
  for (const auto& [key, value] : answer->as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"bars", "diagnostics", "seriesKind", "symbol"}));
}

TEST_F(QueryTest, ProbabilityHistoryCarriesItsPoints) {
  const std::string id = begun(
      history_input("polymarket", "POLYMARKET:RAIN-YES", 5, Resolution::m60, Adjustment::none, SymbolKind::prediction));
  auto answer = execute(id);
  ASSERT_TRUE(answer.ok()) << answer.error();
  const json::Value* points = answer->find("points");
  // The next line reads through the pointer, so the test has to stop if the key is missing.
  ASSERT_NE(points, nullptr);
  EXPECT_EQ(points->as_array().size(), 5u);
  EXPECT_EQ(*answer->find("seriesKind"), json::Value("probability"));
}

// Has no window field because all of these queries are begun and executed from the main window.
// The expected text is the router's own code.
struct RoutedFailure {
  std::string_view name;
  QueryInput input;
  std::string_view expected;
};
void PrintTo(const RoutedFailure& c, std::ostream* out) { *out << c.name; }

class RoutedFailures : public QueryTest, public ::testing::WithParamInterface<RoutedFailure> {};

// Each passes begin; the router's AppError reaches the caller as its code alone.
TEST_P(RoutedFailures, AnswerTheRoutersCode) {
  const RoutedFailure& c = GetParam();
  // Done for each case, although only the one that names okx_swap depends on it. The others use
  // different providers.
  ASSERT_TRUE(market_router::set_enabled(router_, "okx_swap", false).ok());
  const std::string id = begun(c.input);
  EXPECT_EQ(error_of(execute(id)), c.expected);
  // A run that fails gives up its entry just as a successful one does, so the caller has to begin
  // a new query to try again.
  EXPECT_EQ(state_->size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoutedFailures,
    ::testing::Values(RoutedFailure{"unknown_provider", quote_input("nope", "BINANCE:BTCUSDT"), "provider_not_found"},
                      RoutedFailure{"disabled_provider", quote_input("okx_swap", "OKX_SWAP:BTC-USDT-SWAP"),
                                    "market_data_source_disabled"},
                      RoutedFailure{"unsupported_adjustment",
                                    history_input("binance_spot", "BINANCE:BTCUSDT", 10, Resolution::d1,
                                                  Adjustment::qfq, SymbolKind::crypto),
                                    "unsupported_adjustment"},
                      RoutedFailure{"quote_without_capability",
                                    quote_input("polymarket", "POLYMARKET:RAIN-YES", SymbolKind::prediction),
                                    "unsupported_capability"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueryTest, UndeclaredResolutionAnswersUnsupportedResolution) {
  fake_providers::FakeFacets facets;
  auto descriptor = fake_providers::make_descriptor("slow_bars", "Slow bars", {"SLOW"}, {SymbolKind::crypto}, facets);
  // Only daily and weekly bars are declared, so the one-minute request below has to be refused
  // from the descriptor alone.
  descriptor.capabilities.resolutions = {Resolution::d1, Resolution::w1};
  auto provider = std::make_shared<FakeProvider>(descriptor, facets);
  auto router = market_router::registry_of({provider});
  ASSERT_TRUE(router.ok()) << router.error().debug_text();
  // Replaces the fixture's router, which does not know this provider. It must happen before
  // execute, since the router is consulted there and not at begin.
  router_ = std::move(router).value();

  const std::string id =
      begun(history_input("slow_bars", "SLOW:ABC", 10, Resolution::m1, Adjustment::none, SymbolKind::crypto));
  EXPECT_EQ(error_of(execute(id)), "unsupported_resolution");
  // The refusal comes before the provider is asked for anything.
  EXPECT_EQ(provider->total_calls(), 0u);
}

TEST_F(QueryTest, ProviderErrorsAndRefusedAnswersReduceToTheirCode) {
  fake("binance_spot")
      .on_quote([](const market_adapter::QuoteRequest&) -> Result<contracts::QuoteResponse, contracts::AppError> {
        // The message is there to show that it is dropped: the caller gets only the code.
        return make_err(contracts::AppError::with_message("binance_http_error", "HTTP 500 from the venue"));
      });
  EXPECT_EQ(error_of(execute(begun())), "binance_http_error");

  // An answer for another symbol is refused by the router as a whole.
  const contracts::ProviderDescriptor* descriptor = &fake("binance_spot").descriptor();
  fake("binance_spot")
      .on_quote(
          [descriptor](const market_adapter::QuoteRequest& r) -> Result<contracts::QuoteResponse, contracts::AppError> {
            auto reply = fake_providers::good_quote(*descriptor, r);
            // Everything else in the reply fits the request, so the changed symbol is the only
            // reason to refuse it.
            reply.symbol = "BINANCE:ETHUSDT";
            return reply;
          });
  auto refused = execute(begun());
  ASSERT_FALSE(refused.ok());
  // The exact code is left to the router. This test asks only that there is one and that it is a
  // single word.
  EXPECT_FALSE(refused.error().empty());
  EXPECT_EQ(refused.error().find(' '), std::string::npos) << "a code, not a message: " << refused.error();
}

TEST_F(QueryTest, ProviderThatThrowsAnswersQueryFailedAndFreesTheSlot) {
  fake("binance_spot").before_call([](Operation) -> void { throw std::runtime_error("socket closed"); });
  const std::string id = begun();
  // Execute turns the exception into an answer. run on its own lets it through, as a later test
  // shows.
  EXPECT_EQ(error_of(execute(id)), kQueryFailed);
  EXPECT_EQ(state_->size(), 0u);
  EXPECT_EQ(error_of(execute(id)), kRequestClosed);
}

TEST_F(QueryTest, RunAnswersCancelledWhenTheQueryEndsDuringTheProviderCall) {
  const std::string id = begun();
  // Cancels from inside the provider call on the same thread. This can only finish if the table's
  // lock is not held while a provider works, otherwise the call would block on itself.
  fake("binance_spot").before_call([&](Operation) { ASSERT_TRUE(cancel(kMainWindow, *state_, id).ok()); });
  auto ticket = take(*state_, id);
  ASSERT_TRUE(ticket.ok());
  // The ticket is moved in, so the run owns the right to the query and its entry is removed when
  // the run is over.
  auto result = run(std::move(ticket).value(), router_);
  EXPECT_EQ(error_of(result), kCancelled);
  EXPECT_EQ(fake("binance_spot").calls(Operation::quote), 1u);
}

// The run has ended well, but a cancel_all comes before execute answers.
TEST_F(QueryTest, ExecuteChecksTheQueryOnceMoreAfterTheRun) {
  runtime::TaskRuntime::Options options = runtime::TaskRuntime::default_options();
  // With a single worker, one blocked task is enough to hold back every answer that has to pass
  // through it.
  options.worker_threads = 1;
  runtime::TaskRuntime one_worker(options);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  one_worker.spawn([&holding, released] {
    holding.set_value();
    // The wait has a limit, so the worker comes free again even if the test stops before it
    // releases it.
    released.wait_for(kAnswerWait);
  });
  // The worker must be occupied before execute is called, or the answer could slip through ahead
  // of the cancel_all.
  holding.get_future().wait();

  const std::string id = begun();
  std::promise<Outcome> answer;
  market_query_execute(one_worker, kMainWindow, *state_, router_, id,
                       [&answer](Outcome outcome) { answer.set_value(std::move(outcome)); });
  // The run drops the entry as it ends; its answer waits for the worker.
  const auto give_up = std::chrono::steady_clock::now() + kAnswerWait;
  while (state_->contains(id) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  // The run is over at this point, yet its successful result has not been delivered. This is the
  // gap that the test needs.
  ASSERT_FALSE(state_->contains(id));
  // The table no longer holds the query, so removing entries would have no effect on it. The
  // cancellation reaches it through the generation, which is compared once more before the answer
  // is given.
  cancel_all(*state_);
  release.set_value();
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(kAnswerWait), std::future_status::ready);
  EXPECT_EQ(error_of(future.get()), kCancelled);
  // The provider did its work once, and the good result was still discarded.
  EXPECT_EQ(fake("binance_spot").calls(Operation::quote), 1u);
}

// The current-query context

TEST_F(QueryTest, OutsideARunTheCurrentQueryCheckSucceeds) {
  EXPECT_FALSE(has_current_query());
  // A cancellation concerns queries, and this thread is running none, so the check below still
  // succeeds.
  cancel_all(*state_);
  EXPECT_TRUE(check_current_query().ok());
}

TEST_F(QueryTest, ProviderSeesItsQueryAndOnlyOnTheRunningThread) {
  // Declared ahead of the hook, which captures it by reference, and filled in by begin before
  // execute can start the provider.
  std::string id;
  std::vector<std::string> seen;
  bool own_thread_ok = false;
  bool inside = false;
  fake("binance_spot").before_call([&](Operation) {
    inside = has_current_query();
    auto before = check_current_query();
    seen.push_back(before ? "ok" : std::string(before.error()));
    // Cancels the query in the middle of its own run, so the checks before and after show the
    // change within one provider call.
    ASSERT_TRUE(cancel(kMainWindow, *state_, id).ok());
    auto after = check_current_query();
    seen.push_back(after ? "ok" : std::string(after.error()));
    // A thread the provider starts itself has no current query.
    std::thread helper([&] { own_thread_ok = !has_current_query() && check_current_query().ok(); });
    // The join comes before own_thread_ok is read and before the captured variables can go away.
    helper.join();
  });
  id = begun();
  EXPECT_EQ(error_of(execute(id)), kCancelled);
  EXPECT_EQ(seen, (std::vector<std::string>{"ok", "cancelled"}));
  EXPECT_TRUE(inside);
  EXPECT_TRUE(own_thread_ok);
  EXPECT_EQ(state_->size(), 0u);
}

TEST_F(QueryTest, RunRestoresTheThreadsContextEvenWhenTheProviderThrows) {
  bool saw_query = false;
  fake("binance_spot").before_call([&](Operation) {
    cancel_all(*state_);
    // The failing check proves that a current query was set on this thread, because without one it
    // would have succeeded.
    saw_query = !check_current_query().ok();
    throw std::runtime_error("provider fault");
  });
  auto ticket = take(*state_, begun());
  ASSERT_TRUE(ticket.ok());
  // run is called directly, so the provider works on the test's own thread and the exception
  // arrives here. The checks below therefore look at the very thread whose context had to be
  // restored.
  EXPECT_THROW(run(std::move(ticket).value(), router_), std::runtime_error);
  EXPECT_TRUE(saw_query);
  EXPECT_FALSE(has_current_query());  // this thread runs no query any more
  EXPECT_TRUE(check_current_query().ok());
  EXPECT_EQ(state_->size(), 0u);  // and the ticket dropped the entry
}

// Cancel and cancel_all

TEST_F(QueryTest, CancelUnknownIdIsNoErrorAndOtherWindowsAreDenied) {
  const std::string id = begun();
  // A caller need not know whether its query has already ended: cancelling one that is not in the
  // table succeeds.
  EXPECT_TRUE(cancel(kMainWindow, *state_, "ffffffffffffffffffffffffffffffff").ok());
  auto denied = cancel("other", *state_, id);
  ASSERT_FALSE(denied.ok());
  // The refusal comes before the table is touched, so the query is still there for the main window
  // to cancel.
  EXPECT_EQ(denied.error(), kWindowDenied);
  EXPECT_TRUE(state_->contains(id));
  ASSERT_TRUE(cancel(kMainWindow, *state_, id).ok());
  EXPECT_FALSE(state_->contains(id));
  EXPECT_EQ(error_of(execute(id)), kRequestClosed);
}

TEST_F(QueryTest, CancelAllDropsWaitingQueriesAndSparesLaterOnes) {
  const std::string a = begun();
  const std::string b = begun(history_input());
  // The generation starts at 0 and cancel_all adds one. A query is cancelled once the counter has
  // moved on from the value it was begun under, so later queries are unaffected.
  EXPECT_EQ(state_->cancel_generation(), 0u);
  cancel_all(*state_);
  EXPECT_EQ(state_->cancel_generation(), 1u);
  EXPECT_EQ(state_->size(), 0u);
  EXPECT_EQ(error_of(execute(a)), kRequestClosed);
  EXPECT_EQ(error_of(execute(b)), kRequestClosed);
  // Queries begun afterwards belong to the new generation.
  EXPECT_TRUE(execute(begun()).ok());
}

TEST_F(QueryTest, RunningQueryHoldsItsIdUntilItsTicketGoes) {
  const IdBytes same{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  // The first draw is for the query itself and the second for the begin that must clash with it.
  random_->push(same);
  random_->push(same);
  const std::string id = begun();
  auto ticket = take(*state_, id);
  ASSERT_TRUE(ticket.ok());
  // The running entry is cancelled but stays; a new query cannot take its id.
  ASSERT_TRUE(cancel(kMainWindow, *state_, id).ok());
  EXPECT_TRUE(state_->contains(id));
  // If a cancelled but running entry gave up its id, a new query could be stored under it, and the
  // old ticket would later remove the wrong one.
  auto clash = begin(kMainWindow, *state_, quote_input());
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error(), kRequestConflict);
  // Only the last holder may remove the entry. The three tickets that were moved from are still in
  // scope at the final check, and the entry goes when gone is destroyed.
  QueryTicket moved = std::move(ticket).value();
  QueryTicket target = std::move(moved);  // moving hands the right on, once
  EXPECT_TRUE(state_->contains(id));
  { QueryTicket gone = std::move(target); }
  EXPECT_FALSE(state_->contains(id));
}

// The broken table

TEST_F(QueryTest, TableBrokenByAFaultUnderItsLockStaysBroken) {
  auto running = take(*state_, begun());
  ASSERT_TRUE(running.ok());
  // The purge reads the clock for waiting queries only. Without this one, the next begin would not
  // run into the broken clock.
  const std::string waiting = begun();
  EXPECT_FALSE(state_->broken());

  clock_->break_down();  // begin's purge reads the clock for the waiting query
  // The exception leaves begin while the table is locked. It reaches the caller this once, and
  // from then on the table counts as broken and calls get an answer, not an exception.
  EXPECT_THROW((void)begin(kMainWindow, *state_, quote_input()), std::runtime_error);
  EXPECT_TRUE(state_->broken());
  EXPECT_EQ(state_->size(), 2u);

  auto again = begin(kMainWindow, *state_, quote_input());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kQueryUnavailable);
  // Execute reports the broken table too, so a query that was already waiting can no longer be
  // run.
  EXPECT_EQ(error_of(execute(waiting)), kQueryUnavailable);
  // Cancel still reports success here, so its answer does not prove that an entry was removed.
  EXPECT_TRUE(cancel(kMainWindow, *state_, waiting).ok());
  EXPECT_EQ(state_->size(), 2u);  // cancel changed nothing

  // cancel_all still reaches every query through the generation.
  cancel_all(*state_);
  // The counter advances although no entry can be removed any more, which is what lets a running
  // query still find out that it was cancelled.
  EXPECT_EQ(state_->cancel_generation(), 1u);
  EXPECT_EQ(state_->size(), 2u);
  auto check = running->context()->check();
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error(), kCancelled);
  { auto done = std::move(running).value(); }
  EXPECT_EQ(state_->size(), 2u);  // a ticket leaves a broken table alone
}

}  // namespace
}  // namespace corvane_zozi_lib::market_query::testing
