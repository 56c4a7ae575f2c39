// Threads with a name and a stack size of the caller's choice.
#include "platform/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace corvane_zozi_lib::platform {
namespace {

// The zeroed 32-byte buffer is larger than the 16 bytes, terminator included, that Linux keeps for
// a thread name. The call's result is ignored.
std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(PlatformThreads, RunsTheJobOnANamedThreadWithItsStackAndWaits) {
  std::thread::id ran_on;
  std::string name;
  std::size_t stack = 0;
  // The job writes these locals by reference without a lock, which is sound only because the call
  // returns after the job has ended.
  auto ran = run_on_thread_and_wait("cv-app-context", 8'388'608, [&] {
    ran_on = std::this_thread::get_id();
    name = current_thread_name();
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  });
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(name, "cv-app-context");
  // At least, not equal, since the system may give the thread more than the 8 MiB asked for.
  EXPECT_GE(stack, 8'388'608u);
}

TEST(PlatformThreads, AStackTheSystemRefusesFailsWithoutRunningTheJob) {
  bool ran_job = false;
  // One byte is below the smallest stack pthreads accepts, so the thread never starts.
  auto ran = run_on_thread_and_wait("tiny", 1, [&] { ran_job = true; });
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error(), std::errc::invalid_argument);
  EXPECT_FALSE(ran_job);
}

TEST(PlatformThreads, LongNamesAreCutToWhatTheSystemKeeps) {
  std::string name;
  ASSERT_TRUE(
      run_on_thread_and_wait("a-thread-name-well-past-the-limit", 1 << 20, [&] { name = current_thread_name(); }).ok());
  EXPECT_EQ(name, std::string("a-thread-name-well-past-the-limit").substr(0, kMaxThreadNameBytes));
}

}  // namespace
}  // namespace corvane_zozi_lib::platform
