// platform: bytes from the operating system's random source (getrandom(2)).
// Never a user-space generator: every byte comes from the kernel. Thread-safe
// (no shared state).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "base/result.h"

namespace corvane_zozi_lib::platform {

// Fills all of `out`. A call interrupted by a signal is repeated and a short
// read is continued where it stopped, so success means every byte is random.
// Any other failure of the source is its errno as an error code; the buffer
// is then of no use.
Result<Unit, std::error_code> fill_random(std::span<std::uint8_t> out);

// The same over any getrandom-shaped call; the seam for tests.
using GetrandomCall = ssize_t (*)(void* buffer, std::size_t length, unsigned int flags);
Result<Unit, std::error_code> fill_random_with(GetrandomCall call, std::span<std::uint8_t> out);

}  // namespace corvane_zozi_lib::platform
