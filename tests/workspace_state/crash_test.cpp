// A writer killed at random moments never costs the last completed write.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "support.h"
#include "workspace_state/commands.h"

namespace corvane_zozi_lib::workspace_state {
namespace {

constexpr const char* kCounter = "corvane-zozi.counter";
constexpr const char* kFiller = "corvane-zozi.filler";

// Runs in the forked child: writes generation after generation and reports
// each one on `report_fd` once set() has returned.
[[noreturn]] void run_writer(int report_fd) {
  WorkspaceState store;
  for (;;) {
    auto generation =
        store.with_loaded([](LoadedState& s) -> Result<std::uint64_t, std::string> { return s.generation; });
    if (!generation.ok()) ::_exit(2);
    const std::uint64_t next = *generation + 1;
    if (!set(store, kCounter, std::to_string(next)).ok()) ::_exit(3);
    // Eight bytes: below PIPE_BUF, so a report arrives whole or not at all.
    if (::write(report_fd, &next, sizeof next) != sizeof next) ::_exit(4);
  }
}

class CrashTest : public testing::WorkspaceTest {};

TEST_F(CrashTest, KilledWriterLeavesTheLastCompletedWriteOrTheOneInFlight) {
  const std::string filler(1 << 20, 'f');  // makes each write long enough to be hit mid-way
  {
    WorkspaceState store;
    ASSERT_TRUE(set(store, kFiller, filler).ok());
  }
  std::uint64_t known = 1;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> delay_us(0, 15000);
  for (int round = 0; round < 8; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_writer(fds[1]);
    }
    ::close(fds[1]);

    // Let at least one write complete, then kill at a random moment.
    std::uint64_t reported = 0;
    std::uint64_t value = 0;
    const bool first = ::read(fds[0], &value, sizeof value) == sizeof value;
    if (first) reported = value;
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (::read(fds[0], &value, sizeof value) == sizeof value) reported = std::max(reported, value);
    ::close(fds[0]);
    ASSERT_TRUE(first) << "the writer died on its own, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;

    const std::uint64_t completed = std::max(known, reported);
    WorkspaceState store;
    auto entries = load(store);
    ASSERT_TRUE(entries.ok()) << "round " << round << ": " << entries.error();
    const std::uint64_t generation = generation_of(store);
    EXPECT_TRUE(generation == completed || generation == completed + 1)
        << "round " << round << ": loaded " << generation << ", last completed " << completed;
    EXPECT_EQ(entries->at(kCounter), std::to_string(generation)) << "round " << round;
    EXPECT_EQ(entries->at(kFiller), filler) << "round " << round;
    known = generation;
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::workspace_state
