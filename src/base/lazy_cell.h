// base: LazyCell<T, E>, a value built once, on first use, and then kept for
// the life of the cell - either the built T or the failure E. Thread-safe:
// the first caller builds while concurrent callers wait, and all of them see
// the same kept result; reads after that take no lock. A kept failure is never
// retried, and a builder that throws is turned into a kept failure and is
// never run again.
//
// Process-wide cells are leaked on purpose (see leak_new), so a detached
// thread that touches one during exit never meets a destroyed static:
//
//   const Result<HttpClient, std::string>& polymarket_http_client() {
//     static auto& cell = leak_new<LazyCell<HttpClient, std::string>>();
//     return cell.get_or_init(build_it, [](std::string_view what) { ... });
//   }
//
// The same pattern serves the process-wide slots, caches and pools that other
// modules keep (a lock with its content, built empty on first use): keep the
// slot behind a movable handle, e.g. LazyCell<std::unique_ptr<Slot>, E>; the
// handle is read-only once kept but the slot it points at is not, and the
// slot's own lock guards its content. A once-only starter (say, of a pair of
// long-lived threads) is a LazyCell<Unit, E> whose builder starts them.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace corvane_zozi_lib {

// Constructs a T on the heap that is never destroyed. Meant for function-local
// statics: `static auto& x = leak_new<X>();` is built once, race-free (the
// language guards the static), and its destructor never runs at exit.
template <typename T, typename... Args>
T& leak_new(Args&&... args) {
  return *new T(std::forward<Args>(args)...);
}

template <typename T, typename E>
class LazyCell {
 public:
  using Outcome = Result<T, E>;

  LazyCell() = default;
  LazyCell(const LazyCell&) = delete;
  LazyCell& operator=(const LazyCell&) = delete;

  // Returns the kept result, building it first when this is the first call.
  //
  // build: () -> Outcome (or anything an Outcome converts from: T, Err<E>).
  // on_throw: (std::string_view what) -> E, called with the exception's
  //   what() text (or "unknown exception") when build throws; it must not
  //   throw itself. Its E is kept like any other failure.
  //
  // The builder must not use the same cell: that would wait for itself, so
  // it is reported on stderr and the process aborts instead of hanging.
  template <typename Build, typename OnThrow>
  const Outcome& get_or_init(Build&& build, OnThrow&& on_throw) {
    if (ready_.load(std::memory_order_acquire)) return *outcome_;
    return init_slow(std::forward<Build>(build), std::forward<OnThrow>(on_throw));
  }

  // The kept result, or nullptr while nothing is kept yet. Never builds.
  const Outcome* peek() const noexcept { return ready_.load(std::memory_order_acquire) ? &*outcome_ : nullptr; }

 private:
  template <typename Build, typename OnThrow>
  const Outcome& init_slow(Build&& build, OnThrow&& on_throw) {
    if (builder_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      std::fputs("LazyCell: the builder used its own cell\n", stderr);
      std::abort();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      builder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
      try {
        outcome_.emplace(std::invoke(std::forward<Build>(build)));
      } catch (const std::exception& e) {
        keep_thrown(on_throw, e.what());
      } catch (...) {
        keep_thrown(on_throw, "unknown exception");
      }
      builder_.store(std::thread::id(), std::memory_order_relaxed);
      ready_.store(true, std::memory_order_release);
    }
    return *outcome_;
  }

  template <typename OnThrow>
  void keep_thrown(OnThrow& on_throw, const char* what) noexcept {
    outcome_.reset();  // a builder may throw after emplace began
    outcome_.emplace(make_err(E(std::invoke(on_throw, std::string_view(what)))));
  }

  std::atomic<bool> ready_{false};
  std::atomic<std::thread::id> builder_{};
  std::mutex mutex_;
  std::optional<Outcome> outcome_;
};

}  // namespace corvane_zozi_lib
