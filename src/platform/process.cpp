#include "platform/process.h"

#include <pthread.h>

#include <filesystem>

namespace corvane_zozi_lib::platform {

Result<std::filesystem::path, std::error_code> executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return make_err(error);
  return path;
}

void name_current_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace corvane_zozi_lib::platform
