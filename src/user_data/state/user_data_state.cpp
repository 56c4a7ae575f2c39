/*
 * Works out where the library is stored and which folders no source may overlap, then loads the
 * library for one generation. system_locations supplies the paths, some as functions that are
 * called at each load. open runs under the library mutex: it drops the previous library, copies
 * over an older file if needed, builds the protected list and hands both to load_connections. The
 * result is kept only if the generation is still the requested one.
 */
#include "user_data/state/user_data_state.h"

#include <cstdlib>
#include <system_error>

#include "platform/files.h"
#include "workspace_state/workspace_state.h"

namespace corvane_zozi_lib::user_data::state {
namespace {

Err<std::string> fail(std::string_view code) { return make_err(std::string(code)); }

// Unset, empty and relative values all count as absent, so the caller moves on to its next choice;
// a relative path would depend on the working directory.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// An error while looking counts as no folder.
bool is_existing_folder(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

}  // namespace

Locations system_locations() {
  Locations locations;
  locations.storage_root = [] { return workspace_state::storage_root(); };
  locations.application_data = []() -> std::optional<std::filesystem::path> {
    // The first usable variable wins. With only HOME=/home/u set, the base is /home/u/.config.
    std::optional<std::filesystem::path> base = absolute_env("APPDATA");
    if (!base) base = absolute_env("XDG_CONFIG_HOME");
    if (!base) {
      auto home = absolute_env("HOME");
      if (!home) return std::nullopt;
      base = *home / ".config";
    }
    return *base / kApplicationIdentifier;
  };
  std::error_code error;
  // On Linux this link names the running program. Where it cannot be read, the executable's folder
  // is left out of the protected list.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && executable.has_parent_path()) locations.executable_folder = executable.parent_path();
  for (const char* folder : {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/proc", "/run", "/sbin",
                             "/sys", "/usr", "/var"}) {
    locations.system_folders.emplace_back(folder);
  }
  locations.file_system_root = std::filesystem::path("/");
  return locations;
}

UserDataState::UserDataState() : UserDataState(system_locations(), library::system_sources()) {}

UserDataState::UserDataState(Locations locations, library::Sources sources)
    : locations_(std::move(locations)), sources_(std::move(sources)) {}

// A failed load leaves no library behind, so calling again with the same generation starts over,
// while a successful one is answered at once.
Result<Unit, std::string> UserDataState::open(std::uint64_t g) {
  std::lock_guard lock(library_mutex_);
  if (library_state_.unusable) return fail(library::kUnavailable);
  if (g != generation()) return fail(library::kCancelled);
  if (library_state_.loaded_generation == g && library_state_.library) return Unit{};
  // Destroying the old library revokes its folder handles before new ones are opened.
  library_state_.library.reset();
  library_state_.pending_pick.reset();
  library_state_.loaded_generation = g;

  auto application_data = locations_.application_data();
  if (!application_data) return fail(library::kStorageFailed);
  // The folder must exist, since it joins the protected list and check_scope reports a location it
  // cannot test as an error.
  if (!platform::create_directories(*application_data, 0700)) return fail(library::kStorageFailed);
  auto root = locations_.storage_root();
  if (!root) return make_err(std::move(root).error());
  const auto folder = *root / library::kLibraryFolderName;
  const auto file = folder / library::kConnectionsFileName;

  // One-time migration of a library kept in the application data folder.
  std::error_code missing;
  (void)std::filesystem::symlink_status(file, missing);
  if (missing) {
    const auto older = *application_data / library::kLibraryFolderName / library::kConnectionsFileName;
    std::error_code not_regular;
    if (std::filesystem::is_regular_file(older, not_regular)) {
      if (!platform::create_directories(folder, 0700)) return fail(library::kStorageFailed);
      std::error_code copy_error;
      // Without options copy_file fails if the target exists, so it cannot overwrite a library.
      // The older file stays where it is; later loads find the new one and skip this step.
      std::filesystem::copy_file(older, file, copy_error);
      if (copy_error) return fail(library::kStorageFailed);
    }
  }

  library::ProtectedList locations;
  locations.push_back({*application_data, library::ProtectedLocation::Test::overlap});
  auto root_again = locations_.storage_root();
  if (!root_again) return make_err(std::move(root_again).error());
  locations.push_back({*root_again, library::ProtectedLocation::Test::overlap});
  if (locations_.executable_folder) {
    locations.push_back({*locations_.executable_folder, library::ProtectedLocation::Test::overlap});
  }
  if (locations_.resource_folder && is_existing_folder(*locations_.resource_folder)) {
    locations.push_back({*locations_.resource_folder, library::ProtectedLocation::Test::overlap});
  }
  for (const auto& system_folder : locations_.system_folders) {
    // Not every system has all of these folders, such as /lib32. A missing one in the list would
    // make check_scope fail for every source.
    if (is_existing_folder(system_folder))
      locations.push_back({system_folder, library::ProtectedLocation::Test::overlap});
  }
  if (locations_.file_system_root) {
    // An overlap test against "/" would refuse every folder, so only "/" itself is refused.
    locations.push_back({*locations_.file_system_root, library::ProtectedLocation::Test::same_folder});
  }

  auto loaded = library::load_connections(folder, std::move(locations), sources_);
  if (!loaded) return make_err(std::move(loaded).error());
  // The generation may have moved on during the load; the fresh library is then discarded, and its
  // destructor revokes the handles just opened.
  if (generation() != g) return fail(library::kCancelled);
  library_state_.library = std::move(*loaded);
  return Unit{};
}

}  // namespace corvane_zozi_lib::user_data::state
