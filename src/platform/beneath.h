// platform: file access beneath an open folder - the operating-system half of
// reading a user's data folder. A folder is held open as a DirHandle; paths
// are resolved beneath it by the kernel (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS), or, where openat2 is missing, by a walk of our own
// that opens one component at a time with O_PATH|O_NOFOLLOW and expands
// symbolic links itself. Either way a resolution that would leave the folder
// (an absolute link, ".." above it, a link that climbs out) fails with EXDEV
// and nothing outside is opened. Paths are never compared as text.
//
// Files are opened read-only and non-blocking and must be regular files, so a
// FIFO or device under the folder never blocks the caller.
//
// Every call reports failures as an errno error code and never throws.
// Handles are move-only and close on destruction. All functions are
// thread-safe; one handle may be used by several threads for reads (pread
// keeps no shared file position).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace corvane_zozi_lib::platform {

// An open file descriptor. Move-only.
class Handle {
 public:
  Handle() = default;
  explicit Handle(int fd) : fd_(fd) {}
  Handle(Handle&& other) noexcept : fd_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

enum class NodeType { regular, directory, symlink, other };

// What statx reports of an open object.
struct NodeInfo {
  NodeType type = NodeType::other;
  std::uint64_t device = 0;  // makedev(major, minor) of the file system
  std::uint64_t inode = 0;
  std::optional<std::int64_t> birth_seconds;  // when the file system records a birth time
  std::uint32_t birth_nanoseconds = 0;
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
  std::uint64_t size = 0;
};

// Metadata of the object behind `handle` (any kind of handle, O_PATH too).
Result<NodeInfo, std::error_code> node_info(const Handle& handle);

// Opens an absolute or relative folder path (links followed, as the user's
// own choice) for reading entries; ENOTDIR when it is not a folder.
Result<Handle, std::error_code> open_folder(const std::filesystem::path& path);

// The absolute path with every link, "." and ".." resolved (realpath).
Result<std::filesystem::path, std::error_code> canonical_folder_path(const std::filesystem::path& path);

// How a path beneath a folder is resolved.
enum class Resolver {
  automatic,  // openat2 when the kernel has it, else the walk
  walk,       // always the component walk (tests and kernels without openat2)
};

enum class Target { regular_file, folder };

// Opens `relative` (components split at '/', "." for the folder itself)
// beneath `folder`, following links only while they stay beneath it. A
// regular file is opened read-only and non-blocking; anything else where a
// file is wanted fails with EISDIR (a folder) or EINVAL (FIFO, socket,
// device). A folder target must be a folder (ENOTDIR).
Result<Handle, std::error_code> open_beneath(const Handle& folder, std::string_view relative, Target target,
                                             Resolver resolver = Resolver::automatic);

// Metadata of `relative` beneath `folder` without following a link in its
// last component (links earlier in the path are followed while they stay
// beneath). ENOENT when nothing is there.
Result<NodeInfo, std::error_code> stat_beneath_nofollow(const Handle& folder, std::string_view relative,
                                                        Resolver resolver = Resolver::automatic);

// One folder entry as the folder reports it; links are not followed.
struct FolderEntry {
  std::string_view name;  // raw bytes, never "." or ".."
  NodeType type = NodeType::other;
};

// Calls `visit` for every entry of the open folder (from its start, on a
// separate descriptor, so the handle can be listed again). `visit` returns
// false to stop early. Errors of the enumeration end it with their code.
Result<Unit, std::error_code> read_folder(const Handle& folder, const std::function<bool(const FolderEntry&)>& visit);

// One read of up to `out.size()` bytes at `offset`; 0 at the end of the file.
// Interrupted reads are repeated.
Result<std::size_t, std::error_code> read_at(const Handle& file, std::uint64_t offset, std::span<std::uint8_t> out);

}  // namespace corvane_zozi_lib::platform
