/*
 * Each function here is a short run of system calls on descriptors: open_walk_root yields the
 * first folder, open_child_folder derives further ones, and the file functions take such a folder
 * plus one name. Failures come back as an errno value or a coarser enum, so callers need not look
 * at errno. The two functions that remove a named entry compare it with a descriptor still held
 * open before they unlink it. remove_stale_files runs a recursive sweep whose counters are shared
 * by all levels.
 */
#include "platform/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace corvane_zozi_lib::platform {
namespace {

// Reads errno, so it has to be called straight after the failing call, before anything else can
// overwrite it.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

// The descriptor goes with the handle, so a number taken from fd() is valid only while the handle
// lives.
FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<FolderHandle>, std::error_code> open_walk_root(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_err(last_error());
  return std::make_shared<FolderHandle>(fd);
}

Result<ChildFolder, ChildFolderError> open_child_folder(const FolderHandle& parent, const std::string& name,
                                                        bool create) {
  bool made = false;
  // Two rounds at most: for a missing folder the first open fails, mkdirat sets `made`, and the
  // second open returns the folder with made = true. If another process was faster, mkdirat gives
  // EEXIST and `made` stays false. The bound ends the loop even if others keep deleting the
  // folder.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return ChildFolder{std::make_shared<FolderHandle>(fd), made};
    // A symbolic link may fail the open with either code; a plain file gives ENOTDIR.
    if (errno == ELOOP || errno == ENOTDIR) return make_err(ChildFolderError::not_a_folder);
    if (errno != ENOENT || !create) return make_err(ChildFolderError::unusable);
    // Made by someone else in the meantime is fine: the next open decides.
    if (::mkdirat(parent.fd(), name.c_str(), 0755) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return make_err(ChildFolderError::create_failed);
    }
  }
  return make_err(ChildFolderError::unusable);
}

void remove_empty_folder(const FolderHandle& parent, const std::string& name, const FolderHandle& folder) {
  struct stat named, kept;
  if (::fstatat(parent.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(folder.fd(), &kept) != 0) return;
  // Device and inode together identify a folder. While `folder` is held open its inode number
  // cannot be reused, so a replacement under the same name always differs.
  if (!S_ISDIR(named.st_mode) || named.st_dev != kept.st_dev || named.st_ino != kept.st_ino) return;
  // rmdir removes only an empty folder: whatever was put into it since stays.
  ::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR);
}

// False also covers other failures, such as a folder that may not be searched, so it does not
// prove that the name is free.
bool entry_exists(const FolderHandle& folder, const std::string& name) {
  struct stat st;
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<Unit, NewFileError> write_new_file(const FolderHandle& folder, const std::string& name,
                                          std::string_view contents, unsigned mode) {
  auto created = create_kept_file(folder, name, contents, mode);
  if (!created) return make_err(created.error());
  return Unit{};
}

KeptFile::~KeptFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<KeptFile>, NewFileError> create_kept_file(const FolderHandle& folder, const std::string& name,
                                                                 std::string_view contents, unsigned mode) {
  // O_RDWR because read_kept_file reads back through this same descriptor.
  const int fd = ::openat(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
  if (fd < 0) return make_err(NewFileError::create_failed);
  // From here the KeptFile owns `fd`, so no return below closes it by hand.
  auto file = std::make_shared<KeptFile>(fd);
  bool ok = true;
  while (ok && !contents.empty()) {
    // A write may take only part: of 10 bytes with 6 taken, remove_prefix leaves 4 for the next
    // round.
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  // fsync can report device errors that write did not see. `file` is still open here, which
  // remove_kept_file needs for its identity check.
  if (!ok || ::fsync(fd) != 0) {
    remove_kept_file(folder, name, *file);
    return make_err(NewFileError::write_failed);
  }
  return file;
}

Result<std::string, std::error_code> read_kept_file(const KeptFile& file, std::size_t max_bytes) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return make_err(last_error());
  // Tested before the buffer is allocated, so `max_bytes` also bounds the memory used.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return make_err(std::error_code(EFBIG, std::system_category()));
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Explicit offsets leave the shared file position alone; it stands at the end after the
    // writes, and concurrent reads would otherwise disturb each other.
    const ssize_t n = ::pread(file.fd(), out.data() + filled, out.size() - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_err(last_error());
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // The file shrank after fstat; a shortened string is not passed off as the whole content.
  if (filled != out.size()) return make_err(std::error_code(EIO, std::system_category()));
  return out;
}

void remove_kept_file(const FolderHandle& folder, const std::string& name, const KeptFile& file) {
  struct stat named, kept;
  if (::fstatat(folder.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(file.fd(), &kept) != 0) return;
  if (named.st_dev != kept.st_dev || named.st_ino != kept.st_ino) return;
  ::unlinkat(folder.fd(), name.c_str(), 0);
}

namespace {

// Holds `stale` by reference, so it must not outlive the remove_stale_files call. `opened` counts
// sub-folders over the whole sweep, not per level.
struct StaleSweep {
  const std::function<bool(std::string_view)>& stale;
  std::int64_t before;
  SweepLimits limits;
  std::size_t opened = 0;
  std::size_t removed = 0;

  // Depth first, so at most one listing per level is open at a time.
  void walk(const FolderHandle& folder, int depth) {
    // The listing reads through its own descriptor; the folder's stays usable for the steps below.
    const int listing_fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return;
    // On success the listing owns the descriptor and closedir closes it; only on failure is it
    // closed by hand.
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
      ::close(listing_fd);
      return;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // The root has depth 0. With max_depth 1 its sub-folders are walked at depth 1, and theirs
        // are passed over. Reaching a limit skips only folders; files in the current listing are
        // still examined.
        if (depth >= limits.max_depth || opened >= limits.max_folders) continue;
        auto child = open_child_folder(folder, name, false);
        if (!child) continue;
        ++opened;
        walk(*child->folder, depth + 1);
        continue;
      }
      // `stale` is asked last, only about files that pass the other tests. A file modified exactly
      // at `before` stays.
      if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 || st.st_mtime >= before ||
          !stale(name)) {
        continue;
      }
      if (::unlinkat(folder.fd(), name.c_str(), 0) == 0) ++removed;
    }
    ::closedir(listing);
  }
};

}  // namespace

std::size_t remove_stale_files(const std::filesystem::path& root, const std::function<bool(std::string_view)>& stale,
                               std::int64_t before, SweepLimits limits) {
  auto folder = open_walk_root(root);
  if (!folder) return 0;
  StaleSweep sweep{stale, before, limits};
  sweep.walk(**folder, 0);
  return sweep.removed;
}

}  // namespace corvane_zozi_lib::platform
