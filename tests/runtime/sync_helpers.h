// Small waiting aids for the runtime tests. Waits are bounded so a broken
// runtime fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane_zozi_lib::runtime::testing {

inline constexpr std::chrono::seconds kSafetyWait{60};

class Signal {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = kSafetyWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Holds the first value put into it.
template <typename T>
class Mailbox {
 public:
  void put(T value) {
    std::lock_guard lock(mu_);
    if (!value_) value_.emplace(std::move(value));
    cv_.notify_all();
  }
  std::optional<T> take(std::chrono::milliseconds limit = kSafetyWait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return value_.has_value(); })) return std::nullopt;
    return std::move(value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Counts down to zero; wait() returns whether zero was reached.
class CountDown {
 public:
  explicit CountDown(int count) : count_(count) {}
  void done() {
    std::lock_guard lock(mu_);
    if (--count_ <= 0) cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = kSafetyWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_;
};

}  // namespace corvane_zozi_lib::runtime::testing
