/*
 * Resolves per-user folders from sources tried in a fixed order. user_data_folder reads the
 * environment and then the home folder, without checking that the result exists; known_folder asks
 * GLib and accepts only an existing directory. Both refuse relative paths, so no result depends on
 * the working directory.
 */
#include "platform/known_folders.h"

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace corvane_zozi_lib::platform {
namespace {

// stat follows links, so a symbolic link to a directory counts as one.
bool is_existing_directory(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An environment variable naming a folder: set, non-empty and absolute.
std::optional<std::filesystem::path> absolute_folder_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = absolute_folder_from_env("HOME")) return home;
  std::vector<char> buffer(16384);
  // The strings of `entry` lie in `buffer`, so pw_dir must be copied into a path before the buffer
  // goes.
  passwd entry{};
  passwd* found = nullptr;
  // A user without an account entry gives return value 0 with `found` null, hence both tests.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  std::filesystem::path path(found->pw_dir);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> user_data_folder() {
  if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr && *appdata != '\0') {
    std::filesystem::path base(appdata);
    if (!base.is_absolute()) return std::nullopt;
    return base;
  }
  // XDG base directories: a relative XDG_CONFIG_HOME is ignored.
  if (auto config = absolute_folder_from_env("XDG_CONFIG_HOME")) return config;
  if (auto home = home_folder()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  // These defaults already describe Downloads, so its case below only breaks.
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
  // The fallback applies only when GLib names no folder; a named folder that does not exist gives
  // none.
  if (const char* dir = g_get_user_special_dir(which); dir && *dir) {
    path = dir;
  } else if (const char* home = g_get_home_dir(); home && *home) {
    path = std::filesystem::path(home) / fallback;
  }
  if (path.empty() || !path.is_absolute() || !is_existing_directory(path)) return std::nullopt;
  return path;
}

}  // namespace corvane_zozi_lib::platform
