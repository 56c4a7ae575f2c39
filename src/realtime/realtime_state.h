// realtime: realtime subscriptions. RealtimeState holds the process-wide
// request id that only grows; stream threads of a request end once it has
// moved past their id. Thread-safe (one atomic).
#pragma once

#include <atomic>
#include <cstdint>

namespace corvane_zozi_lib::realtime {

struct RealtimeState {
  std::atomic<std::uint64_t> current_request_id{0};
};

}  // namespace corvane_zozi_lib::realtime
