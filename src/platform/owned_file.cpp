/*
 * Both public readers share one routine that opens the path once and then puts its checks to the
 * open descriptor, so the file that was checked is the file that is read, even if the path is
 * renamed or replaced meanwhile. Refusals travel as a status inside a successful result, while
 * failed system calls travel as an error code. Contents are filled in only after ownership,
 * permissions and size have passed.
 */
#include "platform/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane_zozi_lib::platform {

namespace {

// Must run before another call can change errno; the returns below build the code before the Fd
// destructor closes the descriptor.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

enum class Kind { shared, secret };

Result<OwnedFileRead, std::error_code> read_file_of_this_user(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes, Kind kind) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (file.fd < 0) {
    if (errno == ENOENT) return OwnedFileRead{OwnedFileStatus::not_found, {}};
    if (errno == ELOOP) return OwnedFileRead{OwnedFileStatus::symlink, {}};
    return make_err(last_error());
  }
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return make_err(last_error());
  if (!S_ISREG(st.st_mode)) return OwnedFileRead{OwnedFileStatus::not_regular, {}};
  if (st.st_uid != ::geteuid()) return OwnedFileRead{OwnedFileStatus::foreign, {}};
  // Refused rather than repaired, since others may already have written to the file.
  if (kind == Kind::shared && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return OwnedFileRead{OwnedFileStatus::foreign, {}};
  }
  if (kind == Kind::secret) {
    if (st.st_nlink != 1) return OwnedFileRead{OwnedFileStatus::linked, {}};
    // Mode 0644 becomes 0600, while 0400 has no group or other bits and stays as it is.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(file.fd, 0600) != 0) return make_err(last_error());
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return OwnedFileRead{OwnedFileStatus::too_large, {}};

  // Capped even if the file grows between the size check and the read.
  OwnedFileRead out{OwnedFileStatus::ok, std::string(static_cast<std::size_t>(max_bytes) + 1, '\0')};
  std::size_t filled = 0;
  while (filled < out.contents.size()) {
    const ssize_t n = ::read(file.fd, out.contents.data() + filled, out.contents.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(last_error());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // The spare byte tells a full file from an oversized one: with a cap of 100, exactly 100 bytes
  // pass, and 101 mean more was there than allowed.
  if (filled > max_bytes) return OwnedFileRead{OwnedFileStatus::too_large, {}};
  out.contents.resize(filled);
  return out;
}

}  // namespace

Result<OwnedFileRead, std::error_code> read_owned_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return read_file_of_this_user(path, max_bytes, Kind::shared);
}

Result<OwnedFileRead, std::error_code> read_secret_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return read_file_of_this_user(path, max_bytes, Kind::secret);
}

}  // namespace corvane_zozi_lib::platform
