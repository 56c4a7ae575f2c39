#include "market_adapter/history_incarnation.h"

#include <atomic>

namespace corvane_zozi_lib::market_adapter {

namespace {

// Sequentially consistent throughout: the one shared value, read and raised
// from the main thread, runtime workers and blocking threads.
std::atomic<std::uint64_t> g_counter{0};
thread_local std::uint64_t t_incarnation = 0;

contracts::AppError cancelled() { return contracts::AppError::make(kHistoryCancelledCode, kHistoryCancelledMessage); }

}  // namespace

Result<Unit, contracts::AppError> admit_history_incarnation(std::uint64_t incarnation) {
  if (incarnation == 0) return make_err(cancelled());
  std::uint64_t current = g_counter.load();
  for (;;) {
    if (incarnation < current) return make_err(cancelled());
    if (incarnation == current) return Unit{};
    // On failure `current` takes the value found, and the checks run again.
    if (g_counter.compare_exchange_weak(current, incarnation)) return Unit{};
  }
}

std::uint64_t current_history_incarnation() { return g_counter.load(); }

bool history_incarnation_is_current() { return t_incarnation == 0 || t_incarnation == g_counter.load(); }

std::uint64_t thread_history_incarnation() { return t_incarnation; }

namespace detail {
std::uint64_t exchange_thread_incarnation(std::uint64_t incarnation) {
  return std::exchange(t_incarnation, incarnation);
}
}  // namespace detail

}  // namespace corvane_zozi_lib::market_adapter
