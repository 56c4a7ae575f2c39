/*
 * Checks which window events cancel running AI requests, by sending page loads and window events
 * to a headless app and reading the result from its ApiState: a raised cancel signal and a
 * generation one higher. The fixture registers the states before each test. The death test leaves
 * them out to show that cleanup ends the process when a state it needs is absent.
 */
#include "lib/cleanup.h"

#include <gtest/gtest.h>

#include "ai_api/api_state.h"
#include "host/headless/headless_app.h"
#include "lib/app_states.h"
#include "realtime/realtime_state.h"

namespace corvane_zozi_lib::lib {
namespace {

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override { register_states(app.states()); }
  ai_api::ApiState& api() { return *app.states().get<ai_api::ApiState>(); }
  host::headless::HeadlessApp app;
};

TEST_F(CleanupTest, OnlyTheMainWindowsPageLoadStartAndDestructionClean) {
  struct Case {
    const char* label;
    bool page_load;
    PageLoadPhase phase;
    WindowEventKind event;
    bool cleans;
  } cases[] = {
      {"main", true, PageLoadPhase::started, {}, true},
      {"main", true, PageLoadPhase::finished, {}, false},
      {"Main", true, PageLoadPhase::started, {}, false},
      {"main2", true, PageLoadPhase::started, {}, false},
      {"", true, PageLoadPhase::started, {}, false},
      {"main", false, {}, WindowEventKind::destroyed, true},
      {"main", false, {}, WindowEventKind::close_requested, false},
      {"main", false, {}, WindowEventKind::other, false},
      {"settings", false, {}, WindowEventKind::destroyed, false},
  };
  for (const Case& c : cases) {
    // Each case registers its own request and notes the generation first, so the checks are
    // relative: up by 1 when the event cleans, unchanged when it does not.
    auto signal = api().register_request("r")->entry->cancel;
    std::uint64_t epoch = api().generation.load();
    if (c.page_load) {
      on_page_load(app, c.label, c.phase);
    } else {
      on_window_event(app, c.label, c.event);
    }
    EXPECT_EQ(signal->raised(), c.cleans) << c.label;
    EXPECT_EQ(api().generation.load(), epoch + (c.cleans ? 1 : 0)) << c.label;
    // Cases that do not clean leave "r" registered; this removes it before the next pass uses the
    // same id.
    api().cancel("r");
  }
}

TEST_F(CleanupTest, LeavesRealtimeAlone) {
  auto realtime = app.states().get<realtime::RealtimeState>();
  realtime->current_request_id.store(42);
  auto a = api().register_request("a")->entry->cancel;
  auto b = api().register_request("b")->entry->cancel;
  on_page_load(app, "main", PageLoadPhase::started);
  EXPECT_TRUE(a->raised());
  EXPECT_TRUE(b->raised());
  // Cleanup also empties the registry, beyond raising both signals.
  EXPECT_EQ(api().registered(), 0u);
  EXPECT_EQ(realtime->current_request_id.load(), 42u);
}

TEST(CleanupDeathTest, AMissingStateStopsTheProcessAfterTheStepsBefore) {
  host::headless::HeadlessApp app;
  // Runs in a child process, as the exit would end the test program. The pattern is anchored at
  // both ends, so the error output must be this one message.
  EXPECT_EXIT(on_window_event(app, "main", WindowEventKind::destroyed), ::testing::ExitedWithCode(101),
              "^state\\(\\) called before manage\\(\\) for corvane_zozi_lib::ai_mcp::McpState\n$");
}

}  // namespace
}  // namespace corvane_zozi_lib::lib
