/*
 * Drives the request commands against a fake provider over local HTTP. The fixture starts the
 * provider, builds an ApiState around an in-memory credential store and configures a profile;
 * tests then script a reply, start a request by id and pull its events one by one. Callbacks are
 * turned into blocking calls or futures, so a test reads in sequence while the work runs on the
 * TaskRuntime. Two counters on the shared state show how far a request has ended: registered() for
 * ids in use and free_permits() for tasks still running. The reply has to be scripted before the
 * start that uses it.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ai_api/profile_commands.h"
#include "ai_api/request_commands.h"
#include "fakes/fake_ai_provider.h"
#include "json/reader.h"

namespace corvane_zozi_lib::ai_api {
namespace {

using fakes::AiReply;
using Clock = std::chrono::steady_clock;

const std::string kId1 = "11111111-2222-3333-4444-555555555555";
const std::string kId2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kId3 = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

class Requests : public ::testing::Test {
 protected:
  // Called again by tests that change `deadline` first.
  void SetUp() override {
    // A repeated SetUp builds a new state over an empty store. A revision kept from the earlier
    // one would be sent by configure() as the expected revision of a profile that is not there.
    revision.clear();
    auto started = fakes::FakeAiProvider::start();
    ASSERT_TRUE(started) << started.error();
    provider = std::move(started).value();
    ApiServices services(std::make_shared<platform::MemoryCredentialStore>(), "com.example.test");
    // These limits must be set before services is moved into the state. The short hand-off lets a
    // task whose final event nobody reads end soon after its deadline.
    services.request_deadline = deadline;
    services.final_handoff = std::chrono::milliseconds(300);
    state = std::make_shared<ApiState>(std::move(services));
    configure(true);
  }

  // Saves a profile and waits for its revision. The first call expects no existing profile, later
  // calls name the last revision. The payload is rebuilt here so that its model and stream flag
  // agree with the profile.
  void configure(bool stream) {
    contracts::Settings s;
    s.endpoint = provider->base_url() + "/v1/chat/completions";
    s.model = "m";
    s.stream = stream;
    s.chat_token_field = "max_tokens";
    s.max_tokens = 512;
    s.timeout_seconds = 60;
    s.allow_local_http = true;
    std::promise<std::string> answer;
    std::optional<std::string> expected = revision.empty() ? std::nullopt : std::optional(revision);
    // The callback refers to the local promise, so this function must wait on the future before it
    // returns. A failure arrives as an empty revision, which the assertion below catches.
    configure_profile(rt, state, {s, "sk-k", false, expected}, [&](auto r) { answer.set_value(r ? r->revision : ""); });
    revision = answer.get_future().get();
    ASSERT_FALSE(revision.empty());
    payload = *json::read(R"({"model":"m","stream":)" + std::string(stream ? "true" : "false") + "}");
  }

  // Blocks until the start is accepted or refused and gives "ok" or the error code. Body and
  // revision default to the configured ones, so a test passes just the part it wants refused.
  std::string start(const std::string& id, std::optional<json::Value> body = std::nullopt,
                    std::optional<std::string> rev = std::nullopt) {
    std::promise<std::string> answer;
    start_request(rt, state, id, rev.value_or(revision), body.value_or(payload),
                  [&](Result<Unit, std::string_view> r) { answer.set_value(r ? "ok" : std::string(r.error())); });
    return answer.get_future().get();
  }

  // The next answer as text: the event's JSON or the failure code.
  std::future<std::string> next_async(const std::string& id) {
    // Shared ownership keeps the promise alive after this function returns, because the callback
    // may run much later, when an event arrives.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    next_event(rt, state, id, [answer](Result<contracts::ApiEvent, std::string_view> r) {
      answer->set_value(r ? contracts::encode_api_event(*r) : std::string(r.error()));
    });
    return future;
  }
  std::string next(const std::string& id) { return next_async(id).get(); }

  // Polls a condition that another thread makes true, with a generous limit.
  template <typename F>
  bool eventually(F condition) {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (!condition()) {
      if (Clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // SetUp copies this into the services, so a new value has no effect until SetUp runs again.
  std::chrono::milliseconds deadline{60'000};
  // Members are destroyed in reverse order, so the runtime goes after the state and the provider
  // declared below it.
  runtime::TaskRuntime rt;
  std::unique_ptr<fakes::FakeAiProvider> provider;
  std::shared_ptr<ApiState> state;
  std::string revision;
  json::Value payload;
};

TEST(RequestIds, AlphabetAndLengthOnly) {
  // Hyphens may stand anywhere: 36 of them pass, as do 36 hex digits in either case.
  EXPECT_TRUE(valid_request_id(std::string(36, '-')));
  EXPECT_TRUE(valid_request_id(std::string(36, 'F')));
  EXPECT_TRUE(valid_request_id(kId1));
  EXPECT_FALSE(valid_request_id(std::string(35, 'a')));
  EXPECT_FALSE(valid_request_id(std::string(37, 'a')));
  EXPECT_FALSE(valid_request_id(std::string(35, 'a') + "g"));
  EXPECT_FALSE(valid_request_id(std::string(35, 'a') + " "));
}

TEST_F(Requests, StreamedEventsThenDoneThenClosed) {
  provider->set_reply({200, "text/event-stream", {}, {}, {"data: one\n\n", "data: two\n\n"}});
  ASSERT_EQ(start(kId1), "ok");
  EXPECT_EQ(next(kId1), R"({"kind":"event","data":"one"})");
  EXPECT_EQ(next(kId1), R"({"kind":"event","data":"two"})");
  EXPECT_EQ(next(kId1), R"({"kind":"done"})");
  EXPECT_EQ(next(kId1), "request_closed");
  // The id is free again once its final event has been read.
  ASSERT_EQ(start(kId1), "ok");
  EXPECT_EQ(next(kId1), R"({"kind":"event","data":"one"})");
  // This second run still has an unread event, so it is cancelled instead of being left to its
  // deadline.
  state->cancel(kId1);
}

TEST_F(Requests, JsonReplyYieldsExactlyTwoAnswersAndErrorsArriveAsEvents) {
  configure(false);
  provider->set_reply({200, "application/json", {}, {}, {R"({"id":"x"})"}});
  ASSERT_EQ(start(kId1), "ok");
  EXPECT_EQ(next(kId1), R"({"kind":"json","data":"{\"id\":\"x\"}"})");
  EXPECT_EQ(next(kId1), R"({"kind":"done"})");
  EXPECT_EQ(next(kId1), "request_closed");

  provider->set_reply({401, "application/json", {}, {}, {"{}"}});
  // Start answers "ok" although the provider replies 401: acceptance says nothing about the reply,
  // and the failure comes through the event queue as the last answer.
  ASSERT_EQ(start(kId2), "ok");
  EXPECT_EQ(next(kId2), R"({"kind":"error","code":"authentication_failed"})");
  EXPECT_EQ(next(kId2), "request_closed");
}

TEST_F(Requests, StartRefusalsLeaveNothingBehind) {
  EXPECT_EQ(start("short"), "invalid_request");
  EXPECT_EQ(start(kId1, std::nullopt, "0000"), "configuration_stale");
  EXPECT_EQ(start(kId1, *json::read(R"({"model":"m","stream":true,"temperature":1})")), "invalid_request");
  // The run of x alone is 64 * 1024 * 1024 = 67,108,864 bytes, so the surrounding JSON takes the
  // body past 64 MiB.
  std::string huge = R"({"model":"m","stream":true,"messages":")" + std::string(67'108'864, 'x') + "\"}";
  EXPECT_EQ(start(kId1, *json::read(huge)), "request_too_large");
  // There are two permits in all, so a refusal that kept one would make the starts below fail with
  // api_busy.
  EXPECT_EQ(state->registered(), 0u);
  EXPECT_EQ(state->free_permits(), 2u);

  // The stalled reply keeps both requests open, which holds the two permits while the conflict and
  // busy answers are checked.
  provider->set_reply({200, "text/event-stream", {}, {}, {"data: a\n\n"}, AiReply::End::stall});
  ASSERT_EQ(start(kId1), "ok");
  EXPECT_EQ(start(kId1), "request_conflict");
  ASSERT_EQ(start(kId2), "ok");
  EXPECT_EQ(start(kId3), "api_busy");
  EXPECT_EQ(start(kId1), "api_busy") << "a full registry wins over a duplicate id";

  // A cancelled request may still hold its permit for a moment.
  state->cancel(kId1);
  state->cancel(kId2);
  EXPECT_TRUE(eventually([&] { return state->free_permits() == 2; }));
  EXPECT_EQ(start(kId3), "ok");
  state->cancel(kId3);

  // After a page reset the old revision is stale even if the profile stayed.
  auto hold = state->profile_lock.try_lock();
  ASSERT_TRUE(hold);
  state->reset_page();
  hold.reset();
  EXPECT_EQ(start(kId1), "configuration_stale");
}

TEST_F(Requests, CancelWhileReadingAndASecondReader) {
  // A comment line produces no event, so the reader stays blocked until the cancel.
  provider->set_reply({200, "text/event-stream", {}, {}, {": wait\n"}, AiReply::End::stall});
  ASSERT_EQ(start(kId1), "ok");
  auto waiting = next_async(kId1);
  // Without this wait the second read could get in first and become the one that blocks.
  EXPECT_TRUE(eventually([&] { return state->find(kId1)->reading.load(); }));
  EXPECT_EQ(next(kId1), "api_busy");
  state->cancel(kId1);
  EXPECT_EQ(waiting.get(), "request_closed");
  EXPECT_EQ(next(kId1), "request_closed");
  EXPECT_TRUE(eventually([&] { return state->free_permits() == 2; })) << "the task ends on cancel";
  EXPECT_TRUE(eventually([&] { return provider->closed_connections() == 1; })) << "and closes its connection";
}

TEST_F(Requests, UnreadRequestRunsIntoTheDeadlineAndDropsItsFinalEvent) {
  deadline = std::chrono::milliseconds(3000);  // room for all ten events to arrive on a busy machine
  SetUp();
  AiReply reply{200, "text/event-stream", {}, {}, {}};
  for (int i = 0; i < 10; ++i) reply.pieces.push_back("data: " + std::to_string(i) + "\n\n");
  reply.end = AiReply::End::stall;
  provider->set_reply(reply);
  ASSERT_EQ(start(kId1), "ok");
  EXPECT_TRUE(eventually([&] { return state->free_permits() == 2; })) << "deadline plus hand-off end the task";
  EXPECT_EQ(state->registered(), 1u) << "the place stays until the request is read or cancelled";
  // Ten events were sent and none read before the task ended. Events 0 to 3 can still be read, and
  // the fifth read finds the request closed.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(next(kId1), R"({"kind":"event","data":")" + std::to_string(i) + "\"}");
  EXPECT_EQ(next(kId1), "request_closed") << "the final event was dropped";
  EXPECT_EQ(state->registered(), 0u);
}

TEST_F(Requests, DeadlineWithAReaderGivesRequestDeadline) {
  deadline = std::chrono::milliseconds(3000);  // room for the first event to arrive on a busy machine
  SetUp();
  provider->set_reply({200, "text/event-stream", {}, {}, {"data: a\n\n"}, AiReply::End::stall});
  ASSERT_EQ(start(kId1), "ok");
  EXPECT_EQ(next(kId1), R"({"kind":"event","data":"a"})");
  // Here a reader takes the final event, so the deadline shows up as an error code, unlike in the
  // unread case above.
  EXPECT_EQ(next(kId1), R"({"kind":"error","code":"request_deadline"})");
}

}  // namespace
}  // namespace corvane_zozi_lib::ai_api
