/*
 * Checks the start-up code from the argument list to the running window: which first arguments
 * divert the program, how the application context is built on a thread of its own, and how a
 * failure ends the process. The argument and context tests call their functions directly. The
 * start-up tests hand run() a RecordingFramework, which appends a step to one vector per call, so
 * the whole order can be compared at once. Code that exits is run as a death test, in a child
 * process, since it would otherwise end the test program.
 */
#include "lib/startup.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <vector>

#include "ai_api/api_state.h"
#include "market_router/market_router.h"

namespace corvane_zozi_lib::lib {
namespace {

// The size of each argv is passed as argc, so the one-element case is a start without arguments. A
// flag in second place, in capitals, with one dash, or with a trailing '=' or space is no match,
// while anything after an exact match is ignored.
TEST(McpSwitch, OnlyTheExactFirstArgument) {
  struct Case {
    std::vector<const char*> argv;
    bool bridge;
  } cases[] = {
      {{"corvane-zozi"}, false},
      {{"corvane-zozi", "--mcp-stdio"}, true},
      {{"corvane-zozi", "--mcp-stdio", "--verbose", "x"}, true},
      {{"corvane-zozi", "--other", "--mcp-stdio"}, false},
      {{"corvane-zozi", "--MCP-STDIO"}, false},
      {{"corvane-zozi", "-mcp-stdio"}, false},
      {{"corvane-zozi", "--mcp-stdio="}, false},
      {{"corvane-zozi", "--mcp-stdio "}, false},
      {{"corvane-zozi", ""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_mcp_stdio_mode(static_cast<int>(c.argv.size()), c.argv.data()), c.bridge)
        << (c.argv.size() > 1 ? c.argv[1] : "(none)");
  }
}

TEST(HelpAndVersion, AnsweredOnlyAsTheFirstArgument) {
  struct Case {
    std::vector<const char*> argv;
    const char* starts_with;  // nullptr: the program starts instead
  } cases[] = {
      {{"corvane-zozi"}, nullptr},
      {{"corvane-zozi", "--help"}, "usage: corvane-zozi "},
      {{"corvane-zozi", "-h", "x"}, "usage: corvane-zozi "},
      {{"corvane-zozi", "--version"}, "corvane-zozi (Corvane Zozi) 0.1.0\n"},
      {{"corvane-zozi", "--mcp-stdio", "--help"}, nullptr},
      {{"corvane-zozi", "--HELP"}, nullptr},
      {{"corvane-zozi", "--version="}, nullptr},
  };
  for (const Case& c : cases) {
    auto text = help_or_version_text(static_cast<int>(c.argv.size()), c.argv.data());
    const char* first = c.argv.size() > 1 ? c.argv[1] : "(none)";
    if (c.starts_with == nullptr) {
      EXPECT_FALSE(text) << first;
    } else {
      // ASSERT rather than EXPECT, because the lines below dereference text.
      ASSERT_TRUE(text) << first;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // 0 on a match, npos otherwise.
      EXPECT_EQ(text->rfind(c.starts_with, 0), 0u) << *text;
      EXPECT_EQ(text->back(), '\n');
    }
  }
}

TEST(ContextThread, RunsWithTheStackItAskedFor) {
  std::size_t seen = 0;
  auto built = build_context_on_thread([&seen] {
    pthread_attr_t attributes;
    // Asks the running thread for its actual attributes, so seen holds the stack it really got and
    // not the size that was requested.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &seen);
    pthread_attr_destroy(&attributes);
    // A Linux thread name takes at most 16 bytes with its terminator; the 14 characters expected
    // here fit.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "cv-app-context");
    return app_context(nullptr);
  });
  ASSERT_TRUE(built) << built.error();
  // A lower bound only, since the system may give a thread more stack than it asked for.
  EXPECT_GE(seen, kContextThreadStackBytes);
  EXPECT_EQ(built->config.product_name, "Corvane Zozi");
}

TEST(ContextThread, FailuresAreReported) {
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  auto thrown = build_context_on_thread([]() -> AppContext { throw std::runtime_error("out of memory"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "building the generated application context failed: out of memory");

  // A stack no thread can have.
  auto unstartable = build_context_on_thread([] { return app_context(nullptr); }, 1);
  // The second argument asks for a one-byte stack, below the smallest that pthreads accept, so the
  // failure comes from creating the thread and not from the lambda.
  ASSERT_FALSE(unstartable);
  EXPECT_EQ(unstartable.error().rfind("unable to create thread with 8MiB stack: ", 0), 0u) << unstartable.error();
}

TEST(StopProcessDeathTest, WritesTheLineAndExits101) {
  EXPECT_EXIT(stop_process("failed to run Corvane Zozi: cannot open display"), ::testing::ExitedWithCode(101),
              "^failed to run Corvane Zozi: cannot open display\n$");
}

// Records what start-up does to the framework, in order.
class RecordingFramework final : public WindowFramework {
 public:
  // Inherits its state store, which the start-up code fills and the tests read back. Asking it for
  // the event sink aborts, so a start that touches events fails loudly.
  class App final : public host::AppHandle {
   public:
    host::EventSink& events() override { std::abort(); }
    std::shared_ptr<host::Channel> channel(const json::Value&) override { return nullptr; }
  };

  void attach_url_opener() override { steps.push_back("opener"); }
  void attach_dialogs() override { steps.push_back("dialogs"); }
  host::AppHandle& app() override { return app_; }
  void set_page_load_hook(PageLoadHook hook) override {
    steps.push_back("page-load-hook");
    page_load = hook;
  }
  void add_window_event_listener(WindowEventHook hook) override {
    steps.push_back("window-event-hook");
    window_event = hook;
  }
  void set_command_handler(host::CommandHandler handler) override {
    steps.push_back("handler");
    // Checked at the moment of the call, because looking after run() could not tell whether the
    // state was stored before or after the handler.
    EXPECT_NE(app_.states().get<ai_api::ApiState>(), nullptr) << "states come before the handler";
    handler_ = std::move(handler);
  }
  // Returns at once instead of running an event loop, which lets the test go on. The context must
  // hold at least one window, or at(0) throws.
  Result<Unit, std::string> run(AppContext context) override {
    steps.push_back("run");
    title = context.config.windows.at(0).title;
    if (fail_with) return make_err(*fail_with);
    return Unit{};
  }

  std::vector<std::string> steps;
  PageLoadHook page_load = nullptr;
  WindowEventHook window_event = nullptr;
  std::string title;
  // Empty means that run succeeds; a text set before the start becomes its error.
  std::optional<std::string> fail_with;
  App app_;
  host::CommandHandler handler_;
};

TEST(StartUp, OrderAndHooks) {
  RecordingFramework framework;
  run(framework, nullptr);
  EXPECT_EQ(framework.steps,
            (std::vector<std::string>{"opener", "dialogs", "page-load-hook", "window-event-hook", "handler", "run"}));
  EXPECT_EQ(framework.title, "Corvane Zozi");
  // Comparing addresses shows that the real hooks were installed, not merely that some hook was.
  EXPECT_EQ(framework.page_load, &on_page_load);
  EXPECT_EQ(framework.window_event, &on_window_event);
  EXPECT_NE(framework.app().states().get<market_router::MarketRouter>(), nullptr);
}

TEST(StartUpDeathTest, AFailedRunEndsTheStartWithStatus1AndOneLine) {
  RecordingFramework framework;
  // Set before the death test starts, so the child process sees it. The status is 1 here, against
  // 101 from stop_process, though the line has the same form.
  framework.fail_with = "cannot open display";
  EXPECT_EXIT(run(framework, nullptr), ::testing::ExitedWithCode(1),
              "^failed to run Corvane Zozi: cannot open display\n$");
}

}  // namespace
}  // namespace corvane_zozi_lib::lib
