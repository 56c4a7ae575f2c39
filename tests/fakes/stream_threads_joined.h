// tests/fakes: included by a test binary whose tests start stream threads.
// At the end of the run every stream thread must have ended and been joined
// (a failure of the run otherwise), so that no thread's clean-up - OpenSSL
// frees per-thread state as a thread ends - races the leak check at exit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "realtime/stream_thread.h"

namespace corvane_zozi_lib::thread_probe {

class StreamThreadsJoined final : public ::testing::Environment {
 public:
  void TearDown() override {
    // Generous: a stale stream notices within a read slice or a pause.
    EXPECT_TRUE(realtime::join_stream_threads(std::chrono::seconds(60)))
        << "a stream thread still runs after the tests: its request never went stale";
  }
};

inline ::testing::Environment* const stream_threads_joined =
    ::testing::AddGlobalTestEnvironment(new StreamThreadsJoined);

}  // namespace corvane_zozi_lib::thread_probe
