// user_data::access: every byte read from a user's data folder passes here.
// A source's folder is held open as a RootHandle; requests name paths
// relative to it, checked by the request path rule and resolved beneath the
// open folder by the platform layer (never by comparing path texts). The
// module notices a root folder that was moved or replaced (by its identity),
// a file that changes while it is read (by its revision text), a revoked
// root and a cancelled request, and reports every failure as one of eight
// AccessError kinds with a fixed "data_" code.
//
// Everything here is synchronous and blocking: call it from blocking-pool
// threads, never from the main thread. RootHandle and OpenDataFile are
// shared across threads; their mutable parts (the revoked mark, the data
// file's handle) are an atomic and a mutex. Handles close on every path.
//
// Linux mapping of the identity: `device` is the file system's device
// number, `file` the inode number as eight little-endian bytes followed by
// eight zero bytes, `created` the birth time when the file system records
// one (from 1970 on). A revision also carries the modification time and the
// size, so any write turns into data_file_changed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "contracts/user_data_library.h"
#include "contracts/user_data_replies.h"
#include "platform/beneath.h"

namespace corvane_zozi_lib::user_data::access {

// The failure kinds, in the order their checks run.
enum class AccessError {
  invalid_request,  // an offset beyond the file; an `after` text too long
  path_denied,      // the path rule; a folder where a file is needed
  root_changed,     // the root folder is gone or is another folder now
  revoked,          // the root handle was revoked by the library
  cancelled,        // the request's cancel flag is set
  file_changed,     // the file's revision is not the expected one
  read_failed,      // any operating-system failure
  budget_exceeded,  // a size limit below
};

// "data_invalid_request", "data_path_denied", ... for each kind.
std::string_view error_code(AccessError error);

inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxAfterBytes = 4096;
inline constexpr std::uint64_t kMaxListLimit = 512;
inline constexpr std::uint64_t kMaxChunkBytes = 1'048'576;
inline constexpr std::size_t kReadSliceBytes = 65'536;
// Offsets and file sizes stay below 2^53 (exact in a JavaScript number).
inline constexpr std::uint64_t kMaxFileOffset = std::uint64_t{1} << 53;
// The name of a source whose folder path has no last component.
inline constexpr std::string_view kDefaultSourceName = "我的数据";
inline constexpr std::uint8_t kRootVersion = 1;

// A request's cancel mark, set by other threads.
using CancelFlag = std::atomic<bool>;

// The request path rule: '/'-separated, relative, at most 4096 bytes, no NUL,
// ':' or '\', no empty, "." or ".." component, no component ending in a
// space or '.', and no reserved device name (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0-9/¹²³, LPT0-9/¹²³, before the first '.', trailing white
// space removed, any letter case). The empty path is "." when allowed.
Result<std::string, AccessError> check_relative_path(std::string_view path, bool allow_empty);

// An open source folder. Its identity, path and folder handle never change;
// the revoked mark goes from false to true once.
class RootHandle {
 public:
  RootHandle(contracts::FileIdentity identity, std::filesystem::path path, platform::Handle folder);
  RootHandle(const RootHandle&) = delete;
  RootHandle& operator=(const RootHandle&) = delete;

  const contracts::FileIdentity& identity() const { return identity_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint8_t version() const { return kRootVersion; }
  const platform::Handle& folder() const { return folder_; }

  bool revoked() const { return revoked_.load(std::memory_order_acquire); }
  void revoke() const { revoked_.store(true, std::memory_order_release); }

 private:
  const contracts::FileIdentity identity_;
  const std::filesystem::path path_;
  const platform::Handle folder_;
  mutable std::atomic<bool> revoked_{false};
};

using SharedRoot = std::shared_ptr<const RootHandle>;

// Identity of an open file or folder.
Result<contracts::FileIdentity, AccessError> file_identity(const platform::Handle& handle);

// The revision text of an open file: device hex, 32 hex digits of the file
// id, modification seconds and nanoseconds, size, and "None" or
// "Some((s, ns))" of the birth time, joined by '-'. A folder or link is
// path_denied; a modification time before 1970 is read_failed.
Result<std::string, AccessError> file_revision(const platform::Handle& handle);
// The same text from metadata already read.
Result<std::string, AccessError> revision_text(const platform::NodeInfo& info);

// A folder the user picked: canonical path, opened, identified, checked.
Result<SharedRoot, AccessError> open_root(const std::filesystem::path& folder);
// A saved folder: version 1, absolute locator, the same identity, checked.
// Every failure but a later check's is root_changed.
Result<SharedRoot, AccessError> reopen_root(const contracts::SavedRoot& saved);

// Not revoked, not cancelled, and the stored path still opens the same
// folder; then the two marks once more.
Result<Unit, AccessError> check_root(const RootHandle& root, const CancelFlag& cancel);

contracts::SavedRoot saved_root(const RootHandle& root);
// The last component of the path (invalid UTF-8 replaced by U+FFFD), or
// kDefaultSourceName when there is none.
std::string source_name(const RootHandle& root);

// True when `other` and the root's folder are the same folder or one
// contains the other, decided by identity while walking up both paths.
Result<bool, AccessError> is_ancestor_by_identity(const RootHandle& root, const std::filesystem::path& other);
// True when `other` is the root's folder itself.
Result<bool, AccessError> is_same_folder(const RootHandle& root, const std::filesystem::path& other);

// One page of a folder beneath the root, names after `after` in byte order,
// at most `limit` (1..512) of them. Memory stays bounded by the page size.
// Entries: "link" for a symbolic link, "directory", "file" for a regular
// file, "other" for any other object and for names no request could name
// (names the path rule refuses); names that are not valid UTF-8 are left
// out. The listing never fails because of one entry's name.
Result<contracts::DirectoryPage, AccessError> list_directory(const RootHandle& root, std::string_view path,
                                                             const std::optional<std::string>& after,
                                                             std::uint64_t limit, const CancelFlag& cancel);

// Up to `length` (1..1 MiB) bytes of a regular file from `offset`; the
// revision must stay the same throughout (and equal `expected_revision`).
Result<contracts::FileChunk, AccessError> read_chunk(const RootHandle& root, std::string_view path,
                                                     std::uint64_t offset, std::uint64_t length,
                                                     const std::optional<std::string>& expected_revision,
                                                     const CancelFlag& cancel);

// A regular file opened under a root for the format readers. The handle is
// behind a mutex: one verified read at a time.
class OpenDataFile {
 public:
  OpenDataFile(std::string relative_path, std::string revision, SharedRoot root, platform::Handle file,
               std::uint64_t length);
  OpenDataFile(const OpenDataFile&) = delete;
  OpenDataFile& operator=(const OpenDataFile&) = delete;

  const std::string& relative_path() const { return relative_path_; }
  const std::string& revision() const { return revision_; }
  const SharedRoot& root() const { return root_; }
  std::uint64_t length() const { return length_; }

 private:
  friend Result<std::size_t, AccessError> read_verified(OpenDataFile& file, std::uint64_t offset,
                                                        std::span<std::uint8_t> buffer);
  const std::string relative_path_;
  const std::string revision_;
  const SharedRoot root_;
  std::mutex mutex_;
  const platform::Handle file_;
  const std::uint64_t length_;
};

Result<std::unique_ptr<OpenDataFile>, AccessError> open_data_file(const SharedRoot& root, std::string_view path,
                                                                  const std::optional<std::string>& expected_revision);

// One read at `offset` into `buffer` (fewer bytes near the end, 0 at the
// end), between two revision checks: a file written meanwhile is
// file_changed, never a mix of old and new bytes.
Result<std::size_t, AccessError> read_verified(OpenDataFile& file, std::uint64_t offset,
                                               std::span<std::uint8_t> buffer);

// Whether a database file may be read as a snapshot: nothing on its path is a
// link, and no "-wal" or "-journal" file lies beside it. Nothing when it may,
// else the code text ("data_sqlite_snapshot_required", "data_read_failed", or
// an access code).
std::optional<std::string> check_sqlite_snapshot(const RootHandle& root, std::string_view path);

}  // namespace corvane_zozi_lib::user_data::access
