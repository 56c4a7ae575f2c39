// realtime: the process-wide current realtime request id. A subscription is
// alive exactly while this id equals its own request id; starts and stops
// only ever raise it. Thread-safe (one atomic, raised by compare-and-swap).
#pragma once

#include <atomic>
#include <cstdint>

namespace corvane_zozi_lib::realtime {

// Created once at start-up and shared by reference counting: the stream
// threads keep it alive through their requests.
struct RealtimeState {
  std::atomic<std::uint64_t> current_request_id{0};
};

// Raises the current request id to `request_id` when it is below it. True
// when this call moved it; false when it already was at or above
// `request_id` (then nothing changes). Concurrent raises keep the largest id.
inline bool raise_request_id(RealtimeState& state, std::uint64_t request_id) {
  std::uint64_t current = state.current_request_id.load();
  while (current < request_id) {
    // On failure `current` is reloaded with the value found.
    if (state.current_request_id.compare_exchange_weak(current, request_id)) return true;
  }
  return false;
}

}  // namespace corvane_zozi_lib::realtime
