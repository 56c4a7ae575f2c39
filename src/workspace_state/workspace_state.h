// workspace_state: the native store of the user interface's workspace - an
// ordered map of text keys to text values, loaded once per process and kept in
// two alternating files under the storage root. A write produces a complete
// new document with the next generation and replaces its file atomically, so
// the current state survives a crash at any point. WorkspaceState is
// thread-safe: one lock makes every operation atomic against the others.
// Failures are bare code strings (below), handed to the UI unchanged.
// The five command workers are in workspace_state/commands.h, the document
// codec in workspace_state/envelope.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace corvane_zozi_lib::workspace_state {

inline constexpr std::string_view kInvalidKey = "workspace_invalid_key";
inline constexpr std::string_view kStorageTooLarge = "workspace_storage_too_large";
inline constexpr std::string_view kStorageInvalid = "workspace_storage_invalid";
inline constexpr std::string_view kStorageFailed = "workspace_storage_failed";

inline constexpr std::size_t kMaxKeyBytes = 160;
inline constexpr std::size_t kMaxValueBytes = 33'554'432;      // 32 MiB
inline constexpr std::size_t kMaxEnvelopeBytes = 134'217'728;  // 128 MiB, read and write

inline constexpr std::string_view kFileA = "workspace-state-a.json";  // even generations
inline constexpr std::string_view kFileB = "workspace-state-b.json";  // odd generations
inline constexpr std::string_view kRootFolderName = "Corvane Zozi";
// Locked by the one window process of a storage root while it runs (the
// store itself is loaded once per process, so two would overwrite each other).
inline constexpr std::string_view kInstanceLockFile = "instance.lock";

// std::less<std::string> compares through char_traits<char>, which orders
// bytes as unsigned char: exactly the key-byte order of the document.
using Entries = std::map<std::string, std::string>;

struct LoadedState {
  std::filesystem::path root;
  std::uint64_t generation = 0;  // 0 while no file has been written
  Entries entries;
};

// The storage root: CORVANE_WORKSPACE_ROOT when set to valid UTF-8 (it must
// be absolute), else "Corvane Zozi" under $APPDATA, else under
// $XDG_CONFIG_HOME (default ~/.config). Resolved anew at every call; creates
// nothing. Fails with kStorageFailed.
Result<std::filesystem::path, std::string> storage_root();

// The key rule: begins with "corvane-zozi." or "corvane_zozi_", at most 160
// bytes, no zero byte, no "desktop-e2e". Fails with kInvalidKey.
Result<Unit, std::string> validate_key(std::string_view key);

// The file that holds a given generation: even in a, odd in b.
std::string_view file_for_generation(std::uint64_t generation);

// Creates the root folder (0700, missing parents too) and loads the newer
// valid file of the two (b wins a tie). No file: generation 0, no entries.
// Invalid files only: kStorageInvalid. A file that cannot be opened or read,
// or something other than a regular file in a file's place: kStorageFailed.
// Temporary files left by a writer that died are ignored (old ones removed).
Result<LoadedState, std::string> read_envelopes(const std::filesystem::path& root);

// Writes generation state.generation + 1 with `entries` into the file its
// parity names (through a temporary file and rename), then makes `state`
// hold it. On failure `state` is untouched: kStorageFailed (I/O, generation
// at its maximum, invalid UTF-8 in a key or value) or kStorageTooLarge (the
// document would exceed kMaxEnvelopeBytes; nothing is written).
Result<Unit, std::string> write_envelope(LoadedState& state, Entries entries);

// The same for callers that changed state.entries in place (sparing a copy
// of the whole map): writes them as generation + 1, which becomes the
// state's generation on success. On failure the generation is unchanged and
// the caller must undo its change to the entries.
Result<Unit, std::string> write_in_place(LoadedState& state);

class WorkspaceState {
 public:
  WorkspaceState() = default;
  WorkspaceState(const WorkspaceState&) = delete;
  WorkspaceState& operator=(const WorkspaceState&) = delete;

  // Runs `op(LoadedState&)` under the lock, loading the state first if it is
  // not loaded yet (a failed load returns its code, and the next call tries
  // again from the storage root on). `op` returns Result<T, std::string>.
  // An exception out of the load or `op` (say std::bad_alloc) leaves the
  // store unusable: that call and every later one answer kStorageFailed.
  template <typename Op>
  auto with_loaded(Op&& op) -> std::invoke_result_t<Op&, LoadedState&>;

 private:
  // Loads if needed; an empty string means loaded.
  std::string ensure_loaded_locked();

  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<LoadedState> state_;
};

template <typename Op>
auto WorkspaceState::with_loaded(Op&& op) -> std::invoke_result_t<Op&, LoadedState&> {
  std::lock_guard<std::mutex> lock(mutex_);
  if (poisoned_) return make_err(std::string(kStorageFailed));
  try {
    std::string failure = ensure_loaded_locked();
    if (!failure.empty()) return make_err(std::move(failure));
    return op(*state_);
  } catch (...) {
    // The state may be half-changed; nothing may use it again.
    poisoned_ = true;
  }
  return make_err(std::string(kStorageFailed));
}

}  // namespace corvane_zozi_lib::workspace_state
