/*
 * Turns poll, read and write on the standard descriptors into results the bridge can act on. A
 * read makes at most one poll and one read, leaving repetition to the caller, whereas a write
 * loops until all bytes are out or an error stops it.
 */
#include "platform/std_streams.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>

namespace corvane_zozi_lib::platform {

IoResult StdinSource::read_some(std::span<char> out, std::chrono::milliseconds timeout) {
  // A zero-length read would return 0 and be mistaken for end of input.
  if (out.empty()) return {IoStatus::ok, 0, {}};
  pollfd p{STDIN_FILENO, POLLIN, 0};
  // Negative timeouts become 0, as poll would take them as waiting for ever.
  const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, timeout.count())));
  if (ready < 0) {
    if (errno == EINTR) return {IoStatus::timed_out, 0, {}};
    return {IoStatus::failed, 0, std::error_code(errno, std::system_category())};
  }
  if (ready == 0) return {IoStatus::timed_out, 0, {}};
  const ssize_t n = ::read(STDIN_FILENO, out.data(), out.size());
  if (n > 0) return {IoStatus::ok, static_cast<std::size_t>(n), {}};
  if (n == 0) return {IoStatus::end, 0, {}};
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::timed_out, 0, {}};
  return {IoStatus::failed, 0, std::error_code(errno, std::system_category())};
}

bool write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    // A short write is normal: after 4 of 10 bytes, the loop goes on with the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace corvane_zozi_lib::platform
