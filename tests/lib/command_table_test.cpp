// The command table as the dispatcher sees it, and exact name matching.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "lib/dispatcher.h"
#include "lib/harness.h"

namespace corvane_zozi_lib::lib::testing {
namespace {

// Linear scan by exact name that gives null when no row matches, so callers assert on the result
// before reading through it. The pointer refers into the table that all_commands() hands out and
// stays valid only as long as that table does.
const CommandSpec* find_spec(std::string_view name) {
  for (const auto& spec : all_commands()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Checks the table from both sides. Its own names must be unique and number 49, and each of the 49
// expected names must be found in it. As long as the expected list has no repeats, that leaves no
// room for an extra command, so adding one means changing the counts here and the expected list
// together.
TEST(DispatchCommandTable, HoldsExactlyTheFortyNineCommandsWithTheirModes) {
  const auto& table = all_commands();
  // Fatal, unlike the size check after it: with a short expected list the closing loop would pass
  // while covering less of the table.
  ASSERT_EQ(expected_commands().size(), 49u);
  EXPECT_EQ(table.size(), 49u);

  std::set<std::string_view> names;
  std::size_t sync = 0;
  std::size_t task = 0;
  for (const auto& spec : table) {
    // insert() reports false in .second when an equal name is already in the set; string_view
    // compares by content, so two separate literals with the same text count as a repeat.
    EXPECT_TRUE(names.insert(spec.name).second) << "listed twice: " << spec.name;
    EXPECT_GE(spec.name.size(), 11u) << spec.name;
    EXPECT_LE(spec.name.size(), 33u) << spec.name;
    EXPECT_NE(spec.run, nullptr) << spec.name;
    (spec.mode == Mode::sync ? sync : task) += 1;
  }
  // The two mode counts add up to the table size, 25 + 24 = 49, so moving a command from one mode
  // to the other breaks both lines.
  EXPECT_EQ(sync, 25u);
  EXPECT_EQ(task, 24u);

  for (const auto& expected : expected_commands()) {
    const CommandSpec* spec = find_spec(expected.name);
    ASSERT_NE(spec, nullptr) << "missing: " << expected.name;
    EXPECT_EQ(spec->mode, expected.mode) << expected.name;
    // Family 2 is the one family whose refusals are objects with a code and a message; the other
    // families refuse with a plain string.
    const auto form = expected.family == 2 ? RejectionForm::app_error : RejectionForm::bare_code;
    EXPECT_EQ(spec->form, form) << expected.name;
  }
}

// Pins which names sit on the length limits of 11 and 33 that the previous test only checks as a
// range. A new command of exactly 11 or 33 bytes has to be added to the matching set.
TEST(DispatchCommandTable, NameLengthsSpanElevenToThirtyThreeBytes) {
  std::set<std::string_view> shortest;
  std::set<std::string_view> longest;
  for (const auto& spec : all_commands()) {
    if (spec.name.size() == 11) shortest.insert(spec.name);
    if (spec.name.size() == 33) longest.insert(spec.name);
  }
  // The parentheses around the set are needed because the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(shortest, (std::set<std::string_view>{"ai_api_load", "ai_api_next", "ai_mcp_stop"}));
  EXPECT_EQ(longest, (std::set<std::string_view>{"list_binance_usd_margined_symbols"}));
}

// Compares the fault code and message prefix stored in each task row with the expected list. Sync
// rows are skipped; their fault answer is exercised through kSyncFault in the last test.
TEST(DispatchCommandTable, TaskCommandsCarryTheirFailedJobAnswer) {
  for (const auto& expected : expected_commands()) {
    if (expected.mode != Mode::task) continue;
    const CommandSpec* spec = find_spec(expected.name);
    ASSERT_NE(spec, nullptr) << expected.name;
    EXPECT_EQ(spec->fault.code, expected.fault_code) << expected.name;
    EXPECT_EQ(spec->fault.message_prefix, expected.fault_prefix) << expected.name;
  }
}

// A call answered through HeadlessApp + Dispatcher, and the dispatcher alone.
class DispatchNameMatching : public ::testing::TestWithParam<std::string> {
 protected:
  // Declared before the harness because members are built in this order and destroyed in reverse,
  // so the root is there before the harness starts and outlives it. The tests with local variables
  // keep the same order.
  TempRoot root_;
  Harness harness_;
};

// Tries each bad name twice: straight at the dispatcher, which must return false and stay silent,
// then through the app, which must produce the one "not found" answer. If the dispatcher also
// answered, the caller would get two replies.
TEST_P(DispatchNameMatching, UnknownNameIsLeftToTheHostWhichQuotesItExactly) {
  const std::string& name = GetParam();

  Pending untouched(&harness_.runtime);
  // The arguments carry the keys that ai_api_cancel and workspace_state_set read, so a near miss
  // on either name that was matched too loosely would have usable input.
  EXPECT_FALSE(harness_.dispatcher.invoke_handler(
      harness_.make_call(name, J(R"({"requestId":"r1","key":"corvane-zozi.t","value":"v"})"), "main", untouched)));
  EXPECT_EQ(untouched.count(), 0u) << "the dispatcher answered a call it did not take";

  Pending pending(&harness_.runtime);
  harness_.app.invoke(harness_.make_call(name, J("{}"), "main", pending));
  ASSERT_EQ(pending.count(), 1u) << "the host answers an unknown name at once";
  // Dereferenced without a check because the fatal count assertion above has already established
  // that an answer is there.
  Answer answer = *pending.wait();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value(), json::Value("Command " + name + " not found"));
}

// Builds a name of 1,048,576 bytes that begins with a real command. Eleven bytes are swapped for
// eleven, so the length stays the same, and a lookup that compared only the first bytes would take
// it for ai_api_load.
std::string big_name() {
  std::string name(1 << 20, 'a');
  name.replace(0, 11, "ai_api_load");
  return name;
}

// Strings with an embedded NUL need an explicit length, or the constructor would stop at the NUL
// and yield a valid name: 11 + 1 = 12 for the first, 19 + 1 + 1 = 21 for the second. Cases are
// labelled by index because the names themselves hold characters that gtest does not accept in a
// test name.
INSTANTIATE_TEST_SUITE_P(
    BadNames, DispatchNameMatching,
    ::testing::Values(std::string("AI_API_LOAD"), std::string("Ai_api_load"), std::string("ai_api_load "),
                      std::string(" ai_api_load"), std::string("ai_api_loa"), std::string("ai_api_cancel\n"),
                      std::string("ai_api_load\0", 12), std::string("workspace_state_set\0x", 21), std::string(""),
                      std::string("plugin:event|listen"), std::string("list_binance_usd_margined_symbolss"),
                      std::string("workspace-state-load"), big_name()),
    [](const ::testing::TestParamInfo<std::string>& info) { return "case" + std::to_string(info.index); });

// The counterpart to the bad names: true from invoke_handler means the dispatcher has taken the
// call and owes an answer, so each one is waited for before its Pending goes out of scope.
TEST(DispatchNameMatchingKnown, EveryTableNameIsHandled) {
  TempRoot root;
  Harness harness;
  for (const auto& c : expected_commands()) {
    Pending pending(&harness.runtime);
    EXPECT_TRUE(harness.dispatcher.invoke_handler(
        harness.make_call(std::string(c.name), harness.valid_args(c), "main", pending)))
        << c.name;
    ASSERT_TRUE(pending.wait().has_value()) << c.name << " never answered";
  }
}

// Sync commands answer before the dispatcher returns, on the calling thread;
// task commands answer later from a runtime worker.
TEST(DispatchCommandModes, SyncAnswersInlineTaskAnswersFromAWorker) {
  TempRoot root;
  Harness harness;
  for (const auto& c : expected_commands()) {
    Pending pending(&harness.runtime);
    harness.app.invoke(harness.make_call(std::string(c.name), harness.valid_args(c), "main", pending));
    if (c.mode == Mode::sync) {
      // The count has to be read before wait(), which would hide a late answer. Task commands get
      // no check at this point, since a worker may or may not have answered already.
      EXPECT_EQ(pending.count(), 1u) << c.name << " returned before answering";
    }
    auto answer = pending.wait();
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->on_worker, c.mode == Mode::task) << c.name;
  }
}

// With valid inputs from the main window every command reaches its work and
// answers, or refuses with its own body's code (never "command_unavailable").
TEST(DispatchCommandModes, ValidCallsReachTheWorkAndFailInTheFamilyForm) {
  TempRoot root;
  Harness harness;
  for (const auto& c : expected_commands()) {
    Answer answer = harness.call(std::string(c.name), harness.valid_args(c));
    // Applies only to refusals. A market command that succeeds falls through and must be covered
    // by one of the branches below.
    if (is_live_market_body(c.name) && !answer.ok) {
      // Without venues in the build these end in the body's own AppError.
      const json::Value value = answer.value();
      // find() returns a pointer into the value, which is why the value is kept in a named local
      // for as long as the code is read.
      const json::Value* code = value.find("code");
      ASSERT_TRUE(code && code->is_string()) << c.name << ": " << answer;
      EXPECT_NE(code->as_string(), "command_unavailable") << c.name;
      continue;
    }
    if (c.name == "market_query_execute") {
      // No query was begun, so the live body answers its own bare code.
      EXPECT_TRUE(answer.rejected_with_string("request_closed")) << answer;
      continue;
    }
    if (c.name == "ai_api_configure") {
      // The first profile needs a key.
      EXPECT_TRUE(answer.rejected_with_string("api_key_required")) << answer;
      continue;
    }
    if (c.name == "ai_result_prepare" || c.name == "ai_result_commit") {
      // The harness gives result files no location, and no ticket exists.
      EXPECT_TRUE(answer.rejected_with_string(c.name == "ai_result_prepare" ? "result_file_location_unavailable"
                                                                            : "result_file_unavailable"))
          << answer;
      continue;
    }
    if (c.name == "ai_api_start" || c.name == "ai_api_next") {
      // No profile and no request: the bodies' own codes.
      EXPECT_TRUE(answer.rejected_with_string(c.name == "ai_api_start" ? "invalid_request" : "request_closed"))
          << answer;
      continue;
    }
    if (c.family == 4) {
      // Live bodies over an empty library and no folder picker.
      static const std::map<std::string_view, std::string_view> kRefusals = {
          {"user_data_begin", "data_not_ready"},       {"user_data_execute", "data_request_closed"},
          {"user_data_pick", "data_picker_cancelled"}, {"user_data_source", "data_unavailable"},
          {"user_data_prepare", "data_unavailable"},   {"user_data_commit", "data_change_closed"},
          {"user_data_rollback", "data_change_closed"}};
      // A family 4 command missing from the map is expected to succeed, so a new one that refuses
      // on an empty library needs its own entry.
      auto refusal = kRefusals.find(c.name);
      if (refusal == kRefusals.end()) {
        EXPECT_TRUE(answer.ok) << c.name << ": " << answer;
      } else {
        EXPECT_TRUE(answer.rejected_with_string(std::string(refusal->second))) << c.name << ": " << answer;
      }
      continue;
    }
    // Tested ahead of the MCP branch, so a command listed as succeeding cannot get by with an mcp_
    // refusal.
    if (succeeds_with_valid_args(c.name)) {
      EXPECT_TRUE(answer.ok) << c.name << ": " << answer;
      continue;
    }
    if (c.name.starts_with("ai_mcp_")) {
      // The MCP bodies answer, or refuse with their own bare codes (no
      // broker runs for the ids these arguments name).
      if (!answer.ok) {
        const json::Value value = answer.value();
        ASSERT_TRUE(value.is_string()) << c.name << ": " << answer;
        EXPECT_TRUE(value.as_string().starts_with("mcp_")) << c.name << ": " << answer;
      }
      continue;
    }
    // Reached by a command that no branch covers, so a new command fails here until its expected
    // answer is written down.
    ADD_FAILURE() << c.name << " has no expected answer here: " << answer;
  }
}

// A task that ends abnormally answers in its family's form: the AppError
// carries the runtime's description after the fixed prefix, the others the
// bare code alone.
TEST(DispatchFaultAnswer, EachTaskCommandFormsItsFaultAnswer) {
  TempRoot root;
  Harness harness;
  // Quotes and backslashes are in the text because they would corrupt the answer if it were put
  // into JSON without escaping.
  const std::string description = R"(task 7 panicked with message "bad \"bar\"")";
  for (const auto& c : expected_commands()) {
    if (c.mode != Mode::task) continue;
    const CommandSpec* spec = find_spec(c.name);
    ASSERT_NE(spec, nullptr);
    Pending pending;
    // The invocation is built by hand from the table's form and fault and rejected on this thread,
    // so no command body runs and empty arguments are enough.
    Invocation invocation(harness.make_call(std::string(c.name), J("{}"), "main", pending), harness.app, spec->form,
                          spec->fault);
    invocation.reject_fault(description);
    invocation.reject_fault("task 8 was cancelled");  // a second fault is dropped

    ASSERT_EQ(pending.count(), 1u) << c.name;
    Answer answer = *pending.wait();
    EXPECT_FALSE(answer.ok);
    if (c.family == 2) {
      json::Object expected{{"code", json::Value(c.fault_code)},
                            {"message", json::Value(std::string(c.fault_prefix) + description)}};
      EXPECT_EQ(answer.value(), json::Value(expected)) << c.name;
    } else {
      EXPECT_EQ(answer.value(), json::Value(c.fault_code)) << c.name;
    }
  }
}

TEST(DispatchFaultAnswer, HistoryFaultQuotesTheRuntimesTextForThePanic) {
  TempRoot root;
  Harness harness;
  Pending pending;
  // Shared because the fault callback runs later on the runtime; the copy held by the lambda keeps
  // the invocation alive until then.
  auto invocation =
      std::make_shared<Invocation>(harness.make_call("get_history_bars", J("{}"), "main", pending), harness.app,
                                   RejectionForm::app_error, FaultForm{"history_task_failed", "行情任务异常结束："});
  // The id becomes part of the description, as in "task 7 panicked", so the expected text can only
  // be put together after the spawn.
  const std::uint64_t id =
      harness.runtime.spawn_guarded([] { throw std::runtime_error("socket \"closed\""); },
                                    [invocation](std::string description) { invocation->reject_fault(description); });

  auto answer = pending.wait();
  ASSERT_TRUE(answer.has_value());
  // The raw text is compared, which also fixes the key order. The quotes are escaped twice: the
  // runtime's description turns "closed" into \"closed\" inside its own quotes, and JSON then
  // escapes each of those backslashes and quotes again.
  EXPECT_EQ(answer->text, R"({"code":"history_task_failed","message":"行情任务异常结束：task )" + std::to_string(id) +
                              R"( panicked with message \"socket \\\"closed\\\"\""})");
}

TEST(DispatchFaultAnswer, BareFormDropsTheDescription) {
  TempRoot root;
  Harness harness;
  Pending pending;
  auto invocation =
      std::make_shared<Invocation>(harness.make_call("user_data_list", J("{}"), "main", pending), harness.app,
                                   RejectionForm::bare_code, FaultForm{"data_storage_failed", ""});
  // An int is not a std::exception and has no what() text, so the guard must also catch values of
  // other types.
  harness.runtime.spawn_guarded([] { throw 42; },
                                [invocation](std::string description) { invocation->reject_fault(description); });
  auto answer = pending.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->text, R"("data_storage_failed")");
}

// A synchronous body that throws (say, out of memory) still answers once, in
// its family's form, and nothing leaves the handler.
TEST(DispatchFaultAnswer, SyncBodyThatThrowsAnswersInsteadOfEscaping) {
  TempRoot root;
  Harness harness;
  struct Case {
    RejectionForm form;
    // A plain function pointer, so the lambdas below cannot capture and must work through the
    // Invocation they are given.
    void (*body)(Invocation&);
    std::string expected;
  } cases[] = {
      {RejectionForm::app_error, [](Invocation&) { throw std::runtime_error("no \"memory\""); },
       R"({"code":"command_failed","message":"命令异常结束：command get_market_edition panicked with message \"no \\\"memory\\\"\""})"},
      {RejectionForm::bare_code, [](Invocation&) { throw 42; }, R"("command_failed")"},
      // An answer given before the throw stays the only one.
      {RejectionForm::bare_code,
       [](Invocation& inv) {
         inv.reply_null();
         throw std::bad_alloc();
       },
       "null"},
  };
  for (const Case& c : cases) {
    Pending pending;
    // The rejection form comes from the case and not from the command's table row, which lets one
    // command name stand in for both forms.
    Invocation invocation(harness.make_call("get_market_edition", J("{}"), "main", pending), harness.app, c.form,
                          kSyncFault);
    // run_sync has to turn the exception into an answer itself. Its description names the command
    // where the runtime's gives a task number, as the first expected text shows.
    EXPECT_NO_THROW(run_sync(invocation, c.body));
    ASSERT_EQ(pending.count(), 1u);
    EXPECT_EQ(pending.wait()->text, c.expected);
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::lib::testing
