// runtime: OnceCallback, a callback that runs at most once across copies and threads.
//
// Copies of a OnceCallback share one callback and one flag. The first call()
// from any copy on any thread runs the callback and returns true; every later
// call is dropped and returns false. The flag is set before the callback runs,
// so a call made from inside the callback is dropped too. The callback object
// is released right after its single run, on the thread that ran it.
// Thread-safe: any copy may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace corvane_zozi_lib::runtime {

template <typename... Args>
class OnceCallback {
 public:
  // An empty handle: call() always returns false.
  OnceCallback() = default;
  explicit OnceCallback(std::function<void(Args...)> fn) : state_(std::make_shared<State>(std::move(fn))) {}

  // Runs the callback if no copy has run it yet. Returns whether this call
  // ran it. An exception from the callback propagates; the callback still
  // counts as used.
  bool call(Args... args) const {
    if (!state_ || state_->fired.exchange(true, std::memory_order_acq_rel)) return false;
    // Only the winner touches fn after construction.
    std::function<void(Args...)> fn = std::move(state_->fn);
    if (fn) fn(std::forward<Args>(args)...);
    return true;
  }
  bool operator()(Args... args) const { return call(std::forward<Args>(args)...); }

  // Whether some copy has been called (true also for a call still running).
  bool fired() const { return state_ && state_->fired.load(std::memory_order_acquire); }
  bool empty() const { return !state_; }

 private:
  struct State {
    explicit State(std::function<void(Args...)> f) : fn(std::move(f)) {}
    std::atomic<bool> fired{false};
    std::function<void(Args...)> fn;
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvane_zozi_lib::runtime
