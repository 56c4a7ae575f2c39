#include "platform/known_folders.h"

#include <glib.h>
#include <sys/stat.h>

namespace corvane_zozi_lib::platform {
namespace {

bool is_existing_directory(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  GUserDirectory which = G_USER_DIRECTORY_DOWNLOAD;
  const char* fallback = "Downloads";
  switch (folder) {
    case KnownFolder::desktop:
      which = G_USER_DIRECTORY_DESKTOP;
      fallback = "Desktop";
      break;
    case KnownFolder::documents:
      which = G_USER_DIRECTORY_DOCUMENTS;
      fallback = "Documents";
      break;
    case KnownFolder::downloads:
      break;
  }
  std::filesystem::path path;
  if (const char* dir = g_get_user_special_dir(which); dir && *dir) {
    path = dir;
  } else if (const char* home = g_get_home_dir(); home && *home) {
    path = std::filesystem::path(home) / fallback;
  }
  if (path.empty() || !path.is_absolute() || !is_existing_directory(path)) return std::nullopt;
  return path;
}

}  // namespace corvane_zozi_lib::platform
