// The built-in commands as the page calls them, behind the main window's
// real permission set.
#include "host/gtk/builtins.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/permissions.h"
#include "json/reader.h"

namespace corvane_zozi_lib::host::gtk {
namespace {

// Keeps the state in a plain field that a test can read back. The count rises on each set call,
// even one that repeats the current state, so a test can show that a refused call never got here.
class FakeWindow final : public WindowControl {
 public:
  std::string_view label() const override { return "main"; }
  bool is_fullscreen() const override { return fullscreen; }
  void set_fullscreen(bool on) override {
    fullscreen = on;
    ++changes;
  }
  bool fullscreen = false;
  int changes = 0;
};

// Records the URL before reporting the outcome, so it is listed even when the launch is set to
// fail. `done` runs inside `launch`, so the reply is ready when the command returns.
class FakeLauncher final : public UrlLauncher {
 public:
  void launch(const std::string& url, Done done) override {
    opened.push_back(url);
    done(failure);
  }
  std::vector<std::string> opened;
  std::optional<std::string> failure;
};

// `answered` stays false if the responder never ran, which tells silence apart from an error
// reply.
struct Answer {
  bool answered = false;
  bool ok = false;
  std::string text;
};

class BuiltinsTest : public ::testing::Test {
 protected:
  // Parses the arguments, makes the call under the given label and page, and returns what the
  // responder got. The responder writes to a local by reference, so a command has to answer before
  // `builtins.call` returns; a later answer would write to a dead object.
  Answer call(std::string_view name, std::string_view args_json, std::string_view label = "main",
              std::uint64_t page = 1) {
    Answer answer;
    Responder responder([&answer](bool ok, std::string text) {
      answer.answered = true;
      answer.ok = ok;
      answer.text = std::move(text);
    });
    auto args = json::read(args_json);
    EXPECT_TRUE(args);
    builtins.call(name, args.value(), label, page, responder);
    return answer;
  }

  // These members come before `builtins` because its initializer uses them: members are built in
  // declaration order and destroyed in reverse.
  PermissionSet permissions = main_window_permissions();
  FakeWindow window;
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  EventListeners listeners;
  Builtins builtins{AppIdentity{"Corvane Zozi", "0.1.0", "com.corvane.zozi"},
                    [this](std::string_view command, std::string_view label) -> Result<CallScopes, std::string> {
                      // Runs on each check against `permissions`. A refusal passes its text on as
                      // the error; a grant passes on the allow and deny lists by which a URL is
                      // judged.
                      auto granted = authorize(permissions, command, Caller{label, label});
                      if (!granted) return make_err(granted.error());
                      return CallScopes{granted->allow, granted->deny};
                    },
                    launcher, window, listeners};
};

// Replies are JSON text, so strings keep their quotes while false is bare. The last row leaves out
// the label and still gets an answer.
TEST_F(BuiltinsTest, GrantedCommandsAnswer) {
  struct Case {
    const char* name;
    const char* args;
    const char* reply;
  } cases[] = {
      {"plugin:app|name", "{}", "\"Corvane Zozi\""},
      {"plugin:app|version", "{}", "\"0.1.0\""},
      {"plugin:app|identifier", "{}", "\"com.corvane.zozi\""},
      {"plugin:window|is_fullscreen", "{\"label\":\"main\"}", "false"},
      {"plugin:window|is_fullscreen", "{}", "false"},
  };
  for (const Case& c : cases) {
    Answer answer = call(c.name, c.args);
    EXPECT_TRUE(answer.answered && answer.ok) << c.name << " " << answer.text;
    EXPECT_EQ(answer.text, c.reply) << c.name;
  }
}

TEST_F(BuiltinsTest, FullscreenToggles) {
  EXPECT_EQ(call("plugin:window|set_fullscreen", R"({"label":"main","value":true})").text, "null");
  EXPECT_TRUE(window.fullscreen);
  EXPECT_EQ(call("plugin:window|is_fullscreen", R"({"label":"main"})").text, "true");
  EXPECT_EQ(call("plugin:window|set_fullscreen", R"({"label":"main","value":false})").text, "null");
  EXPECT_FALSE(window.fullscreen);

  Answer other = call("plugin:window|set_fullscreen", R"({"label":"settings","value":true})");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.text, "\"window not found\"");
  Answer missing = call("plugin:window|set_fullscreen", R"({"label":"main"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            "\"invalid args `value` for command `set_fullscreen`: command set_fullscreen missing required key value\"");
  Answer wrong = call("plugin:window|set_fullscreen", R"({"value":"yes"})");
  EXPECT_EQ(wrong.text,
            "\"invalid args `value` for command `set_fullscreen`: invalid type: string, expected a boolean\"");
  // Only the two valid calls reached the window; the unknown label, the missing value and the
  // wrong type were turned away first.
  EXPECT_EQ(window.changes, 2);
}

TEST_F(BuiltinsTest, EverythingElseIsNotAllowed) {
  for (const char* name :
       {"plugin:window|close", "plugin:window|create", "plugin:window|set_title", "plugin:webview|create_webview",
        "plugin:dialog|open", "plugin:dialog|message", "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir",
        "plugin:app|app_hide", "plugin:tray|new", "plugin:menu|new", "plugin:path|resolve", "plugin:nothing|at_all",
        "plugin:event|emit"}) {
    // Empty arguments still give the permission error, not a complaint about a missing key.
    Answer answer = call(name, "{}");
    EXPECT_TRUE(answer.answered && !answer.ok) << name;
    EXPECT_EQ(answer.text, "\"Command " + std::string(name) + " not allowed by ACL\"");
  }
  EXPECT_EQ(window.changes, 0);
}

TEST_F(BuiltinsTest, AnotherWindowIsRefusedEvenGrantedCommands) {
  Answer answer = call("plugin:app|name", "{}", "settings");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "\"Command plugin:app|name not allowed by ACL\"");
}

TEST_F(BuiltinsTest, OpenUrlUsesTheScopeAndTheDefaultHandler) {
  EXPECT_EQ(call("plugin:opener|open_url", R"({"url":"https://example.com/a"})").text, "null");
  Answer http = call("plugin:opener|open_url", R"({"url":"http://example.com/"})");
  EXPECT_EQ(http.text, "\"Not allowed to open url http://example.com/\"");
  Answer with = call("plugin:opener|open_url", R"({"url":"https://example.com/","with":"firefox"})");
  EXPECT_EQ(with.text, "\"Not allowed to open url https://example.com/ with firefox\"");
  // A null `with` counts as absent, while a named program is refused even for an https URL.
  Answer null_with = call("plugin:opener|open_url", R"({"url":"https://example.com/b","with":null})");
  EXPECT_EQ(null_with.text, "null");
  // The http URL and the one with a program never reached the launcher.
  EXPECT_EQ(launcher->opened, (std::vector<std::string>{"https://example.com/a", "https://example.com/b"}));

  launcher->failure = "no handler";
  Answer failed = call("plugin:opener|open_url", R"({"url":"https://example.com/c"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "\"no handler\"");
}

TEST_F(BuiltinsTest, ListenersBelongToTheirPage) {
  Answer first = call("plugin:event|listen", R"({"event":"market-realtime-bar","target":{"kind":"Any"}})", "main", 1);
  ASSERT_TRUE(first.ok);
  EXPECT_TRUE(listeners.wanted(1, "market-realtime-bar"));
  EXPECT_FALSE(listeners.wanted(1, "market-realtime-trade"));
  EXPECT_FALSE(listeners.wanted(2, "market-realtime-bar"));

  // Another page cannot drop it.
  std::string id = first.text;
  // The id is pasted in unquoted, as the listen reply is itself JSON. Page 2 gets a plain null
  // although nothing was removed, so only `wanted` shows that the listener survived.
  EXPECT_EQ(call("plugin:event|unlisten", R"({"event":"market-realtime-bar","eventId":)" + id + "}", "main", 2).text,
            "null");
  EXPECT_TRUE(listeners.wanted(1, "market-realtime-bar"));
  call("plugin:event|unlisten", R"({"event":"market-realtime-bar","eventId":)" + id + "}", "main", 1);
  EXPECT_FALSE(listeners.wanted(1, "market-realtime-bar"));

  Answer missing = call("plugin:event|listen", "{}");
  EXPECT_FALSE(missing.ok);
}

// Two listeners for one event get separate ids, so the event stays wanted after `a` goes, because
// `b` remains. Once `keep_only(2)` has run, unlistening `b` finds nothing, while page 2 is
// untouched.
TEST(EventListeners, CountsAndPageTurnover) {
  EventListeners listeners;
  auto a = listeners.listen(1, "e");
  auto b = listeners.listen(1, "e");
  EXPECT_NE(a, b);
  EXPECT_TRUE(listeners.unlisten(1, a));
  EXPECT_FALSE(listeners.unlisten(1, a));
  EXPECT_TRUE(listeners.wanted(1, "e"));
  listeners.listen(2, "e");
  listeners.keep_only(2);
  EXPECT_FALSE(listeners.wanted(1, "e"));
  EXPECT_FALSE(listeners.unlisten(1, b));
  EXPECT_TRUE(listeners.wanted(2, "e"));
}

}  // namespace
}  // namespace corvane_zozi_lib::host::gtk
