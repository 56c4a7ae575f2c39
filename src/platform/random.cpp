#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace corvane_zozi_lib::platform {

namespace {

ssize_t system_getrandom(void* buffer, std::size_t length, unsigned int flags) {
  return ::getrandom(buffer, length, flags);
}

}  // namespace

Result<Unit, std::error_code> fill_random_with(GetrandomCall call, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Flags 0: the urandom pool, waiting only until it has been seeded once.
    const ssize_t got = call(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_err(std::error_code(errno, std::system_category()));
    }
    // A source that answers nothing would spin here for ever; treat it as broken.
    // More than asked for cannot come from a sound source either.
    if (got == 0 || static_cast<std::size_t>(got) > out.size() - filled) {
      return make_err(std::error_code(EIO, std::system_category()));
    }
    filled += static_cast<std::size_t>(got);
  }
  return Unit{};
}

Result<Unit, std::error_code> fill_random(std::span<std::uint8_t> out) {
  return fill_random_with(system_getrandom, out);
}

}  // namespace corvane_zozi_lib::platform
