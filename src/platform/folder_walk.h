// platform: files inside a folder that a walk may not leave. A FolderHandle
// is an open folder; every step below it is taken relative to it (openat)
// and never through a symbolic link (O_NOFOLLOW), so a link planted in the
// walked folders, or swapped in between two steps, cannot lead the walk or
// a write outside the folder it started from. Files are created new only
// (O_EXCL), never replacing an existing one. A file that is read back later
// is kept open from its creation (KeptFile), so what is read is always what
// was written, whatever has been linked or renamed under its name since.
// Thread-safety: handles may be shared between threads; every call is a
// single system call sequence with no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace corvane_zozi_lib::platform {

class FolderHandle {
 public:
  explicit FolderHandle(int fd) : fd_(fd) {}
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens an existing folder by path; links on the way are followed (this is
// where a walk starts).
Result<std::shared_ptr<FolderHandle>, std::error_code> open_walk_root(const std::filesystem::path& path);

enum class ChildFolderError {
  not_a_folder,   // a link, a file or anything else that is not a plain folder
  create_failed,  // missing, and could not be made
  unusable,       // could not be opened or examined
};

struct ChildFolder {
  std::shared_ptr<FolderHandle> folder;
  bool made = false;  // this call created it
};

// The sub-folder `name` (one plain name) of `parent`; when missing and
// `create` is set it is made (mode 0755 less the umask) first.
Result<ChildFolder, ChildFolderError> open_child_folder(const FolderHandle& parent, const std::string& name,
                                                        bool create);

// Removes the sub-folder `name` of `parent` if it still names `folder` and
// is empty (never a folder put there since, never one that holds anything);
// failures are ignored (best effort).
void remove_empty_folder(const FolderHandle& parent, const std::string& name, const FolderHandle& folder);

// Whether anything (file, folder, link, even a dangling one) has this name.
bool entry_exists(const FolderHandle& folder, const std::string& name);

enum class NewFileError {
  create_failed,  // exists already, or the name or folder refuses it
  write_failed,   // writing or flushing failed; the new file was removed again
};

// Creates `name` as a new file with `mode`, writes `contents` and flushes it
// to the device.
Result<Unit, NewFileError> write_new_file(const FolderHandle& folder, const std::string& name,
                                          std::string_view contents, unsigned mode);

// A file made by create_kept_file, held open for reading it back.
class KeptFile {
 public:
  explicit KeptFile(int fd) : fd_(fd) {}
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
  ~KeptFile();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// write_new_file, keeping the new file open.
Result<std::shared_ptr<KeptFile>, NewFileError> create_kept_file(const FolderHandle& folder, const std::string& name,
                                                                 std::string_view contents, unsigned mode);

// The whole content of a kept file, at most `max_bytes` (EFBIG beyond).
Result<std::string, std::error_code> read_kept_file(const KeptFile& file, std::size_t max_bytes);

// Removes `name` if it still names `file` (never another file put there
// since); failures are ignored (best effort).
void remove_kept_file(const FolderHandle& folder, const std::string& name, const KeptFile& file);

// How far remove_stale_files looks below its root.
struct SweepLimits {
  int max_depth = 16;              // folders below the root
  std::size_t max_folders = 4096;  // folders opened in all
};

// Removes, in `root` and its sub-folders (never through a link), every
// regular file of this user with one link, last modified before `before`
// (seconds since the epoch), whose name `stale` accepts. Returns how many
// went; anything unreadable is passed over.
std::size_t remove_stale_files(const std::filesystem::path& root, const std::function<bool(std::string_view)>& stale,
                               std::int64_t before, SweepLimits limits = {});

}  // namespace corvane_zozi_lib::platform
