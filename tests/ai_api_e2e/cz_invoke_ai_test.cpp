// The AI API through the built cz-invoke, one call at a time: a profile in
// the in-memory credential store, then a streamed request per protocol
// against the fake AI provider.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_ai_provider.h"
#include "json/reader.h"
#include "json/writer.h"

// POSIX leaves it to the program to declare this; Tool copies the child's environment from it.
extern char** environ;

namespace corvane_zozi_lib {
namespace {

// cz-invoke as a child process, driven line by line.
class Tool {
 public:
  // Starts the tool with its input and output on pipes. If the pipes cannot be made, the
  // descriptors stay -1 and a later call() returns an empty value.
  explicit Tool(const std::string& root, std::vector<std::string> extra_env = {}) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child. If it inherited the write end
    // of its own input, it would never see end of file and the destructor would wait forever. The
    // copies made by dup2 below do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env_text{"CORVANE_TEST_CREDENTIAL_STORE=memory", "CORVANE_WORKSPACE_ROOT=" + root};
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      // CORVANE_ variables of the calling environment are left out, so that the entries set above
      // are the ones the child sees.
      if (entry.rfind("CORVANE_", 0) != 0) env_text.push_back(entry);
    }
    std::vector<char*> env;
    // These pointers lead into the strings of env_text, which must not grow or change until the
    // spawn is done. The list has to end with a null pointer.
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(CZ_INVOKE_PATH), nullptr};
    if (posix_spawn(&pid_, CZ_INVOKE_PATH, &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed here by now, so a read reports end of file once the tool has
    // exited.
    to_ = in[1];
    from_ = out[0];
  }
  ~Tool() {
    // Closing the input comes first, because its end of file is what tells the tool to stop.
    // Waiting before that could block forever. The output pipe stays open until the child has
    // gone.
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (from_ >= 0) ::close(from_);
  }

  // Sends one call and returns its answer line parsed ({"ok":..,"value"|"error":..}).
  json::Value call(const std::string& cmd, const std::string& args_json) {
    // The arguments are inserted as they are, so the caller must pass valid JSON without line
    // feeds, since one line is one call. A failed or partial write gives an empty value.
    const std::string line = R"({"cmd":")" + cmd + R"(","args":)" + args_json + "}\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    std::string answer;
    // A read may bring half a line or more than one, so the buffer is searched before more is
    // read, and what follows the line feed is kept for the next call.
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        answer = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        break;
      }
      pollfd p{from_, POLLIN, 0};
      // A tool that stays silent for 60 seconds fails the call instead of hanging the test.
      if (::poll(&p, 1, 60'000) <= 0) return {};
      char buf[65536];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    auto parsed = json::read(answer);
    return parsed ? *parsed : json::Value();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// Nothing is escaped here, so the endpoint and protocol must not contain quotes or backslashes.
std::string settings_json(const std::string& endpoint, const char* protocol) {
  return R"({"protocol":")" + std::string(protocol) + R"(","endpoint":")" + endpoint +
         R"(","model":"m","stream":true,"tools":false,"includeUsage":false,"chatTokenField":"max_tokens",)"
         R"("maxTokens":1000,"timeoutSeconds":60,"allowLocalHttp":true})";
}

TEST(CzInvokeAiApi, ProfileThenAStreamedRequestPerProtocol) {
  auto provider = fakes::FakeAiProvider::start();
  ASSERT_TRUE(provider) << provider.error();
  const auto root = std::filesystem::temp_directory_path() / ("cz-ai-e2e-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  // One process serves all three protocols because the profile lives in its memory and would be
  // lost with it.
  Tool tool(root.string());

  EXPECT_EQ(tool.call("ai_api_load", "{}"), *json::read(R"({"ok":true,"value":null})"));
  std::string revision;
  int request_number = 0;
  const char* protocols[] = {"chat", "responses", "anthropic"};
  for (const char* protocol : protocols) {
    auto golden = fakes::load_golden_stream(protocol);
    ASSERT_TRUE(golden);
    (*provider)->set_reply({200, "text/event-stream", {}, {}, {golden->bytes}});
    // The first configure sends null, as no profile exists yet; the following rounds must name the
    // revision they replace.
    const std::string expected = revision.empty() ? "null" : "\"" + revision + "\"";
    auto configured = tool.call("ai_api_configure",
                                R"({"input":{"settings":)" + settings_json((*provider)->base_url() + "/v1", protocol) +
                                    R"(,"key":"sk-e2e","remember":true,"expectedRevision":)" + expected + "}}");
    ASSERT_TRUE(configured.find("ok") && configured.find("ok")->as_bool()) << json::write(configured);
    revision = configured.find("value")->find("revision")->as_string();
    EXPECT_TRUE(configured.find("value")->find("hasKey")->as_bool());
    // The whole answer is searched as text, so the key would be noticed in any field.
    EXPECT_EQ(json::write(configured).find("sk-e2e"), std::string::npos) << "the key never comes back";

    auto loaded = tool.call("ai_api_load", "{}");
    EXPECT_EQ(loaded.find("value")->find("revision")->as_string(), revision);

    // 32 hex digits, a hyphen and a number from 100 up give the 36 characters an id needs, with a
    // different id in each round.
    const std::string id = "0123456789abcdef0123456789ABCDEF-" + std::to_string(100 + request_number++);
    auto started = tool.call("ai_api_start", R"({"requestId":")" + id + R"(","profileRevision":")" + revision +
                                                 R"(","payload":{"model":"m","stream":true}})");
    ASSERT_EQ(json::write(started), R"({"ok":true,"value":null})") << protocol;
    std::vector<std::string> events;
    // Reads until an answer is not a plain event. That answer must be done, so an error in
    // mid-stream fails here and not as a shorter list of events.
    for (;;) {
      auto next = tool.call("ai_api_next", R"({"requestId":")" + id + "\"}");
      ASSERT_TRUE(next.find("ok") && next.find("ok")->as_bool()) << json::write(next);
      const auto& event = *next.find("value");
      if (event.find("kind")->as_string() != "event") {
        EXPECT_EQ(json::write(event), R"({"kind":"done"})") << protocol;
        break;
      }
      events.push_back(event.find("data")->as_string());
    }
    EXPECT_EQ(events, golden->events) << protocol;
  }
  auto forgot = tool.call("ai_api_forget", "{}");
  EXPECT_EQ(forgot, *json::read(R"({"ok":true,"value":null})"));
  // After forgetting, load gives null again, as it did before the first configure.
  EXPECT_EQ(tool.call("ai_api_load", "{}"), *json::read(R"({"ok":true,"value":null})"));
  std::filesystem::remove_all(root);
}

TEST(CzInvokeAiResultFiles, FilesLandInTheResultRootWithNumberedNames) {
  const auto base = std::filesystem::temp_directory_path() / ("cz-result-e2e-" + std::to_string(::getpid()));
  const auto root = base / "results";
  Tool tool(base.string(), {"CORVANE_RESULT_ROOT=" + root.string()});
  std::vector<std::string> tickets;
  // The same name is requested three times before anything is committed, so a pending file already
  // takes its name and the next one gets a number.
  for (const char* expected : {"report.md", "report-2.md", "report-3.md"}) {
    auto prepared = tool.call("ai_result_prepare",
                              R"({"input":{"destination":"downloads","folder":"ai/out","filename":"report.md",)"
                              R"("content":"# \u62a5\u544a\n"}})");
    ASSERT_TRUE(prepared.find("ok") && prepared.find("ok")->as_bool()) << json::write(prepared);
    EXPECT_EQ(prepared.find("value")->find("filename")->as_string(), expected);
    EXPECT_EQ(prepared.find("value")->find("displayPath")->as_string(), std::string("测试输出/ai/out/") + expected);
    tickets.push_back(prepared.find("value")->find("ticket")->as_string());
  }
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(json::write(tool.call("ai_result_commit", R"({"ticket":")" + tickets[i] + "\"}")),
              R"({"ok":true,"value":null})");
  }
  // The third file is rolled back, so report-3.md must be missing from the listing below.
  EXPECT_EQ(json::write(tool.call("ai_result_rollback", R"({"ticket":")" + tickets[2] + "\"}")),
            R"({"ok":true,"value":null})");
  // A ticket works once: committing the first again is an error.
  EXPECT_EQ(json::write(tool.call("ai_result_commit", R"({"ticket":")" + tickets[0] + "\"}")),
            R"({"ok":false,"error":"result_file_unavailable"})");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root / "ai" / "out")) names.push_back(e.path().filename());
  // Directory order is unspecified, hence the sort. report-2.md comes first because "-" sorts
  // before ".".
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"report-2.md", "report.md"})) << "no pending file remains";
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace corvane_zozi_lib
