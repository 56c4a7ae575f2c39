// market_adapter: the process-wide history incarnation - the counter a
// new chart load raises so that older history requests stop - and the
// per-thread slot that tells provider code which incarnation its work is for.
// The counter starts at 0, is never reset and never lowered: every change is
// a compare-and-swap to a larger value. The slot is per thread and is set
// only while a routed history call runs. All functions are safe from any
// thread; none takes a lock.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "contracts/app_error.h"

namespace corvane_zozi_lib::market_adapter {

inline constexpr std::string_view kHistoryCancelledCode = "history_request_cancelled";
inline constexpr std::string_view kHistoryCancelledMessage = "历史行情请求已被更新的选择替代";

// Admits `incarnation` for a new history request: 0 and values below the
// counter are refused with history_request_cancelled (the counter is left
// alone); a value equal to the counter is admitted as it is; a larger one
// raises the counter to it.
Result<Unit, contracts::AppError> admit_history_incarnation(std::uint64_t incarnation);

// The counter's value now.
std::uint64_t current_history_incarnation();

// For provider code between its round trips: true when the calling thread
// works for no history incarnation, or for the one that is current; false
// once a newer one has been admitted.
bool history_incarnation_is_current();

// The calling thread's slot (0: no history request).
std::uint64_t thread_history_incarnation();

namespace detail {
// Sets the calling thread's slot and gives back the previous value.
std::uint64_t exchange_thread_incarnation(std::uint64_t incarnation);
}  // namespace detail

// Runs job() with the calling thread's slot set to `incarnation`; the previous
// value is put back afterwards, also when job() throws.
template <typename Job>
std::invoke_result_t<Job&> with_history_incarnation(std::uint64_t incarnation, Job&& job) {
  struct Restore {
    std::uint64_t previous;
    ~Restore() { detail::exchange_thread_incarnation(previous); }
  } restore{detail::exchange_thread_incarnation(incarnation)};
  return job();
}

}  // namespace corvane_zozi_lib::market_adapter
