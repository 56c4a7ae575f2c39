/*
 * Takes the lock in two steps, opening the file and then trying flock without waiting, and sorts
 * the outcome into held, busy or an error code.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace corvane_zozi_lib::platform {

Result<InstanceLock, std::error_code> hold_instance_lock(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return make_err(std::error_code(errno, std::system_category()));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceLock::held;  // the descriptor stays open for good
  // Saved first, because close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return InstanceLock::busy;
  return make_err(std::error_code(error, std::system_category()));
}

}  // namespace corvane_zozi_lib::platform
