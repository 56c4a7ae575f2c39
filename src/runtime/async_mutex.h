// runtime: AsyncMutex, a lock that a task waits for without blocking its
// worker. lock() hands the holder a LockHold; the lock is released when the
// last copy of that hold is dropped, which may happen in a later
// continuation on another thread. Waiters are served first come, first
// served; a waiter's continuation is posted to the runtime it named.
// try_lock() never waits. Thread-safe; the mutex may be destroyed while
// holds are alive (they keep its state).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/task_runtime.h"

namespace corvane_zozi_lib::runtime {

class AsyncMutex {
  struct State;

 public:
  class Hold {
   public:
    explicit Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { state_->release(state_); }

   private:
    std::shared_ptr<State> state_;
  };
  using LockHold = std::shared_ptr<Hold>;
  using Then = std::function<void(LockHold)>;

  AsyncMutex() : state_(std::make_shared<State>()) {}

  // Runs `then` with the hold: on this thread at once when the lock is
  // free, otherwise as a task on `runtime` once the lock is handed over.
  void lock(TaskRuntime& runtime, Then then) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->held) {
        state_->waiters.push_back({&runtime, std::move(then)});
        return;
      }
      state_->held = true;
    }
    then(std::make_shared<Hold>(state_));
  }

  // The hold when the lock is free; null otherwise.
  LockHold try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->held) return nullptr;
    state_->held = true;
    return std::make_shared<Hold>(state_);
  }

 private:
  struct Waiter {
    TaskRuntime* runtime;
    Then then;
  };
  struct State {
    std::mutex mutex;
    bool held = false;
    std::deque<Waiter> waiters;

    void release(const std::shared_ptr<State>& self) {
      Waiter next;
      {
        std::lock_guard lock(mutex);
        if (waiters.empty()) {
          held = false;
          return;
        }
        next = std::move(waiters.front());
        waiters.pop_front();
      }
      // Still held: ownership passes straight to the next waiter.
      next.runtime->spawn(
          [then = std::move(next.then), hold = std::make_shared<Hold>(self)]() mutable { then(std::move(hold)); });
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace corvane_zozi_lib::runtime
