// corvane-zozi --mcp-stdio as an outside MCP client starts it, against
// cz-mcp-host: the environment rules, the runtime-file search, pairing (and
// what a process squatting on the broker's port learns from it), admission
// while idle sockets churn, relaying both ways, and the exit codes and
// messages.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../ai_mcp/support.h"
#include "json/reader.h"

extern char** environ;

namespace corvane_zozi_lib::ai_mcp {
namespace {

namespace fs = std::filesystem;
using namespace ai_mcp::testing;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kGeneric = "Corvane MCP: connection closed or invalid local configuration\n";

// A child process with pipes on its three standard streams.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args, vars;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    vars.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), vars.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_reader_ = std::thread([this, fd = err[0]] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        std::lock_guard lock(mutex_);
        stderr_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  ~Child() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_stdin();
    ::close(stdout_);
    if (stderr_reader_.joinable()) stderr_reader_.join();
  }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The next line of standard output (without the LF), waiting at most `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = kSafetyWait) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto lf = buffered_.find('\n'); lf != std::string::npos) {
        std::string out = buffered_.substr(0, lf);
        buffered_.erase(0, lf + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      buffered_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The exit status, waiting at most `limit`; none when it is still running.
  std::optional<int> wait(std::chrono::milliseconds limit = kSafetyWait) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Everything the child wrote to standard error; complete once it has exited.
  std::string error_output() {
    if (exited_ && stderr_reader_.joinable()) stderr_reader_.join();
    std::lock_guard lock(mutex_);
    return stderr_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffered_;
  std::thread stderr_reader_;
  std::mutex mutex_;
  std::string stderr_;
  bool exited_ = false;
};

std::vector<std::string> base_environment() {
  std::vector<std::string> env = {"NO_PROXY=*"};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  return env;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "cz-mcp-e2e-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// cz-mcp-host on a fresh storage folder, with its start reply read.
class Host {
 public:
  Host() : child_({CZ_MCP_HOST_PATH}, environment()) {
    auto first = child_.line();
    EXPECT_TRUE(first.has_value());
    auto reply = json::read(first.value_or("{}"));
    EXPECT_TRUE(reply && reply->find("ok") && reply->find("ok")->as_bool()) << first.value_or("");
    if (!reply || !reply->find("value")) return;
    const json::Value& info = *reply->find("value");
    token = info.find("token")->as_string();
    runtime_file = info.find("runtimeFile")->as_string();
    port = static_cast<std::uint16_t>(info.find("port")->as_u64());
  }
  Child& child() { return child_; }
  // Waits for a host output line that contains `text`, each line at most `limit`.
  bool saw(std::string_view text, std::chrono::milliseconds limit = kSafetyWait) {
    while (auto line = child_.line(limit)) {
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }

  TempDir storage;
  std::string token;
  std::string runtime_file;
  std::uint16_t port = 0;

 private:
  std::vector<std::string> environment() {
    auto env = base_environment();
    env.push_back("CORVANE_WORKSPACE_ROOT=" + storage.path().string());
    return env;
  }
  Child child_;
};

std::vector<std::string> bridge_environment(const std::vector<std::string>& extra) {
  auto env = base_environment();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

Child bridge(const std::vector<std::string>& extra) {
  return Child({CORVANE_ZOZI_PATH, "--mcp-stdio"}, bridge_environment(extra));
}

TEST(McpStdioBridge, RelaysBothWaysAndExitsZeroWhenTheBrokerStops) {
  Host host;
  ASSERT_FALSE(host.token.empty());
  struct stat st;
  ASSERT_EQ(::stat((host.storage.path() / "mcp-token-v1.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Child client = bridge({"CORVANE_MCP_TOKEN=" + host.token, "CORVANE_MCP_RUNTIME_FILE=" + host.runtime_file,
                         "CORVANE_MCP_PORT=not-used-with-a-runtime-file"});
  ASSERT_TRUE(client.write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\r\n"));
  auto initialized = client.line();
  ASSERT_TRUE(initialized) << client.error_output();
  EXPECT_NE(initialized->find("\"serverInfo\""), std::string::npos) << *initialized;
  EXPECT_TRUE(host.saw(R"(\"params\":{}}")"));  // the broker got the line without its CR
  ASSERT_TRUE(client.write(
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"echo","arguments":{"text":"héllo"}}})"
      "\n"));
  EXPECT_EQ(client.line(), R"({"jsonrpc":"2.0","id":"c","result":{"content":[{"type":"text","text":"héllo"}]}})");
  ASSERT_TRUE(host.child().write("tools_changed\n"));
  EXPECT_EQ(client.line(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  ASSERT_TRUE(host.child().write("stop\n"));
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(client.error_output(), "");
  EXPECT_FALSE(fs::exists(host.runtime_file));
}

// An input line too long for the broker is read to its end by the bridge,
// never held whole, and answered on standard output as the broker answers
// one, with the id it carries after its params; the session goes on.
TEST(McpStdioBridge, AnOverlongInputLineIsAnsweredAndTheSessionGoesOn) {
  Host host;
  ASSERT_FALSE(host.token.empty());
  Child client = bridge({"CORVANE_MCP_TOKEN=" + host.token, "CORVANE_MCP_RUNTIME_FILE=" + host.runtime_file});
  ASSERT_TRUE(client.write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"));
  ASSERT_TRUE(client.line()) << client.error_output();
  std::string overlong = R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo","arguments":{"text":")";
  overlong.append(kClientLineLimit, 'x');
  overlong += R"("}},"id":"big"})";
  ASSERT_TRUE(client.write(overlong + "\n"));
  EXPECT_EQ(client.line(), R"({"jsonrpc":"2.0","id":"big","error":{"code":-32700,"message":")" +
                               std::string(kOversizedLineMessage) + "\"}}");
  ASSERT_TRUE(client.write(
      R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"echo","arguments":{"text":"after"}}})"
      "\n"));
  EXPECT_EQ(client.line(), R"({"jsonrpc":"2.0","id":"c","result":{"content":[{"type":"text","text":"after"}]}})");
  ASSERT_TRUE(host.child().write("stop\n"));
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(client.error_output(), "");
}

// An input line the client pauses in the middle of waits for its end (the
// client's own process may be busy while it writes a large line): the line
// then reaches the broker whole and the session goes on.
TEST(McpStdioBridge, AnInputLinePausedMidwayArrivesWhole) {
  Host host;
  ASSERT_FALSE(host.token.empty());
  Child client = bridge({"CORVANE_MCP_TOKEN=" + host.token, "CORVANE_MCP_RUNTIME_FILE=" + host.runtime_file});
  ASSERT_TRUE(host.saw(R"("kind":"opened")"));
  ASSERT_TRUE(client.write(R"({"jsonrpc":"2.0","id":1,)"));
  // Past the loopback connection's line time: the bridge is still there.
  EXPECT_EQ(client.wait(4s), std::nullopt) << client.error_output();
  ASSERT_TRUE(client.write(R"("method":"initialize","params":{}})"
                           "\n"));
  auto initialized = client.line();
  ASSERT_TRUE(initialized) << client.error_output();
  EXPECT_NE(initialized->find("\"serverInfo\""), std::string::npos) << *initialized;
  client.close_stdin();
  EXPECT_EQ(client.wait(), 0) << client.error_output();
  EXPECT_TRUE(host.saw(R"("kind":"closed")"));
  EXPECT_EQ(client.error_output(), "");
}

TEST(McpStdioBridge, RefusalsPrintTheirMessageAndExitOne) {
  Host host;
  ASSERT_FALSE(host.token.empty());
  std::string other_case = host.token;
  for (char& c : other_case) c = static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
  const std::string port = std::to_string(host.port);
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"CORVANE_MCP_TOKEN=" + host.token},
      {"CORVANE_MCP_TOKEN=" + host.token.substr(1), "CORVANE_MCP_PORT=" + port},
      {"CORVANE_MCP_TOKEN=" + other_case, "CORVANE_MCP_PORT=" + port},
      {"CORVANE_MCP_TOKEN=" + host.token, "CORVANE_MCP_PORT="},
      {"CORVANE_MCP_TOKEN=" + host.token, "CORVANE_MCP_PORT=65536"},
      {"CORVANE_MCP_TOKEN=" + host.token, "CORVANE_MCP_PORT=-1"},
      {"CORVANE_MCP_TOKEN=" + host.token, "CORVANE_MCP_PORT=0"},
      {"CORVANE_MCP_TOKEN=" + host.token, "CORVANE_MCP_PORT= " + port},
      {"CORVANE_MCP_TOKEN=" + host.token, "CORVANE_MCP_RUNTIME_FILE=/" + std::string(4096, 'a')},
  };
  // Each is refused at once: before a bridge started just ahead of it, whose
  // runtime file never appears, ends its 10 s search.
  TempDir nowhere;
  for (const auto& env : refused) {
    Child searcher = bridge({"CORVANE_MCP_TOKEN=" + host.token,
                             "CORVANE_MCP_RUNTIME_FILE=" + (nowhere.path() / "mcp-runtime-v1.json").string()});
    Child client = bridge(env);
    client.close_stdin();
    EXPECT_EQ(client.wait(), 1) << (env.empty() ? "" : env.back().substr(0, 60));
    EXPECT_EQ(client.error_output(), kGeneric);
    EXPECT_FALSE(searcher.wait(0ms).has_value()) << "refused at once, not after a search";
  }
  // Port mode with "+" or a leading zero, and a runtime-file value that is
  // not UTF-8 (port mode then): each pairs, then ends with its input.
  for (const std::string& variable : {"CORVANE_MCP_PORT=+" + port, "CORVANE_MCP_PORT=0" + port}) {
    for (const std::string& runtime : {std::string(), std::string("CORVANE_MCP_RUNTIME_FILE=/tmp/\xFF")}) {
      std::vector<std::string> env = {"CORVANE_MCP_TOKEN=" + host.token, variable};
      if (!runtime.empty()) env.push_back(runtime);
      Child client = bridge(env);
      client.close_stdin();
      EXPECT_EQ(client.wait(), 0) << variable << " " << runtime.size() << ": " << client.error_output();
    }
  }
}

TEST(McpStdioBridge, TheSessionLimitHasItsOwnMessage) {
  Host host;
  ASSERT_FALSE(host.token.empty());
  std::vector<std::unique_ptr<LineClient>> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(std::make_unique<LineClient>(host.port));
    ASSERT_EQ(holders.back()->pair(host.token), "{\"ready\":1}");
  }
  Child client = bridge({"CORVANE_MCP_TOKEN=" + host.token, "CORVANE_MCP_PORT=" + std::to_string(host.port)});
  EXPECT_EQ(client.wait(), 1);
  EXPECT_EQ(client.error_output(),
            "Corvane MCP: session limit reached (limit 8); close an unused MCP client and retry\n");
}

// Runtime files that must not be trusted: each bridge searches for its 10 s
// and fails; they run side by side. One written late is still found.
TEST(McpStdioBridge, TheRuntimeFileSearchRefusesUntrustedFiles) {
  Host host;
  ASSERT_FALSE(host.token.empty());
  TempDir dirs;
  const std::string good = [&] {
    std::ifstream in(host.runtime_file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  auto make = [&](std::string_view name) {
    fs::path dir = dirs.path() / name;
    fs::create_directories(dir);
    return dir / "mcp-runtime-v1.json";
  };
  auto put = [](const fs::path& path, std::string_view text, fs::perms perms = fs::perms(0600)) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
  };
  std::vector<std::pair<std::string, std::string>> cases;  // name, path
  {
    auto path = make("symlink");
    fs::create_symlink(host.runtime_file, path);
    cases.emplace_back("symlink", path.string());
  }
  {
    auto path = make("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    cases.emplace_back("fifo", path.string());
  }
  {
    auto path = make("directory");
    fs::create_directory(path);
    cases.emplace_back("directory", path.string());
  }
  {
    auto path = make("name").parent_path() / "mcp-runtime-v2.json";
    put(path, good);
    cases.emplace_back("wrong name", path.string());
  }
  {
    auto path = make("large");
    put(path, good + std::string(8193 - good.size(), ' '));
    cases.emplace_back("8193 bytes", path.string());
  }
  {
    auto path = make("group-writable");
    put(path, good, fs::perms(0620));
    cases.emplace_back("group-writable", path.string());
  }
  {
    auto path = make("extra");
    put(path, good.substr(0, good.size() - 1) + ",\"x\":1}");
    cases.emplace_back("extra member", path.string());
  }
  cases.emplace_back("relative", "mcp-runtime-v1.json");
  const auto late = make("late");

  const auto started = Clock::now();
  std::vector<std::unique_ptr<Child>> clients;
  for (const auto& [name, path] : cases) {
    clients.push_back(std::make_unique<Child>(
        std::vector<std::string>{CORVANE_ZOZI_PATH, "--mcp-stdio"},
        bridge_environment({"CORVANE_MCP_TOKEN=" + host.token, "CORVANE_MCP_RUNTIME_FILE=" + path,
                            "CORVANE_MCP_PORT=" + std::to_string(host.port)})));
  }
  Child late_client = bridge({"CORVANE_MCP_TOKEN=" + host.token, "CORVANE_MCP_RUNTIME_FILE=" + late.string()});
  std::this_thread::sleep_for(1500ms);
  put(late, good);
  late_client.close_stdin();
  EXPECT_EQ(late_client.wait(), 0) << late_client.error_output();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    clients[i]->close_stdin();
    EXPECT_EQ(clients[i]->wait(30s), 1) << cases[i].first;
    EXPECT_EQ(clients[i]->error_output(), kGeneric) << cases[i].first;
  }
  EXPECT_GE(Clock::now() - started, 9500ms) << "the search lasts its 10 s";
}

// A process of this user squatting on the port that a runtime file names,
// and relaying lines between the bridge and the real broker: it sees the
// bridge's hello and nothing else, and nothing it saw pairs it later.
TEST(McpStdioBridge, ASquatterOnTheRuntimeFilesPortLearnsNothingItCanPairWith) {
  Host host;
  ASSERT_FALSE(host.token.empty());
  auto listener = platform::LoopbackListener::open();
  ASSERT_TRUE(listener.ok());
  TempDir stale;
  const fs::path runtime_file = stale.path() / "mcp-runtime-v1.json";
  std::ofstream(runtime_file) << contracts::encode_runtime_endpoint(std::string(32, 'a'), (*listener)->port());
  fs::permissions(runtime_file, fs::perms(0600));

  std::string from_bridge;  // every byte the bridge sent the squatter
  std::optional<std::string> relayed_challenge;
  std::thread squatter([&] {
    std::shared_ptr<platform::LoopbackStream> bridge_side;
    for (int i = 0; i < 800 && !bridge_side; ++i) {
      auto accepted = (*listener)->accept();
      if (accepted.status == platform::LoopbackListener::AcceptStatus::accepted) {
        bridge_side = accepted.stream;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    if (!bridge_side) return;
    LineClient broker_side(host.port);
    BufferedReader reader(*bridge_side);
    for (;;) {
      auto line = read_line_limited(reader, 1 << 20, nullptr, std::chrono::milliseconds(kSafetyWait));
      if (!line || !*line) return;
      from_bridge += **line + "\n";
      if (relayed_challenge) continue;
      broker_side.send_line(**line);
      relayed_challenge = broker_side.line();
      if (relayed_challenge) bridge_side->write_all(*relayed_challenge + "\n", 5s);
    }
  });
  Child client = bridge({"CORVANE_MCP_TOKEN=" + host.token, "CORVANE_MCP_RUNTIME_FILE=" + runtime_file.string()});
  client.close_stdin();
  EXPECT_EQ(client.wait(), 1);
  EXPECT_EQ(client.error_output(), kGeneric);
  squatter.join();

  // One line, the hello: no token, and no proof of the bridge's.
  ASSERT_TRUE(relayed_challenge.has_value()) << "the squatter relayed the real broker's challenge";
  ASSERT_FALSE(from_bridge.empty());
  EXPECT_EQ(from_bridge.find('\n'), from_bridge.size() - 1) << from_bridge;
  auto hello = contracts::decode_pairing_hello(from_bridge.substr(0, from_bridge.size() - 1));
  ASSERT_TRUE(hello.ok()) << from_bridge;
  EXPECT_EQ(from_bridge.find(host.token), std::string::npos);

  // Replaying the hello and offering every proof it has seen pairs nothing.
  auto old_challenge = contracts::decode_pairing_challenge(*relayed_challenge);
  ASSERT_TRUE(old_challenge.ok());
  for (int offer = 0; offer < 2; ++offer) {
    LineClient replay(host.port);
    ASSERT_TRUE(replay.send(from_bridge));
    auto answer = replay.line();
    ASSERT_TRUE(answer);
    auto challenge = contracts::decode_pairing_challenge(*answer);
    ASSERT_TRUE(challenge.ok());
    ASSERT_TRUE(
        replay.send_line(contracts::encode_pairing_proof(offer == 0 ? old_challenge->proof : challenge->proof)));
    EXPECT_TRUE(replay.closed());
  }
  EXPECT_FALSE(host.saw(R"("kind":"opened")", 500ms));
}

// A bridge and a broker that hold different tokens: the bridge finds out
// from the broker's proof at once, writes nothing more and fails.
TEST(McpStdioBridge, AWrongTokenOnEitherSideFailsClosed) {
  Host host;
  ASSERT_FALSE(host.token.empty());
  RecordingSink other_events;
  const std::string other_token(64, 'd');
  auto other = broker::start_server(other_events.sink(), other_token);
  ASSERT_TRUE(other.ok());
  const struct {
    const char* name;
    std::string token;
    std::uint16_t port;
  } cases[] = {
      {"the bridge's token is wrong", other_token, host.port},
      {"the broker's token is wrong", host.token, (*other)->port()},
  };
  for (const auto& c : cases) {
    Child client = bridge({"CORVANE_MCP_TOKEN=" + c.token, "CORVANE_MCP_PORT=" + std::to_string(c.port)});
    client.close_stdin();
    EXPECT_EQ(client.wait(), 1) << c.name;
    EXPECT_EQ(client.error_output(), kGeneric) << c.name;
  }
  EXPECT_FALSE(host.saw(R"("kind":"opened")", 500ms));
  EXPECT_TRUE(other_events.events().empty());
  broker::stop(**other);
}

// A broker played by the test, proving `broker_token` over the real
// connection: what the bridge sends after the challenge (its proof, when it
// accepted the broker's), until it closes the connection.
std::optional<std::string> lines_after_challenge(const std::string& bridge_token, const std::string& broker_token) {
  auto listener = platform::LoopbackListener::open();
  EXPECT_TRUE(listener.ok());
  if (!listener) return std::nullopt;
  Child client = bridge({"CORVANE_MCP_TOKEN=" + bridge_token, "CORVANE_MCP_PORT=" + std::to_string((*listener)->port())});
  std::shared_ptr<platform::LoopbackStream> stream;
  for (const auto deadline = Clock::now() + kSafetyWait; !stream && Clock::now() < deadline;) {
    auto accepted = (*listener)->accept();
    if (accepted.status == platform::LoopbackListener::AcceptStatus::accepted) {
      stream = accepted.stream;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(stream) << "the bridge connected";
  if (!stream) return std::nullopt;
  BufferedReader reader(*stream);
  auto hello_line = read_line_limited(reader, 1 << 20, nullptr, std::chrono::milliseconds(kSafetyWait));
  EXPECT_TRUE(hello_line && *hello_line);
  if (!hello_line || !*hello_line) return std::nullopt;
  auto hello = contracts::decode_pairing_hello(**hello_line);
  EXPECT_TRUE(hello.ok()) << **hello_line;
  if (!hello) return std::nullopt;
  const std::string nonce(64, 'e');
  const PairingTranscript transcript{hello->nonce, nonce, stream->remote_port(), (*listener)->port()};
  stream->write_all(
      contracts::encode_pairing_challenge(nonce, pairing_proof(broker_token, PairingRole::broker, transcript)) + "\n",
      5s);
  // The bridge either closes (the broker's proof failed) or sends its proof
  // and waits for the ready line, which never comes: the connection is
  // closed after one more line.
  std::string after;
  if (auto line = read_line_limited(reader, 1 << 20, nullptr, std::chrono::milliseconds(kSafetyWait));
      line && *line) {
    after = **line + "\n";
  }
  stream->shutdown_both();
  client.close_stdin();
  EXPECT_EQ(client.wait(), 1);
  EXPECT_EQ(client.error_output(), kGeneric);
  return after;
}

// The bridge checks the broker's proof before it sends its own: with a
// broker of another token it writes nothing after its hello; with the same
// token it answers with its proof (so the first check can fail).
TEST(McpStdioBridge, SendsNoProofToABrokerThatProvedAnotherToken) {
  const std::string token(64, '1');
  auto answered = lines_after_challenge(token, token);
  ASSERT_TRUE(answered.has_value());
  EXPECT_NE(answered->find("proof"), std::string::npos) << *answered;
  auto refused = lines_after_challenge(token, std::string(64, '2'));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, "");
}

// Fifty idle sockets, reopened one after another and each sending a hello it
// cannot follow up, never keep a bridge from pairing at its first attempt:
// they only ever evict each other. A bridge has until kMaxUnpaired newer
// sockets arrive to pair; one every 200 ms leaves it 800 ms, which a busy
// machine needs.
TEST(McpStdioBridge, PairsAtTheFirstAttemptWhileFiftyIdleSocketsChurn) {
  Host host;
  ASSERT_FALSE(host.token.empty());
  std::atomic<bool> churning{true};
  std::atomic<int> opened{0};
  std::thread churner([&] {
    const std::string hello = contracts::encode_pairing_hello(std::string(64, 'c')) + "\n";
    std::deque<int> sockets;
    while (churning.load()) {
      if (sockets.size() >= 50) {
        ::close(sockets.front());
        sockets.pop_front();
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(host.port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        sockets.push_back(fd);
        opened.fetch_add(1);
      } else if (fd >= 0) {
        ::close(fd);
      }
      if (sockets.size() >= 50) std::this_thread::sleep_for(200ms);
    }
    for (int fd : sockets) ::close(fd);
  });
  while (opened.load() < 50) std::this_thread::sleep_for(10ms);
  int paired = 0;
  for (int run = 0; run < 20; ++run) {
    Child client = bridge({"CORVANE_MCP_TOKEN=" + host.token, "CORVANE_MCP_PORT=" + std::to_string(host.port)});
    client.close_stdin();
    const auto status = client.wait();
    EXPECT_EQ(status, 0) << "run " << run << ": " << client.error_output();
    if (status == 0) ++paired;
  }
  churning.store(false);
  churner.join();
  EXPECT_EQ(paired, 20);
  EXPECT_GT(opened.load(), 50) << "the sockets churned while the bridges paired";
}

// Run as root: a listener of nobody on a port the bridge is told to use.
// The bridge refuses it before it sends a byte.
TEST(McpStdioBridge, NeverPairsWithAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here on. Reports the port, then how
    // many bytes the one client sent (-1 when none connected).
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::_exit(11);
    }
    const std::uint16_t port = ntohs(address.sin_port);
    if (::write(report[1], &port, sizeof port) != sizeof port) ::_exit(12);
    int received = -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) {
      const int connection = ::accept(fd, nullptr, nullptr);
      received = 0;
      char buffer[256];
      pollfd q{connection, POLLIN, 0};
      for (ssize_t n = 1; n > 0 && ::poll(&q, 1, 3000) == 1;) {
        n = ::read(connection, buffer, sizeof buffer);
        if (n > 0) received += static_cast<int>(n);
      }
    }
    ::_exit(::write(report[1], &received, sizeof received) == sizeof received ? 0 : 13);
  }
  ::close(report[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(report[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  Child client = bridge({"CORVANE_MCP_TOKEN=" + std::string(64, 'a'), "CORVANE_MCP_PORT=" + std::to_string(port)});
  client.close_stdin();
  EXPECT_EQ(client.wait(), 1);
  EXPECT_EQ(client.error_output(), kGeneric);
  int received = -2;
  EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(received, 0) << "-1: the bridge never connected";
}

}  // namespace
}  // namespace corvane_zozi_lib::ai_mcp
