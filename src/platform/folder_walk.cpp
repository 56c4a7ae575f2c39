#include "platform/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane_zozi_lib::platform {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<FolderHandle>, std::error_code> open_walk_root(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_err(last_error());
  return std::make_shared<FolderHandle>(fd);
}

Result<std::shared_ptr<FolderHandle>, ChildFolderError> open_child_folder(const FolderHandle& parent,
                                                                          const std::string& name, bool create) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return std::make_shared<FolderHandle>(fd);
    if (errno == ELOOP || errno == ENOTDIR) return make_err(ChildFolderError::not_a_folder);
    if (errno != ENOENT || !create) return make_err(ChildFolderError::unusable);
    // Made by someone else in the meantime is fine: the next open decides.
    if (::mkdirat(parent.fd(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return make_err(ChildFolderError::create_failed);
    }
  }
  return make_err(ChildFolderError::unusable);
}

bool entry_exists(const FolderHandle& folder, const std::string& name) {
  struct stat st;
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<Unit, NewFileError> write_new_file(const FolderHandle& folder, const std::string& name,
                                          std::string_view contents, unsigned mode) {
  const int fd = ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
  if (fd < 0) return make_err(NewFileError::create_failed);
  bool ok = true;
  while (ok && !contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlinkat(folder.fd(), name.c_str(), 0);
    return make_err(NewFileError::write_failed);
  }
  return Unit{};
}

Result<std::string, std::error_code> read_plain_file(const FolderHandle& folder, const std::string& name,
                                                     std::size_t max_bytes) {
  const int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return make_err(last_error());
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return make_err(std::error_code(EINVAL, std::system_category()));
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (filled != out.size()) return make_err(std::error_code(EIO, std::system_category()));
  return out;
}

void remove_file(const FolderHandle& folder, const std::string& name) { ::unlinkat(folder.fd(), name.c_str(), 0); }

}  // namespace corvane_zozi_lib::platform
