// user_data::state: the managed state of the user data sources, one per
// process - the library slot (the loaded SourceLibrary, the generation it
// was loaded for, the pending folder pick) behind the library lock, the
// table of pending read requests behind its own lock, and `generation`, the
// counter every page load raises (cancel_all) and every command samples.
//
// open() loads the library lazily for a sampled generation: the storage
// root's user-data-v1/connections.json (copied once from the application
// data folder when only an older copy exists there), with the protected
// locations of this platform:
//   the application data folder ($APPDATA, else $XDG_CONFIG_HOME or
//   ~/.config, joined with "com.corvane.zozi"), the storage root, the
//   executable's folder, the system folders (/bin /boot /dev /etc /lib
//   /lib32 /lib64 /proc /run /sbin /sys /usr /var, those that exist), each
//   refused with everything inside and around it, the file-system root
//   itself, and user-data-v1.
// Folders under the home folder or the temporary folder may be picked.
//
// Thread-safety: every member may be called from any thread. The two locks
// are never held together; `generation` is an atomic read without a lock.
// Library steps (open, with_library) do file work under the library lock
// and belong on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "contracts/user_data_requests.h"
#include "json/value.h"
#include "user_data/access/access.h"
#include "user_data/library/library.h"

namespace corvane_zozi_lib::user_data::state {

inline constexpr std::string_view kApplicationIdentifier = "com.corvane.zozi";

// Where the library lives and which folders it protects; tests pass their own.
struct Locations {
  // The storage root, or the storage root's own error code.
  std::function<Result<std::filesystem::path, std::string>()> storage_root;
  // The application data folder; none when it cannot be determined.
  std::function<std::optional<std::filesystem::path>()> application_data;
  std::optional<std::filesystem::path> executable_folder;
  std::optional<std::filesystem::path> resource_folder;
  // Refused with everything inside and around them.
  std::vector<std::filesystem::path> system_folders;
  // Refused as itself (every folder lies inside it).
  std::optional<std::filesystem::path> file_system_root;
};
// This platform's locations (see the header comment).
Locations system_locations();

using Generation = std::atomic<std::uint64_t>;

// Answers whether a read request may go on: nothing, or its code.
using LivenessCallback = std::function<Result<Unit, std::string>()>;
// Runs an "sqlite" or "parquet" operation on a source folder, asking
// `alive` between its steps; answers the reply value or a code.
using FormatReader = std::function<Result<json::Value, std::string>(
    const access::SharedRoot& root, const contracts::FileOperation& operation, const LivenessCallback& alive)>;

// One registered read request; shared by the table, its claim and its job.
struct PendingRequest {
  PendingRequest(contracts::FileOperation operation, library::Clock::time_point deadline, access::SharedRoot root,
                 std::shared_ptr<const Generation> generation, std::uint64_t begin_generation,
                 library::MonotonicClock clock)
      : operation(std::move(operation)),
        deadline(deadline),
        root(std::move(root)),
        generation(std::move(generation)),
        begin_generation(begin_generation),
        clock(std::move(clock)) {}

  const contracts::FileOperation operation;
  const library::Clock::time_point deadline;
  const access::SharedRoot root;
  const std::shared_ptr<const Generation> generation;
  const std::uint64_t begin_generation;
  const library::MonotonicClock clock;  // the one `deadline` is measured on
  access::CancelFlag cancelled{false};
  std::atomic<bool> started{false};
};

struct LibraryState {
  std::unique_ptr<library::SourceLibrary> library;
  std::optional<std::string> pending_pick;
  std::uint64_t loaded_generation = 0;
  // A step failed abnormally under the lock: data_unavailable from then on.
  bool unusable = false;
};

class UserDataState {
 public:
  // The system's locations, clock and random source.
  UserDataState();
  UserDataState(Locations locations, library::Sources sources);
  UserDataState(const UserDataState&) = delete;
  UserDataState& operator=(const UserDataState&) = delete;

  std::uint64_t generation() const { return generation_->load(); }
  const std::shared_ptr<Generation>& generation_counter() const { return generation_; }
  const library::Sources& sources() const { return sources_; }

  // The reader of the file formats; without one, "sqlite" and "parquet"
  // requests answer data_unavailable.
  void set_format_reader(FormatReader reader) {
    std::lock_guard lock(format_mutex_);
    format_reader_ = std::move(reader);
  }
  FormatReader format_reader() const {
    std::lock_guard lock(format_mutex_);
    return format_reader_;
  }

  // Makes sure the library is loaded for generation `g`: data_cancelled when
  // the generation moved, the load's code when loading fails.
  Result<Unit, std::string> open(std::uint64_t g);

  // The gate of the list, source and ticket steps: under the library lock,
  // data_unavailable (unusable), data_cancelled (`g` not current or not the
  // loaded one), data_not_ready (no library), else `work`'s answer.
  template <typename T>
  Result<T, std::string> with_library(std::uint64_t g,
                                      const std::function<Result<T, std::string>(library::SourceLibrary&)>& work) {
    std::lock_guard lock(library_mutex_);
    if (library_state_.unusable) return make_err(std::string(library::kUnavailable));
    if (g != generation() || g != library_state_.loaded_generation) return make_err(std::string(library::kCancelled));
    if (!library_state_.library) return make_err(std::string(library::kNotReady));
    try {
      return work(*library_state_.library);
    } catch (...) {
      library_state_.unusable = true;
      return make_err(std::string(library::kUnavailable));
    }
  }

  // Runs `work` under the library lock on the raw slot (pick steps, begin of
  // a read request, cancel_all). An exception marks the slot unusable.
  template <typename Work>
  auto with_library_state(Work&& work) {
    std::lock_guard lock(library_mutex_);
    return work(library_state_);
  }
  // The same, only when the lock is free now; false when it was not.
  template <typename Work>
  bool try_with_library_state(Work&& work) {
    std::unique_lock lock(library_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    work(library_state_);
    return true;
  }

  // The pending read requests under their own lock.
  template <typename Work>
  auto with_requests(Work&& work) {
    std::lock_guard lock(requests_mutex_);
    return work(requests_);
  }

 private:
  Locations locations_;
  library::Sources sources_;
  std::shared_ptr<Generation> generation_ = std::make_shared<Generation>(0);
  std::mutex library_mutex_;
  LibraryState library_state_;
  std::mutex requests_mutex_;
  std::map<std::string, std::shared_ptr<PendingRequest>> requests_;
  mutable std::mutex format_mutex_;
  FormatReader format_reader_;
};

}  // namespace corvane_zozi_lib::user_data::state
