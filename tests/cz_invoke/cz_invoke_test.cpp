// cz-invoke end to end: the built tool as a child process with a fresh
// workspace root, fed request lines on stdin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "json/value.h"

// Starts the built tool as a child process, writes request lines to its stdin and checks the JSON
// lines it prints. run_tool owns both pipes and the process: a thread feeds the input while the
// caller's thread collects output until end of file or the time limit, then the child is reaped
// and the output split into lines. The fixture gives each test its own temporary directory and a
// root path inside it, which is passed to the tool through the environment. State lasts between
// two runs in one test because both get the same root. Tests compare either the raw line, where
// exact text matters, or the parsed value.
extern char** environ;

namespace corvane_zozi_lib::cz_invoke_testing {
namespace {

namespace fs = std::filesystem;

// Bounds a whole run, not a single read, so a tool that keeps printing slowly is stopped as well.
constexpr auto kRunLimit = std::chrono::seconds(60);

// What one finished run left behind: how it ended, and its stdout without the newlines.
struct ToolRun {
  int status = -1;  // raw wait status
  std::vector<std::string> lines;
  // A line that does not parse fails the test but still gets an entry, so values()[i] keeps
  // matching lines[i].
  std::vector<json::Value> values() const {
    std::vector<json::Value> out;
    for (const auto& line : lines) {
      auto parsed = json::read(line);
      EXPECT_TRUE(parsed.ok()) << "not a JSON line: " << line;
      out.push_back(parsed ? *parsed : json::Value());
    }
    return out;
  }
  // A tool ended by a signal has no exit code, so WIFEXITED has to be asked first.
  bool exited_cleanly() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs cz-invoke with `input` on stdin and CORVANE_WORKSPACE_ROOT=root.
ToolRun run_tool(const std::string& input, const fs::path& root) {
  // O_CLOEXEC keeps the parent's pipe ends out of the child. A child that inherited the write end
  // of its own stdin would not see end of file there. The dup2 actions below give it descriptors 0
  // and 1 without the flag.
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    // The tool runs offline: no test variable of the caller points it anywhere.
    const std::string_view entry(*e);
    if (!entry.starts_with("CORVANE_WORKSPACE_ROOT=") && !entry.starts_with("CORVANE_TEST_")) {
      env_text.emplace_back(entry);
    }
  }
  // The inherited entry was filtered out above, so the child finds exactly one root.
  env_text.push_back("CORVANE_WORKSPACE_ROOT=" + root.string());
  std::vector<char*> envp;
  // The pointers are taken once env_text is complete, because another emplace_back could move the
  // strings and leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string path = CZ_INVOKE_PATH;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // posix_spawn returns the error number itself. The child's pipe ends are already closed in the
  // parent by now, and the read loop depends on that: an open write end here would hold back end
  // of file.
  if (spawned != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw std::runtime_error("cannot start " + path);
  }

  // Writing needs its own thread: with a large input the tool could fill its stdout pipe while
  // this side is still writing, and both would wait for ever. Closing the descriptor afterwards is
  // what tells the tool that the input has ended. The reference to input stays valid because the
  // thread is joined before the function returns.
  std::thread writer([fd = in_pipe[1], &input] {
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });

  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  bool timed_out = false;
  char buffer[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{out_pipe[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left is worked out
    // again and the deadline is applied.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  // The kill comes before the join and waitpid, since waitpid would block for ever on a tool that
  // hangs.
  if (timed_out) ::kill(pid, SIGKILL);
  ::close(out_pipe[0]);
  writer.join();

  ToolRun run;
  ::waitpid(pid, &run.status, 0);
  // Reported after the child has been reaped, so a timeout leaves no process behind.
  EXPECT_FALSE(timed_out) << "cz-invoke did not finish";
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // Each answer has to end in a newline. A remainder without one fails the test and is not added
    // to the lines.
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated last line: " << output.substr(start);
      break;
    }
    run.lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return run;
}

class CzInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the
    // real path.
    std::string tmpl = (fs::temp_directory_path() / "cz-invoke-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    // The root is named but not created. The empty-input test relies on this when it checks that
    // the path still does not exist.
    root_ = base_ / "root";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  fs::path base_;
  fs::path root_;
};

// A missing key gives the string "<absent>" in place of a null pointer, so a comparison fails with
// a readable value and the test does not crash.
json::Value member(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found ? *found : json::Value("<absent>");
}

TEST_F(CzInvoke, SetThenLoadPrintsTwoRepliesAndTheStoreOutlivesTheProcess) {
  ToolRun run = run_tool(
      "{\"cmd\":\"workspace_state_set\",\"args\":{\"key\":\"corvane-zozi.probe.v1\",\"value\":\"x\"}}\n"
      "{\"cmd\":\"workspace_state_load\",\"args\":{}}\n",
      root_);
  EXPECT_TRUE(run.exited_cleanly());
  ASSERT_EQ(run.lines.size(), 2u);
  auto values = run.values();
  EXPECT_EQ(values[0], json::read(R"({"ok":true,"value":null})").value());
  EXPECT_EQ(member(values[1], "ok"), json::Value(true));
  EXPECT_EQ(member(member(values[1], "value"), "corvane-zozi.probe.v1"), json::Value("x"));

  // A second process with the same root has to read the value from disk. Leaving out args is
  // accepted for this command.
  ToolRun again = run_tool("{\"cmd\":\"workspace_state_load\"}\n", root_);
  ASSERT_EQ(again.lines.size(), 1u);
  EXPECT_EQ(again.lines[0], R"({"ok":true,"value":{"corvane-zozi.probe.v1":"x"}})");
}

TEST_F(CzInvoke, BadLinesGetOneErrorLineEachAndTheToolCarriesOn) {
  // 10,000 nested arrays, closed correctly, so the depth is the one thing wrong with this value.
  const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  ToolRun run = run_tool(
      "{\"cmd\":\"no_such_command\",\"args\":{}}\n"
      "{\"cmd\":\"workspace_state_set\",\"args\":{\"key\":\"corvane-zozi.deep\",\"value\":" +
          deep +
          "}}\n"
          "{\"cmd\":\"workspace_state_set\",\"args\":{\"key\":\"corvane-zozi.s\",\"value\":\"\\ud800\"}}\n"
          "not json\n"
          "{\"args\":{}}\n"
          "\n"
          "{\"cmd\":\"workspace_state_load\"}\n",
      root_);
  EXPECT_TRUE(run.exited_cleanly());
  // Seven lines go in and six answers come out, because the blank line gets none.
  ASSERT_EQ(run.lines.size(), 6u);
  auto values = run.values();
  EXPECT_EQ(values[0], json::read(R"({"ok":false,"error":"Command no_such_command not found"})").value());
  // These are the deep value, the lone surrogate, the text that is not JSON and the request
  // without cmd.
  for (std::size_t i = 1; i <= 4; ++i) {
    EXPECT_EQ(member(values[i], "ok"), json::Value(false)) << run.lines[i];
    EXPECT_TRUE(member(values[i], "error").is_string()) << run.lines[i];
  }
  // Neither the over-deep value nor the lone surrogate reached the store.
  EXPECT_EQ(run.lines[5], R"({"ok":true,"value":{}})");
}

TEST_F(CzInvoke, IdIsEchoedOnEachAnswerEvenOutOfOrder) {
  std::string input;
  constexpr int kTasks = 40;
  for (int i = 0; i < kTasks; ++i)
    input += "{\"cmd\":\"get_history_bars\",\"args\":{},\"id\":" + std::to_string(i) + "}\n";
  input += R"({"cmd":"workspace_state_load","id":{"tag":["x",null]}})"
           "\n";
  input += R"({"cmd":"ai_api_cancel","args":{"requestId":"r"},"window":"other","id":"w"})"
           "\n";
  input += R"({"cmd":"ai_api_cancel","args":{"requestId":"r"},"window":null,"id":"nw"})"
           "\n";
  input += R"({"cmd":"workspace_state_set","raw":true,"id":"raw"})"
           "\n";
  input += R"({"cmd":"ai_api_cancel","args":{"requestId":"r"}})"
           "\n";

  ToolRun run = run_tool(input, root_);
  EXPECT_TRUE(run.exited_cleanly());
  // The 40 numbered requests plus the five added one by one.
  ASSERT_EQ(run.lines.size(), kTasks + 5u);

  std::map<std::string, json::Value> by_id;
  int without_id = 0;
  for (const auto& v : run.values()) {
    const json::Value* id = v.find("id");
    if (!id) {
      ++without_id;
      EXPECT_EQ(v, json::read(R"({"ok":true,"value":null})").value());
      continue;
    }
    EXPECT_EQ(v.as_object().front().first, "id") << "id leads the line";
    // Maps each id to a distinct text key: numbers become "0" to "39", strings stay as they are,
    // and the single object id becomes "object".
    std::string key = id->is_string() ? id->as_string() : (id->is_object() ? "object" : std::to_string(id->as_u64()));
    // emplace does not overwrite, so a second answer for the same id is caught here.
    EXPECT_TRUE(by_id.emplace(key, v).second) << "answered twice: " << key;
  }
  EXPECT_EQ(without_id, 1);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(by_id.count(std::to_string(i))) << i;
    EXPECT_EQ(member(by_id[std::to_string(i)], "error"),
              json::Value("invalid args `providerId` for command `get_history_bars`: command get_history_bars missing "
                          "required key providerId"));
  }
  EXPECT_EQ(member(by_id["object"], "id"), json::read(R"({"tag":["x",null]})").value());
  // The store is empty although a set request was sent, because that request had a raw payload and
  // was refused.
  EXPECT_EQ(member(by_id["object"], "value"), json::read("{}").value());
  EXPECT_EQ(member(by_id["w"], "error"), json::Value("window_denied"));
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_TRUE(
      member(by_id["nw"], "error").as_string().rfind("invalid args `window` for command `ai_api_cancel`: ", 0) == 0)
      << run.lines.size();
  EXPECT_EQ(member(by_id["raw"], "error"),
            json::Value("invalid args `key` for command `workspace_state_set`: command workspace_state_set expected a "
                        "value for key key but the IPC call used a bytes payload"));
}

// Without --live and without CORVANE_TEST_TDX_HOSTS nothing reaches the
// public quote hosts: every TDX call answers at once, naming the variable.
TEST_F(CzInvoke, WithoutLiveTheQuoteHostsAreNeverAskedAndTheAnswerNamesTheVariable) {
  const std::string input =
      R"({"id":1,"cmd":"get_history_bars","args":{"providerId":"tdx","symbol":"SH:600000","kind":"stock",)"
      R"("resolution":"1D","adjustment":"none","count":10,"includeQuote":false,"requestIncarnation":1}})"
      "\n"
      R"({"id":2,"cmd":"get_quote_snapshot","args":{"providerId":"tdx","symbol":"SH:600000","kind":"stock"}})"
      "\n"
      R"({"id":3,"cmd":"get_tdx_recent_trades","args":{"providerId":"tdx","symbol":"SH:600000","kind":"stock",)"
      R"("count":10}})"
      "\n"
      R"({"id":4,"cmd":"benchmark_hosts","args":{}})"
      "\n";
  ToolRun run = run_tool(input, root_);
  EXPECT_TRUE(run.exited_cleanly());
  const auto values = run.values();
  ASSERT_EQ(values.size(), 4u);
  // The same checks hold for all four answers, so the order in which they arrive does not matter.
  // Here error is an object with code and message, not a plain string as in the tests above.
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(member(values[i], "ok"), json::Value(false)) << run.lines[i];
    const json::Value error = member(values[i], "error");
    EXPECT_EQ(member(error, "code"), json::Value("market_data_source_unavailable")) << run.lines[i];
    ASSERT_TRUE(member(error, "message").is_string()) << run.lines[i];
    EXPECT_NE(member(error, "message").as_string().find("CORVANE_TEST_TDX_HOSTS"), std::string::npos) << run.lines[i];
  }
}

TEST_F(CzInvoke, EmptyInputEndsAtOnce) {
  // The writer closes stdin without writing a byte, so the tool meets end of file at its first
  // read.
  ToolRun run = run_tool("", root_);
  EXPECT_TRUE(run.exited_cleanly());
  EXPECT_TRUE(run.lines.empty());
  EXPECT_FALSE(fs::exists(root_)) << "nothing was called, nothing was loaded";
}

}  // namespace
}  // namespace corvane_zozi_lib::cz_invoke_testing
