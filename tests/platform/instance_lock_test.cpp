// The instance lock across processes: one holder at a time, free again as
// soon as the holder ends however it ends, never kept by a program the holder
// started.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace corvane_zozi_lib::platform {
namespace {

namespace fs = std::filesystem;

// What a child reports as its exit status.
enum Outcome { kHeld = 10, kBusy = 11, kFailed = 12 };

int outcome_status(const Result<InstanceLock, std::error_code>& lock) {
  if (!lock) return kFailed;
  return *lock == InstanceLock::held ? kHeld : kBusy;
}

int wait_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The outcome of one try in a fresh process, which ends right after it.
int try_in_child(const fs::path& file) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(outcome_status(hold_instance_lock(file)));
  return wait_status(pid);
}

// A process that takes the lock, reports its outcome, and ends when its
// parent closes `release` (or is killed). With `helper`, it first starts
// /bin/sleep, which outlives it; its pid comes back in `helper_pid`.
struct Holder {
  pid_t pid = -1;
  int outcome = -1;
  pid_t helper_pid = -1;
  int release = -1;
};

Holder start_holder(const fs::path& file, bool helper) {
  int report[2], release[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(release[1]);
    const int outcome = outcome_status(hold_instance_lock(file));
    pid_t started = -1;
    if (helper) {
      // Closed on exec: its end of file says the helper runs /bin/sleep, and
      // no longer this program's copy of the lock's descriptor.
      int execed[2];
      if (::pipe2(execed, O_CLOEXEC) != 0) ::_exit(1);
      started = ::fork();
      if (started == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(execed[1]);
      char byte;
      while (::read(execed[0], &byte, 1) > 0) {
      }
    }
    const int message[2] = {outcome, static_cast<int>(started)};
    if (::write(report[1], message, sizeof message) != sizeof message) ::_exit(1);
    char byte;
    while (::read(release[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  Holder holder;
  holder.pid = pid;
  holder.release = release[1];
  int message[2] = {-1, -1};
  if (::read(report[0], message, sizeof message) == sizeof message) {
    holder.outcome = message[0];
    holder.helper_pid = message[1];
  }
  ::close(report[0]);
  return holder;
}

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "instance-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = dir_ / "instance.lock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path file_;
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndFreeOnceItEndsHoweverItEnds) {
  struct Case {
    const char* name;
    bool killed;
  };
  for (const Case& c : {Case{"exits", false}, Case{"crashes", true}}) {
    SCOPED_TRACE(c.name);
    Holder holder = start_holder(file_, false);
    ASSERT_EQ(holder.outcome, kHeld);
    struct stat st {};
    ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(try_in_child(file_), kBusy) << "a second process got the lock while the first holds it";
    EXPECT_EQ(try_in_child(file_), kBusy) << "a refused try must not disturb the holder";

    if (c.killed) ::kill(holder.pid, SIGKILL);
    ::close(holder.release);
    ::waitpid(holder.pid, nullptr, 0);
    EXPECT_TRUE(fs::exists(file_)) << "the file stays; only the lock goes";
    EXPECT_EQ(try_in_child(file_), kHeld) << "the lock outlived its holder";
  }
}

TEST_F(InstanceLockTest, ASecondTakeInTheHoldingProcessIsBusyToo) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int first = outcome_status(hold_instance_lock(file_));
    const int second = outcome_status(hold_instance_lock(file_));
    ::_exit(first == kHeld && second == kBusy ? 0 : 1);
  }
  EXPECT_EQ(wait_status(pid), 0);
}

TEST_F(InstanceLockTest, AProgramTheHolderStartedDoesNotKeepTheLock) {
  Holder holder = start_holder(file_, true);
  ASSERT_EQ(holder.outcome, kHeld);
  ASSERT_GT(holder.helper_pid, 0);
  ::close(holder.release);
  ::waitpid(holder.pid, nullptr, 0);
  // The helper (a grandchild, still running) is not ours to wait for.
  EXPECT_EQ(::kill(holder.helper_pid, 0), 0) << "the helper should still run";
  EXPECT_EQ(try_in_child(file_), kHeld) << "the holder's started program inherited the lock";
  ::kill(holder.helper_pid, SIGKILL);
}

TEST_F(InstanceLockTest, NeverThroughASymbolicLink) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_symlink(elsewhere, file_);
  auto lock = hold_instance_lock(file_);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().value(), ELOOP);
  EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace corvane_zozi_lib::platform
