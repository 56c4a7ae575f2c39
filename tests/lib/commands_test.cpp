// The commands with bodies (workspace state, ai_api_cancel) through the
// dispatcher, the hand-off of task commands, and answer-once under load.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ai_api/api_state.h"
#include "lib/harness.h"
#include "workspace_state/workspace_state.h"

namespace corvane_zozi_lib::lib::testing {
namespace {

// Sends calls through the harness with arguments written as JSON text. The window defaults to
// "main"; std::nullopt stands for a call that carries no window, which differs from one with an
// unwelcome label.
class DispatchCommands : public ::testing::Test {
 protected:
  Answer call(const char* command, std::string_view args, std::optional<std::string> window = std::string("main")) {
    return harness_.call(command, J(args), std::move(window));
  }

  TempRoot root_;
  Harness harness_;
};

// --- workspace state ---

TEST_F(DispatchCommands, WorkspaceCommandsReplyNullObjectOrBoolean) {
  EXPECT_EQ(call("workspace_state_load", "{}").text, "{}");
  EXPECT_EQ(root_.file_count(), 0u) << "a load on a fresh root writes nothing";

  EXPECT_EQ(call("workspace_state_set", R"({"key":"corvane-zozi.b","value":"2"})").text, "null");
  // Written after b, yet the load below lists a first, so the reply is ordered by key and not by
  // time of writing. The unknown "extra" field is ignored.
  EXPECT_EQ(call("workspace_state_set", R"({"key":"corvane-zozi.a","value":"1","extra":[1]})").text, "null");
  EXPECT_EQ(call("workspace_state_load", "{}").text, R"({"corvane-zozi.a":"1","corvane-zozi.b":"2"})");

  // A merge only fills gaps: a keeps its "1" despite the offered "other", and just c is added.
  Answer merged = call("workspace_state_merge", R"({"entries":{"corvane-zozi.a":"other","corvane-zozi.c":"3"}})");
  EXPECT_TRUE(merged.ok && merged.text == "null") << merged;
  EXPECT_EQ(call("workspace_state_load", "{}").text,
            R"({"corvane-zozi.a":"1","corvane-zozi.b":"2","corvane-zozi.c":"3"})");

  // Sent twice on purpose. The first call finds "1" and stores "4"; the second still expects "1",
  // finds "4" and replies false without changing anything.
  const char* swap = R"({"key":"corvane-zozi.a","expected":"1","value":"4"})";
  EXPECT_EQ(call("workspace_state_compare_exchange", swap).text, "true");
  EXPECT_EQ(call("workspace_state_compare_exchange", swap).text, "false");
  EXPECT_EQ(call("workspace_state_compare_exchange", R"({"key":"corvane-zozi.a","expected":"4"})").text, "true")
      << "value left out removes the key";

  // Removing a key that is already gone replies null as well, so callers may repeat a remove.
  EXPECT_EQ(call("workspace_state_remove", R"({"key":"corvane-zozi.b"})").text, "null");
  EXPECT_EQ(call("workspace_state_remove", R"({"key":"corvane-zozi.b"})").text, "null");
  Answer loaded = call("workspace_state_load", "{}");
  EXPECT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.text, R"({"corvane-zozi.c":"3"})");
}

// Runs the same exchange with "expected" left out and with it set to null. Both must mean "only if
// the key is absent": the first call stores v and replies true, the repeat finds v and replies
// false.
TEST_F(DispatchCommands, CompareExchangeWithExpectedLeftOutBehavesAsNull) {
  for (const char* expected : {"", R"("expected":null,)"}) {
    // expected[0] is the terminating NUL for the empty string, which picks the "omitted" key. Each
    // round needs its own key, or the second would start on one that is already present.
    const std::string key = expected[0] ? "corvane-zozi.explicit" : "corvane-zozi.omitted";
    const std::string args = std::string("{") + expected + R"("key":")" + key + R"(","value":"v"})";
    EXPECT_EQ(call("workspace_state_compare_exchange", args).text, "true") << args << " on an absent key";
    EXPECT_EQ(call("workspace_state_compare_exchange", args).text, "false") << args << " on a present key";
  }
  EXPECT_EQ(call("workspace_state_load", "{}").text, R"({"corvane-zozi.explicit":"v","corvane-zozi.omitted":"v"})");
}

TEST_F(DispatchCommands, WorkspaceFailuresAreBareCodes) {
  // The keys fail for different reasons: a foreign prefix, no text at all, and a name that is
  // refused although it has the right prefix.
  for (const char* args : {R"({"key":"other.key","value":"v"})", R"({"key":"","value":"v"})",
                           R"({"key":"corvane-zozi.desktop-e2e","value":"v"})"}) {
    EXPECT_TRUE(call("workspace_state_set", args).rejected_with_string("workspace_invalid_key")) << args;
  }
  // One bad key refuses the whole merge. The file count below shows that the valid entry next to
  // it was not written either.
  EXPECT_TRUE(call("workspace_state_merge", R"({"entries":{"corvane-zozi.ok":"1","zz":"2"}})")
                  .rejected_with_string("workspace_invalid_key"));
  EXPECT_EQ(root_.file_count(), 0u);
  // The window plays no part in this family.
  EXPECT_TRUE(
      call("workspace_state_remove", R"({"key":"bad"})", std::nullopt).rejected_with_string("workspace_invalid_key"));
}

TEST_F(DispatchCommands, LoadOfAnInvalidStoreIsRefusedEveryTime) {
  // The store's directory has to be made by hand here, since no command has written anything yet.
  fs::create_directories(root_.root());
  {
    // The inner scope closes the stream, which flushes the text to disk before the first load
    // reads it.
    std::ofstream out(root_.root() / std::string(workspace_state::kFileA));
    out << "not a state document";
  }
  EXPECT_TRUE(call("workspace_state_load", "{}").rejected_with_string("workspace_storage_invalid"));
  // The set gets the same refusal, so the failed load has not left an empty store behind that
  // would accept writes over the damaged one.
  EXPECT_TRUE(call("workspace_state_set", R"({"key":"corvane-zozi.a","value":"1"})")
                  .rejected_with_string("workspace_storage_invalid"));
}

TEST_F(DispatchCommands, ValueOneByteOverThirtyTwoMebibytesIsRefusedBeforeAnyFileAccess) {
  // 32 × 1024 × 1024 is 33,554,432, and the extra byte takes the value just past the limit. It is
  // built as a json::Value directly instead of going through the JSON text helper.
  Answer answer = harness_.call("workspace_state_set",
                                json::Value(json::Object{{"key", json::Value("corvane-zozi.big")},
                                                         {"value", json::Value(std::string(33'554'432 + 1, 'x'))}}));
  // The failure message is cut to 80 characters so that an unexpected reply holding the huge value
  // cannot flood the log.
  EXPECT_TRUE(answer.rejected_with_string("workspace_storage_too_large")) << answer.text.substr(0, 80);
  EXPECT_FALSE(fs::exists(root_.root())) << "a refused input must not even load the store";
  EXPECT_EQ(call("workspace_state_load", "{}").text, "{}");
}

// --- ai_api_cancel ---

class DispatchCancelCommand : public DispatchCommands {
 protected:
  // Fetches the state by type from the app, the same object the cancel command works on, so tests
  // can register requests directly without starting one.
  std::shared_ptr<ai_api::ApiState> api() { return harness_.app.states().get<ai_api::ApiState>(); }
};

TEST_F(DispatchCancelCommand, UnknownIdRepliesNullAndChangesNothing) {
  // The signal is kept separately from its registry entry, so it can still be read after a cancel
  // has removed that entry.
  auto other = api()->register_request("running")->entry->cancel;
  Answer answer = call("ai_api_cancel", R"({"requestId":"not-running"})");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, "null");
  EXPECT_FALSE(other->raised());
  EXPECT_EQ(api()->registered(), 1u);
}

TEST_F(DispatchCancelCommand, RunningIdIsRemovedAndItsSignalRaised) {
  auto signal = api()->register_request("r1")->entry->cancel;
  // "r10" begins with "r1", so a cancel that matched on a prefix would raise this signal too.
  auto bystander = api()->register_request("r10")->entry->cancel;

  EXPECT_EQ(call("ai_api_cancel", R"({"requestId":"r1"})").text, "null");
  EXPECT_TRUE(signal->raised());
  EXPECT_FALSE(bystander->raised());
  EXPECT_EQ(api()->registered(), 1u);
  // The id is free again: a second cancel is the unknown case.
  EXPECT_EQ(call("ai_api_cancel", R"({"requestId":"r1"})").text, "null");
  EXPECT_TRUE(api()->register_request("r1").ok());
}

TEST_F(DispatchCancelCommand, OtherWindowsAndBadInputsLeaveTheSignalAlone) {
  auto signal = api()->register_request("r1")->entry->cancel;

  // "Main" differs from the accepted label only in case, which shows that the comparison is exact.
  for (const char* label : {"other", "Main"}) {
    EXPECT_TRUE(
        call("ai_api_cancel", R"({"requestId":"r1"})", std::string(label)).rejected_with_string("window_denied"))
        << label;
  }
  // With no window at all the call fails while its inputs are read, before the label can be
  // judged, so the refusal is an input failure and not window_denied.
  EXPECT_TRUE(call("ai_api_cancel", R"({"requestId":"r1"})", std::nullopt).is_input_failure());
  // The snake_case spelling does not count as requestId, and the number sent next is not converted
  // to a string.
  EXPECT_TRUE(call("ai_api_cancel", R"({"request_id":"r1"})")
                  .rejected_with_string(missing_key_text("ai_api_cancel", "requestId")));
  EXPECT_TRUE(call("ai_api_cancel", R"({"requestId":1})").is_input_failure());

  EXPECT_FALSE(signal->raised());
  EXPECT_EQ(api()->registered(), 1u);
}

// --- task commands ---

TEST(DispatchTaskCommands, HandledBeforeAnyInputIsRead) {
  TempRoot root;
  auto options = runtime::TaskRuntime::default_options();
  // With a single worker, one blocking task is enough to hold up the ones queued behind it.
  options.worker_threads = 1;
  Harness harness(options);

  // Hold the only worker so the tasks cannot start yet.
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The wait has a time limit, so a failed assertion that skips the release cannot block the
  // worker for good.
  harness.runtime.spawn([&started, released] {
    started.set_value();
    released.wait_for(kAnswerWait);
  });
  // Without this the calls below might be queued ahead of the blocking task and answered before
  // the counts are read.
  ASSERT_EQ(started.get_future().wait_for(kAnswerWait), std::future_status::ready);

  json::Object args = harness.valid_args(expected_command("get_history_bars")).as_object();
  // Everything except "count" stays valid, so the later refusal can only be about that key.
  std::erase_if(args, [](const json::Member& m) { return m.first == "count"; });
  Pending history(&harness.runtime);
  EXPECT_TRUE(harness.dispatcher.invoke_handler(
      harness.make_call("get_history_bars", json::Value(args), std::string("main"), history)));
  Pending no_window(&harness.runtime);
  // Has neither a window nor a usable JSON body, yet it is taken all the same; the refusal comes
  // later from the worker and names the window.
  EXPECT_TRUE(harness.dispatcher.invoke_handler(
      harness.make_call("user_data_list", json::Value(), std::nullopt, no_window, /*raw=*/true)));
  // An answer at this point would mean the inputs were read on the calling thread, because the
  // worker is still held.
  EXPECT_EQ(history.count(), 0u);
  EXPECT_EQ(no_window.count(), 0u);

  release.set_value();
  auto answer = history.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->rejected_with_string(missing_key_text("get_history_bars", "count"))) << *answer;
  EXPECT_TRUE(answer->on_worker);
  auto refused = no_window.wait();
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(starts_with(refused->value().as_string(), invalid_args_prefix("user_data_list", "window"))) << *refused;
  EXPECT_TRUE(refused->on_worker);
}

// 2,000 mixed calls from four threads: each is answered once, with its own answer.
TEST(DispatchTaskCommands, EveryCallIsAnsweredExactlyOnceUnderLoad) {
  TempRoot root;
  // Held by pointer so that it can be destroyed before the test ends, while the Pendings are still
  // there to be counted.
  auto harness = std::make_unique<Harness>();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  constexpr int kCalls = kThreads * kPerThread;

  struct Planned {
    std::string name;
    json::Value args;
    std::optional<std::string> window = std::string("main");
    bool ok = false;
    json::Value expected;  // null with ok=true: any object
  };
  const json::Value history_args = harness->valid_args(expected_command("get_history_bars"));
  // Works out call i from its number alone. It runs twice per call, first on a sending thread and
  // again during the check, so it must give equal results each time and must not change shared
  // state, as four threads use it at once.
  auto plan = [&](int i) -> Planned {
    const std::string n = std::to_string(i);
    // Takes 20 of the 2,000 calls (99, 199 and so on) ahead of the switch and spreads them over
    // three keys: 99 % 3 = 0 writes h0.
    if (i % 100 == 99) {
      return {"workspace_state_set",
              J(R"({"key":"corvane-zozi.h)" + std::to_string(i % 3) + R"(","value":")" + n + "\"}"),
              std::string("main"), true, json::Value()};
    }
    switch (i % 8) {
      case 0:
        return {"ai_api_cancel", J(R"({"requestId":"r)" + n + "\"}"), std::string("main"), true, json::Value()};
      case 1:
        // Loads run alongside the sets, so the reply may hold anything from none to three of the
        // keys. The check therefore accepts any object.
        return {"workspace_state_load", J("{}"), std::string("main"), true, json::Value()};
      case 2:
        return {"no_such_command_" + n, J("{}"), std::string("main"), false,
                json::Value("Command no_such_command_" + n + " not found")};
      case 3:
        return {"get_history_bars", J("{}"), std::string("main"), false,
                json::Value(missing_key_text("get_history_bars", "providerId"))};
      case 4:
        return {"user_data_list", J("{}"), std::string("w" + n), false, json::Value("data_window_denied")};
      case 5:
        return {"ai_mcp_finish", J(R"({"serverId":"s","connectionId":"c","sequence":)" + n + "}"), std::string("main"),
                false, json::Value("mcp_not_running")};
      case 6:
        return {"market_query_cancel", J(R"({"queryId":"q)" + n + "\"}"), std::string("other"), false,
                json::Value("window_denied")};
      default:
        return {"get_quote_snapshot", history_args, std::string("main"), false, json::Value()};
    }
  };

  std::vector<Pending> pending;
  pending.reserve(kCalls);
  // All Pendings exist before the first thread starts, so the threads index a vector that no
  // longer grows.
  for (int i = 0; i < kCalls; ++i) pending.emplace_back(&harness->runtime);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes calls t, t + 4, t + 8 and so on, so no two threads touch the same Pending.
      // Since 4 divides 8, each thread keeps to two cases of the switch: thread 1 sends the loads,
      // while the sets, all at i % 4 = 3, come from thread 3.
      for (int i = t; i < kCalls; i += kThreads) {
        Planned p = plan(i);
        harness->app.invoke(harness->make_call(p.name, std::move(p.args), p.window, pending[i]));
      }
    });
  }
  // Joining means every call has been sent, not that it was answered; the tasks may still be
  // running, hence the wait() per call below.
  for (auto& thread : threads) thread.join();

  for (int i = 0; i < kCalls; ++i) {
    auto answer = pending[i].wait();
    ASSERT_TRUE(answer.has_value()) << "call " << i << " never answered";
    const Planned p = plan(i);
    EXPECT_EQ(answer->ok, p.ok) << i << " " << p.name << ": " << *answer;
    if (p.name == "workspace_state_load") {
      EXPECT_TRUE(answer->value().is_object()) << *answer;
    } else if (p.name == "get_quote_snapshot") {
      // The table's symbol has no ':'.
      EXPECT_EQ(answer->value(), J(R"({"code":"invalid_symbol","message":"品种代码格式应为 VENUE:CODE"})")) << *answer;
    } else if (p.ok) {
      EXPECT_EQ(answer->text, "null") << i << " " << p.name;
    } else {
      EXPECT_EQ(answer->value(), p.expected) << i << " " << p.name;
    }
  }

  harness.reset();  // drains the runtime: nothing may answer again
  // Counted after the shutdown, since a duplicate from a slow worker could arrive after the first
  // check. Only count() is used here, because the runtime the Pendings were given is gone.
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(pending[i].count(), 1u) << "call " << i;
}

}  // namespace
}  // namespace corvane_zozi_lib::lib::testing
