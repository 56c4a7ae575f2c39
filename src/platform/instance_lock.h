// platform: one process per folder. An exclusive advisory lock (flock(2)) on
// a file the caller names, taken without waiting and held until the process
// ends: the kernel drops it when the process exits or crashes, so the lock
// file that stays on disk never keeps a later start out. The descriptor is
// close-on-exec, so a helper program the holder starts cannot keep the lock
// alive after it. Thread-safe (no shared state).
#pragma once

#include <filesystem>
#include <system_error>

#include "base/result.h"

namespace corvane_zozi_lib::platform {

enum class InstanceLock {
  held,  // this process holds the lock from now until it ends
  busy,  // another process holds it (a second call in the holder answers busy too)
};

// Opens or creates `file` (0600, never through a symbolic link) and tries to
// lock it. Errors: the file cannot be opened or created, or the file system
// refuses the lock (ENOLCK); the caller decides whether to run without it.
Result<InstanceLock, std::error_code> hold_instance_lock(const std::filesystem::path& file);

}  // namespace corvane_zozi_lib::platform
