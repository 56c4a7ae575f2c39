/*
 * Resolves the link the kernel keeps to the running binary; without a mounted procfs the read
 * fails and its error is returned.
 */
#include "platform/process.h"

#include <filesystem>

namespace corvane_zozi_lib::platform {

Result<std::filesystem::path, std::error_code> executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return make_err(error);
  return path;
}

}  // namespace corvane_zozi_lib::platform
