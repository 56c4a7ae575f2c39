#include "ai_mcp/stdio/stdio_bridge.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support.h"

namespace corvane_zozi_lib::ai_mcp::stdio {
namespace {

using namespace ai_mcp::testing;

// The threads of this process that carry `name`.
std::size_t threads_named(std::string_view name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Standard input and output of this process are pipes while it is alive:
// nobody writes to the input (it never ends), nobody reads the output.
class PipedStdio {
 public:
  PipedStdio() {
    if (::pipe(in_) != 0 || ::pipe(out_) != 0) return;
    saved_in_ = ::dup(STDIN_FILENO);
    saved_out_ = ::dup(STDOUT_FILENO);
    ::dup2(in_[0], STDIN_FILENO);
    ::dup2(out_[1], STDOUT_FILENO);
  }
  ~PipedStdio() {
    restore();
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ready() const { return saved_in_ >= 0 && saved_out_ >= 0; }
  void restore() {
    put_back(saved_in_, STDIN_FILENO);
    put_back(saved_out_, STDOUT_FILENO);
  }

 private:
  static void put_back(int& saved, int fd) {
    if (saved < 0) return;
    ::dup2(saved, fd);
    ::close(saved);
    saved = -1;
  }

  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  int saved_in_ = -1;
  int saved_out_ = -1;
};

// The broker ends the session while standard input stays open and silent:
// the bridge returns, and the thread that read standard input has ended
// with it instead of running on into the process's exit.
TEST(McpStdioBridge, TheInputThreadHasEndedWhenTheBridgeReturns) {
  RecordingSink events;
  auto started = broker::start_server(events.sink(), kToken);
  ASSERT_TRUE(started.ok());
  std::shared_ptr<broker::Broker> running = std::move(started).value();
  ::unsetenv("CORVANE_MCP_RUNTIME_FILE");
  ::setenv("CORVANE_MCP_TOKEN", kToken.c_str(), 1);
  ::setenv("CORVANE_MCP_PORT", std::to_string(running->port()).c_str(), 1);

  PipedStdio stdio;
  ASSERT_TRUE(stdio.ready());
  std::optional<Result<Unit, std::string>> outcome;
  std::thread bridge([&outcome] { outcome = run_bridge(); });
  const bool paired = events.wait_kind("1", contracts::McpConnectionKind::opened).has_value();
  running.reset();  // the broker's stream ends, and with it the relay
  bridge.join();
  stdio.restore();

  EXPECT_TRUE(paired);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->ok()) << (outcome->ok() ? "" : outcome->error());
  EXPECT_EQ(threads_named("cv-mcp-stdin"), 0u);
}

}  // namespace
}  // namespace corvane_zozi_lib::ai_mcp::stdio
