// platform: thread naming and threads with a stack size of the caller's
// choice. Safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace corvane_zozi_lib::platform {

// The longest thread name the system keeps; longer names are cut to it.
inline constexpr std::size_t kMaxThreadNameBytes = 15;

// Names the calling thread (as debuggers and process listings show it).
// Best effort: a name the system refuses leaves the old one.
void name_current_thread(std::string_view name);

// Runs `job` on a new thread named `name` whose stack is `stack_bytes` and
// waits for it to end. The system's error when the thread cannot be
// created (`job` then never runs). `job` must not throw.
Result<Unit, std::error_code> run_on_thread_and_wait(std::string name, std::size_t stack_bytes,
                                                     std::function<void()> job);

}  // namespace corvane_zozi_lib::platform
