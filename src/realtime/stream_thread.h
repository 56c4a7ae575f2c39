// realtime: how providers start the threads of a subscription. A thread the
// system cannot create is a failed start (realtime_state_unavailable), never
// a silent success. Each thread ends once its request is stale; the process
// keeps it (StreamThreads) until it has ended and is joined, so that a
// thread's own clean-up (OpenSSL frees per-thread state as a thread ends)
// can be waited for instead of racing the process's exit. Header-only, so
// provider modules can use it without linking the start path. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/lazy_cell.h"
#include "base/result.h"
#include "contracts/app_error.h"

namespace corvane_zozi_lib::realtime {

inline constexpr std::string_view kStateUnavailableCode = "realtime_state_unavailable";

// The failure of a start whose stream thread could not be created.
inline contracts::AppError thread_unavailable(const std::system_error& error) {
  return contracts::AppError::with_message(kStateUnavailableCode, "实时行情线程无法创建：" + error.code().message());
}

namespace detail {
// Above zero while a test refuses thread creation.
inline std::atomic<int> refused_thread_creations{0};
}  // namespace detail

// The stream threads of the process, each kept until it has ended and been
// joined: by a later start, or by join_all.
class StreamThreads {
 public:
  static StreamThreads& process() {
    // Never destroyed: a thread may still be marking its end at exit.
    static auto& threads = leak_new<StreamThreads>();
    return threads;
  }

  // Runs `body` on a new thread that owns it (and destroys it before the
  // thread counts as ended). Throws std::system_error when the thread cannot
  // be created.
  template <typename Body>
  void start(Body body) {
    join_ended();
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    // Registered under the lock, so the thread finds its entry when it ends.
    std::thread thread([this, id, body = std::move(body)]() mutable {
      {
        Body run = std::move(body);
        run();
      }
      std::lock_guard ended(mutex_);
      threads_.at(id).ended = true;
      ended_cv_.notify_all();
    });
    threads_.emplace(id, Entry{std::move(thread), false});
  }

  // Waits up to `limit` for every stream thread to end (each ends once its
  // request is stale) and joins those that have, their thread-local clean-up
  // included. True when none is left.
  bool join_all(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(mutex_);
      ended_cv_.wait_for(lock, limit, [this] {
        for (const auto& [id, entry] : threads_) {
          if (!entry.ended) return false;
        }
        return true;
      });
    }
    join_ended();
    std::lock_guard lock(mutex_);
    return threads_.empty();
  }

 private:
  struct Entry {
    std::thread thread;
    bool ended = false;
  };

  void join_ended() {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->second.ended) {
          ended.push_back(std::move(it->second.thread));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (std::thread& thread : ended) thread.join();
  }

  std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::map<std::uint64_t, Entry> threads_;  // guarded by mutex_
  std::uint64_t next_id_ = 0;               // guarded by mutex_
};

// Starts `body` on a new stream thread that owns it. When the thread cannot
// be created, `body` is destroyed without running and the start fails.
template <typename Body>
Result<Unit, contracts::AppError> spawn_stream_thread(Body&& body) {
  static_assert(std::is_invocable_v<std::decay_t<Body>&>, "a stream body takes no arguments");
  try {
    if (detail::refused_thread_creations.load() > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    StreamThreads::process().start(std::decay_t<Body>(std::forward<Body>(body)));
  } catch (const std::system_error& error) {
    return make_err(thread_unavailable(error));
  }
  return Unit{};
}

// Waits up to `limit` for every stream thread of the process to end and be
// joined; false when some still run (their requests are not stale).
inline bool join_stream_threads(std::chrono::milliseconds limit) { return StreamThreads::process().join_all(limit); }

namespace testing {
// While one is alive, spawn_stream_thread fails as the system does when it
// has no thread to give (EAGAIN).
class RefuseThreadCreation {
 public:
  RefuseThreadCreation() { detail::refused_thread_creations.fetch_add(1); }
  ~RefuseThreadCreation() { detail::refused_thread_creations.fetch_sub(1); }
  RefuseThreadCreation(const RefuseThreadCreation&) = delete;
  RefuseThreadCreation& operator=(const RefuseThreadCreation&) = delete;
};
}  // namespace testing

}  // namespace corvane_zozi_lib::realtime
