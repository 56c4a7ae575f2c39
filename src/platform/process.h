// platform: facts about the running process. Thread-safe (no shared state).
#pragma once

#include <filesystem>
#include <system_error>

#include "base/result.h"

namespace corvane_zozi_lib::platform {

// The full path of the running program's executable file.
Result<std::filesystem::path, std::error_code> executable_path();

}  // namespace corvane_zozi_lib::platform
