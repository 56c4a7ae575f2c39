// realtime: how providers start the detached threads of a subscription. A
// thread the system cannot create is a failed start (realtime_state_unavailable),
// never a silent success. Header-only, so provider modules can use it without
// linking the start path. Thread-safe.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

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

// Starts `body` on a new detached thread that owns it. When the thread cannot
// be created, `body` is destroyed without running and the start fails.
template <typename Body>
Result<Unit, contracts::AppError> spawn_stream_thread(Body&& body) {
  static_assert(std::is_invocable_v<std::decay_t<Body>&>, "a stream body takes no arguments");
  try {
    if (detail::refused_thread_creations.load() > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread(std::forward<Body>(body)).detach();
  } catch (const std::system_error& error) {
    return make_err(thread_unavailable(error));
  }
  return Unit{};
}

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
