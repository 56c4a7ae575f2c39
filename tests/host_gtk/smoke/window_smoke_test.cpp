// The real window under Xvfb: the test page loads from the custom scheme and
// checks what it may and may not do; the bridge, events, the navigation
// policy, stale replies after a reload, the clean-up hooks and persistent
// storage across a restart are observed from both sides. Run by ctest under
// `xvfb-run -a dbus-run-session`.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai_api/api_state.h"
#include "diagnostics/diagnostics.h"
#include "host/gtk/gtk_app.h"
#include "host/permissions.h"
#include "host_gtk/smoke/page.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lib/app_config.h"
#include "lib/app_states.h"
#include "lib/cleanup.h"
#include "lib/dispatcher.h"
#include "runtime/task_runtime.h"

// POSIX leaves this declaration to the program; the restart test copies the list for its child
// process.
extern char** environ;

namespace {

using namespace corvane_zozi_lib;
namespace gtk = host::gtk;

// 'wasm-unsafe-eval' permits WebAssembly.compile but not eval or new Function, which is why the
// test expects wasm to be true and the other two to end in EvalError. The img-src entry is what
// stops the picture from 127.0.0.1. The text is a literal of its own, so a change to a policy
// elsewhere does not reach this test.
constexpr std::string_view kPolicy =
    "base-uri 'none'; connect-src 'self'; default-src 'self'; frame-src 'none'; img-src 'self' data:; "
    "object-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; worker-src 'self'";

// The keys hold bare paths, so PATH must arrive without its query: /index.html?phase=main would
// not be found. An unknown path gives nullopt.
std::optional<gtk::ServedAsset> serve(std::string_view path) {
  // std::less<> lets find() take the string_view directly, without building a std::string for the
  // lookup.
  static const std::map<std::string, std::string_view, std::less<>> files = {
      {"/index.html", smoke::kIndexHtml},
      {"/main.js", smoke::kMainJs},
      {"/bridge.js", smoke::kBridgeJs},
      {"/worker.js", smoke::kWorkerJs},
      {"/worker-helper.js", smoke::kWorkerHelperJs},
  };
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  gtk::ServedAsset asset;
  asset.body = std::string(it->second);
  // Sent with scripts as well as the page, because a worker takes its policy from the response of
  // its own script.
  asset.headers.emplace_back("Content-Security-Policy", std::string(kPolicy));
  return asset;
}

// Replies are handed over as JSON text, so a plain string has to be quoted and escaped first.
std::string json_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// One run of the window with the test page, recording what both sides saw.
class SmokeRun {
 public:
  // The phase ends up in the start URL. The token is what smoke_token answers; the restart phase
  // never asks for it and passes a filler.
  SmokeRun(std::filesystem::path data_dir, std::string phase, std::string token)
      : data_dir_(std::move(data_dir)), phase_(std::move(phase)), token_(std::move(token)) {}

  // Blocks until the window closes, then ends the helper threads before anything is read without
  // the lock. Meant for one call per object, as finished_ is never reset. The closing ASSERT
  // leaves this function only; the calling test goes on and has to check the reports itself.
  void run() {
    diagnostics::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      diagnostics_.emplace_back(line);
    });
    lib::register_states(app_.states());
    lib::Dispatcher dispatcher(app_, runtime::shared_runtime());
    // The handler refers to the local dispatcher, so it must not be called once run() has
    // returned. Names that begin with smoke_ stay in this class, even unknown ones; the rest take
    // the application's real path.
    app_.set_handler([this, &dispatcher](host::CommandCall call) {
      if (call.name.rfind("smoke_", 0) == 0) return smoke_command(std::move(call));
      return dispatcher.invoke_handler(std::move(call));
    });
    app_.set_page_load_hook([this](std::string_view label, gtk::PageLoadPhase phase) {
      // Counts starts, not finishes, so that even a load that was begun and then abandoned would
      // show. Both phases are passed on to the application's own clean-up hook, whose effect
      // api_epoch() reads.
      if (phase == gtk::PageLoadPhase::started) ++loads_started_;
      lib::on_page_load(
          app_, label,
          phase == gtk::PageLoadPhase::started ? lib::PageLoadPhase::started : lib::PageLoadPhase::finished);
    });
    app_.add_window_event_listener([this](std::string_view label, gtk::WindowEvent event) {
      if (event == gtk::WindowEvent::destroyed) ++destroyed_;
      lib::on_window_event(app_, label,
                           event == gtk::WindowEvent::destroyed ? lib::WindowEventKind::destroyed
                                                                : lib::WindowEventKind::close_requested);
    });

    gtk::GtkAppOptions options;
    options.identity = {std::string(lib::kProductName), std::string(lib::kVersion), std::string(lib::kIdentifier)};
    options.window = {"main", "Corvane Zozi", 1200, 760, 900, 600, true, "/index.html?phase=" + phase_};
    options.icon_pngs.emplace_back(lib::icon_png_32());
    options.assets = serve;
    // Both processes must arrive at the same folder here, because the restart phase reads back the
    // local storage that the main phase wrote.
    options.data_dir = data_dir_ / "data";
    options.cache_dir = data_dir_ / "cache";
    options.console_to_stdout = true;
    // Uses the main window's own permission set rather than a list made for the test, so the
    // page's refused calls exercise those rules. The set is built once and lives in the lambda. A
    // refusal hands on its error text, a grant its allow and deny scopes.
    options.authorize = [permissions = host::main_window_permissions()](
                            std::string_view command, std::string_view label) -> Result<gtk::CallScopes, std::string> {
      auto granted = host::authorize(permissions, command, host::Caller{label, label, host::CallOrigin::local});
      if (!granted) return make_err(granted.error());
      return gtk::CallScopes{granted->allow, granted->deny};
    };
    // Nothing is opened for real: the launcher only records.
    app_.attach_url_opener(launcher_);

    // A run that hangs still ends, and fails on what is missing.
    std::thread watchdog([this] {
      std::unique_lock lock(mutex_);
      // False only when 60 s have passed with finished_ still unset; the predicate also covers a
      // notify that came before the wait and wake-ups without cause. Closing is posted to the
      // application because this is not the thread that runs the window.
      if (!finished_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return finished_; })) {
        app_.post([this] { app_.close_window(); });
      }
    });
    auto ran = app_.run(std::move(options));
    {
      std::lock_guard lock(mutex_);
      // Set under the lock: otherwise the watchdog could test the flag, miss the notify just
      // before it goes to sleep, and hold up the join for the full 60 s.
      finished_ = true;
    }
    finished_cv_.notify_all();
    watchdog.join();
    // Must come before the object goes, since the workers use its members and a joinable
    // std::thread ends the program when destroyed. The waits in them are bounded at 10 s, so the
    // join does end.
    for (auto& worker : workers_) worker.join();
    // The sink holds this object, so it has to go before the object does. It stays until the
    // workers are done so that lines caused by their late replies are still recorded.
    diagnostics::set_sink(nullptr);
    // Shown when a check fails.
    for (const auto& line : diagnostics_) std::fputs(line.c_str(), stdout);
    ASSERT_TRUE(ran) << ran.error();
  }

  // A step that was never reported gives a null value, which the tests tell apart with is_null()
  // and is_object().
  json::Value report(const std::string& step) {
    std::lock_guard lock(mutex_);
    auto it = reports_.find(step);
    return it == reports_.end() ? json::Value() : it->second;
  }
  // The number of loads started by the time STEP was reported, or -1 without such a report. Two
  // missing steps would compare as equal, so check that the reports exist first.
  int loads_started_at(const std::string& step) {
    std::lock_guard lock(mutex_);
    return loads_at_report_.count(step) ? loads_at_report_[step] : -1;
  }
  // Matches at the start of the line only, so "app.download." counts all kinds of download lines
  // and "app.download.saved" just one. Takes mutex_; do not call it with the lock held.
  std::size_t diagnostics_starting(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : diagnostics_) n += line.rfind(prefix, 0) == 0;
    return n;
  }
  int loads_started() const { return loads_started_; }
  int destroyed() const { return destroyed_; }
  std::uint64_t api_epoch() { return app_.states().get<ai_api::ApiState>()->generation.load(); }

 private:
  // On a worker thread: until COUNT diagnostic lines start with PREFIX, for at most 10 s.
  void wait_for_diagnostics(std::string_view prefix, std::size_t count) {
    // 200 tries of 50 ms make up the 10 s. The lock is free during the sleep, so the sink can add
    // lines. Running out is not signalled: the caller replies all the same, and the test's own
    // counts show what is missing.
    for (int i = 0; i < 200 && diagnostics_starting(prefix) < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Returns false for a name it does not know. A known command must reply, or the page's await
  // hangs until the watchdog steps in. Commands that wait do so on a thread with a copy of the
  // responder, since blocking here would hold up the very events they wait for. workers_ is
  // extended without a lock, so calls must not overlap.
  bool smoke_command(host::CommandCall call) {
    const std::string& name = call.name;
    if (name == "smoke_token") {
      call.responder.reply(json_text(token_));
    } else if (name == "smoke_echo") {
      const json::Value* value = call.args.find("value");
      call.responder.reply(value ? json::write(*value) : "null");
    } else if (name == "smoke_emit") {
      // From a thread of our own, as realtime streams do.
      workers_.emplace_back([this] { app_.events().emit("smoke-event", "\"from-native\""); });
      call.responder.reply("null");
    } else if (name == "smoke_slow") {
      // Answers once the next page is up, however long the reload takes: a
      // fixed delay raced the reload on a busy machine, and the answers
      // then reached the old page.
      workers_.emplace_back([this, responder = call.responder] {
        wait_for_diagnostics("app.window.page_ready page=2", 1);
        responder.reply("\"late\"");
      });
    } else if (name == "smoke_wait_download") {
      const json::Value* wanted = call.args.find("count");
      // COUNT is a total since the run began, not a number of new downloads: after the first one
      // the page asks for 2. A missing count, or one that is not an unsigned integer, means 1.
      std::size_t count = wanted && wanted->type() == json::Type::unsigned_integer ? wanted->as_u64() : 1;
      workers_.emplace_back([this, count, responder = call.responder] {
        wait_for_diagnostics("app.download.", count);
        responder.reply("null");
      });
    } else if (name == "smoke_wait_dropped") {
      workers_.emplace_back([this, responder = call.responder] {
        // Five is the number of smoke_slow calls made in mainPhase; change them together. The
        // reloaded page waits here before its report, because that report closes the window.
        wait_for_diagnostics("app.bridge.reply_dropped page=1", 5);
        responder.reply("null");
      });
    } else if (name == "smoke_report") {
      const json::Value* step = call.args.find("step");
      const json::Value* findings = call.args.find("findings");
      std::string step_name = step && step->is_string() ? step->as_string() : "?";
      {
        // The findings and the load count are stored under one lock so that they describe the same
        // moment.
        std::lock_guard lock(mutex_);
        reports_[step_name] = findings ? *findings : json::Value();
        loads_at_report_[step_name] = loads_started_;
      }
      // Answered after the lock is released: a diagnostic line written while replying would enter
      // the sink, which takes the same mutex.
      call.responder.reply("null");
      // 'checks' and 'navigated' are missing here because the main phase goes on after them. A new
      // phase needs its final step in this list, or its run lasts until the watchdog closes the
      // window.
      bool last = step_name == "reloaded" || step_name == "restart" || step_name == "failed";
      if (last) app_.post([this] { app_.close_window(); });
    } else {
      return false;
    }
    return true;
  }

  class RecordingLauncher final : public gtk::UrlLauncher {
   public:
    void launch(const std::string& url, Done done) override {
      {
        std::lock_guard lock(mutex);
        urls.push_back(url);
      }
      // nullopt stands for no error, which the page sees as a null result in openHttps. Called
      // outside the lock, so whatever it triggers may read the list.
      done(std::nullopt);
    }
    std::mutex mutex;
    std::vector<std::string> urls;
  };

 public:
  std::vector<std::string> opened_urls() {
    std::lock_guard lock(launcher_->mutex);
    return launcher_->urls;
  }

 private:
  // Shared with app_ and kept here as well, so the list can still be read after the run.
  std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
  gtk::GtkApp app_;
  std::filesystem::path data_dir_;
  std::string phase_;
  std::string token_;
  // Guards finished_, diagnostics_, reports_ and loads_at_report_. It is not recursive and the
  // diagnostics sink takes it, so code that may log must not run while it is held.
  std::mutex mutex_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
  std::vector<std::string> diagnostics_;
  std::map<std::string, json::Value> reports_;
  std::map<std::string, int> loads_at_report_;
  std::vector<std::thread> workers_;
  int loads_started_ = 0;
  int destroyed_ = 0;
};

// Strings come back bare and other values as JSON text, so 1, true and null can be compared as
// "1", "true" and "null". A missing member gives "<absent>", which differs from a null one.
std::string member_text(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (!value) return "<absent>";
  return value->is_string() ? value->as_string() : json::write(*value);
}

// Decided once per process. The restarted child takes the folder from CZ_SMOKE_DATA; otherwise a
// new one is made, and all tests of the process share it. mkdtemp writes the final name into its
// argument, hence the char array.
std::filesystem::path shared_data_dir() {
  static std::filesystem::path dir = [] {
    if (const char* given = std::getenv("CZ_SMOKE_DATA")) return std::filesystem::path(given);
    char pattern[] = "/tmp/cz-window-smoke-XXXXXX";
    return std::filesystem::path(mkdtemp(pattern));
  }();
  return dir;
}

// Goes from the main phase into the page's local storage, and must come back out of it in the
// second process.
constexpr std::string_view kToken = "token-3f9c2a";

// Downloads go to $HOME/Downloads of a home of our own (set before GLib
// reads it), where a file of the suggested name already exists.
std::filesystem::path test_home() {
  static std::filesystem::path home = [] {
    std::filesystem::path dir = shared_data_dir() / "home";
    std::filesystem::create_directories(dir / "Downloads");
    setenv("HOME", dir.c_str(), 1);
    // GLib looks up the user's download folder in a file below the config folder, so moving HOME
    // alone could still lead to a real user's setting.
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    return dir;
  }();
  return home;
}

// A file that cannot be opened reads as empty text, so a missing download fails the comparison
// instead of throwing.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WindowSmoke, PageBridgeNavigationReloadAndCleanUp) {
  // Comes before SmokeRun, whose app_ is created along with it: HOME has to be in place by then.
  std::filesystem::path downloads = test_home() / "Downloads";
  { std::ofstream(downloads / "evil_name.png") << "earlier"; }
  SmokeRun run(shared_data_dir(), "main", std::string(kToken));
  run.run();

  // The download became one plain name inside Downloads, beside the file it
  // must not replace.
  EXPECT_EQ(file_text(downloads / "evil_name.png"), "earlier");
  // The page suggested '../..\evil:name.png'. The folder parts are gone, the colon became an
  // underscore, and since evil_name.png was taken, " (1)" was added.
  EXPECT_EQ(file_text(downloads / "evil_name (1).png"), "chart-bytes");
  // The blob opened in place was saved as well (WebKit names it).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads), std::filesystem::directory_iterator()), 3);
  EXPECT_EQ(run.diagnostics_starting("app.download.saved"), 2u);

  json::Value failed = run.report("failed");
  // Checked first because its text names the error that stopped the page, which would otherwise
  // appear only as missing reports.
  ASSERT_TRUE(failed.is_null()) << json::write(failed);

  json::Value checks = run.report("checks");
  ASSERT_TRUE(checks.is_object()) << "the page never reported its checks";
  std::map<std::string, std::string> expected = {
      {"protocol", "corvane:"},
      {"page", "1"},
      {"secure", "true"},
      {"digest", "ba7816bf"},
      {"uuid", "true"},
      {"indexedDb", "true"},
      {"worker", "worker:true"},
      {"wasm", "true"},
      {"eval", "EvalError"},
      {"newFunction", "EvalError"},
      {"image", "blocked:img-src"},
      {"popup", "true"},
      {"childFrame", "bridge refused"},
      {"withoutKey", "bridge refused"},
      {"event", "from-native"},
      {"providers", "6"},
      {"close", "Command plugin:window|close not allowed by ACL"},
      {"openHttp", "Not allowed to open url http://127.0.0.1:59999/"},
      {"openWith", "Not allowed to open url https://example.com/x with firefox"},
      {"openHttps", "null"},
      {"unknown", "Command no_such_command not found"},
      {"appName", "Corvane Zozi"},
      {"largeEcho", "large,small"},
      {"fullscreen", "on,off"},
      {"afterBlobNav", "Corvane Zozi"},
  };
  // Compares the keys listed above and no others, so a new finding in main.js is not tested until
  // it has an entry here.
  for (const auto& [key, want] : expected) EXPECT_EQ(member_text(checks, key), want) << key;
  // A single entry: the http address and the request to open with firefox were refused before they
  // reached the launcher.
  EXPECT_EQ(run.opened_urls(), std::vector<std::string>{"https://example.com/x"});
  // One line for the child frame's message and one for the message without the key.
  EXPECT_EQ(run.diagnostics_starting("app.bridge.refused reason=not_main_frame"), 2u);

  // The outside address was refused before any load started.
  json::Value navigated = run.report("navigated");
  ASSERT_TRUE(navigated.is_object());
  EXPECT_EQ(member_text(navigated, "href"), "corvane://app/index.html?phase=main");
  EXPECT_EQ(run.loads_started_at("navigated"), run.loads_started_at("checks"));
  EXPECT_EQ(run.diagnostics_starting("app.window.navigation_refused url=http://127.0.0.1:59999/elsewhere"), 1u);

  // The new page works; the five calls of the old one were answered to
  // nobody.
  json::Value reloaded = run.report("reloaded");
  ASSERT_TRUE(reloaded.is_object());
  EXPECT_EQ(member_text(reloaded, "page"), "2");
  EXPECT_EQ(member_text(reloaded, "answer"), "7");
  EXPECT_EQ(run.diagnostics_starting("app.bridge.reply_dropped page=1"), 5u);

  // Two page loads and the window's destruction: three clean-ups, the last
  // one exactly once.
  EXPECT_EQ(run.loads_started(), 2);
  EXPECT_EQ(run.destroyed(), 1);
  EXPECT_EQ(run.api_epoch(), 3u);
}

// Needs the main test to have run earlier in the same process, as that stored the token in the
// shared folder. The same executable is started again with a filter for RestartChild, so the
// storage is read by a process that shares no memory with the writer.
TEST(WindowSmoke, LocalStorageSurvivesARestart) {
  std::string data = shared_data_dir().string();
  std::string data_env = "CZ_SMOKE_DATA=" + data;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(data_env);
  std::vector<char*> env;
  // Pointers are taken only once env_text is complete, because a later push_back could move the
  // strings. The list has to end with a null pointer.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=WindowSmoke.RestartChild";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A crash ends the child by signal and fails the first half; a failed check in it gives a
  // non-zero exit code and fails the second.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "restarted window failed";
  std::filesystem::remove_all(shared_data_dir());
}

// The second process of the restart test.
TEST(WindowSmoke, RestartChild) {
  // In an ordinary run the variable is unset and there is no stored token to look for, so the test
  // steps aside.
  if (!std::getenv("CZ_SMOKE_DATA")) GTEST_SKIP() << "run by LocalStorageSurvivesARestart";
  SmokeRun run(shared_data_dir(), "restart", "unused");
  run.run();
  json::Value restart = run.report("restart");
  ASSERT_TRUE(restart.is_object()) << "the restarted page never reported";
  EXPECT_EQ(member_text(restart, "token"), kToken);
}

}  // namespace
