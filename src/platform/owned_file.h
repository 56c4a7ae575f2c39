// platform: reading a small file that another process of the same user left
// for this one (such as the MCP runtime file), refusing anything a different
// user could have planted or changed: the path's last component must not be
// a symbolic link, and the file must be a regular file owned by this user
// and writable by nobody else. A secret file of this user's own (such as
// the MCP pairing token) is read likewise, but must also have this one name
// only, and any right of group or others is taken away (leaving 0600)
// through the descriptor before a byte is read. Opens non-blocking, so a FIFO never hangs the
// reader. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/result.h"

namespace corvane_zozi_lib::platform {

enum class OwnedFileStatus {
  ok,           // `contents` holds the whole file
  not_found,    // nothing at that path
  symlink,      // the path names a symbolic link
  not_regular,  // a directory, FIFO, socket or device
  foreign,      // owned by another user, or (not for a secret file) writable by group or others
  linked,       // a secret file with more than one name (hard links)
  too_large,    // larger than the cap
};

struct OwnedFileRead {
  OwnedFileStatus status = OwnedFileStatus::not_found;
  std::string contents;
};

// Other failures (permissions, I/O) come back as errors.
Result<OwnedFileRead, std::error_code> read_owned_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The same for a secret file: owned by this user, one link, and made 0600
// when group or others had any right (a failure to do so is an error).
Result<OwnedFileRead, std::error_code> read_secret_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace corvane_zozi_lib::platform
