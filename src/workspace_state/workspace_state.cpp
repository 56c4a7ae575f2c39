#include "workspace_state/workspace_state.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <vector>

#include "json/reader.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "workspace_state/envelope.h"

namespace corvane_zozi_lib::workspace_state {
namespace {

constexpr mode_t kRootMode = 0700;
constexpr mode_t kFileMode = 0600;
// A write takes seconds at most; a temporary file this old was left by a
// writer that died.
constexpr std::chrono::seconds kStaleTempAge = std::chrono::hours(1);

Err<std::string> fail(std::string_view code) { return make_err(std::string(code)); }

}  // namespace

Result<std::filesystem::path, std::string> storage_root() {
  if (const char* named = std::getenv("CORVANE_WORKSPACE_ROOT"); named != nullptr && json::is_valid_utf8(named)) {
    std::filesystem::path root(named);
    // A relative root would move with the working directory: refused, and
    // the default location is deliberately not tried.
    if (!root.is_absolute()) return fail(kStorageFailed);
    return root;
  }
  if (auto base = platform::user_data_folder()) return *base / kRootFolderName;
  return fail(kStorageFailed);
}

Result<Unit, std::string> validate_key(std::string_view key) {
  const bool prefixed = key.starts_with("corvane-zozi.") || key.starts_with("corvane_zozi_");
  if (!prefixed || key.size() > kMaxKeyBytes || key.find('\0') != std::string_view::npos ||
      key.find("desktop-e2e") != std::string_view::npos) {
    return fail(kInvalidKey);
  }
  return Unit{};
}

std::string_view file_for_generation(std::uint64_t generation) { return generation % 2 == 0 ? kFileA : kFileB; }

Result<LoadedState, std::string> read_envelopes(const std::filesystem::path& root) {
  if (!platform::create_directories(root, kRootMode)) return fail(kStorageFailed);

  std::optional<Envelope> best;
  bool saw_invalid = false;
  for (std::string_view name : {kFileA, kFileB}) {
    auto read = platform::read_regular_file(root / name, kMaxEnvelopeBytes);
    if (!read) return fail(kStorageFailed);
    switch (read->status) {
      case platform::ReadStatus::not_found:
        continue;
      case platform::ReadStatus::not_regular:
        // A folder or FIFO in a file's place is not a damaged document but a
        // broken storage folder: writes to that name would fail too.
        return fail(kStorageFailed);
      case platform::ReadStatus::too_large:
        saw_invalid = true;
        continue;
      case platform::ReadStatus::ok:
        break;
    }
    auto decoded = decode_envelope(read->contents);
    read->contents = std::string();  // free before the next file is read
    if (!decoded || !check_envelope(*decoded)) {
      saw_invalid = true;
      continue;
    }
    // b is read second and wins a tie.
    if (!best || decoded->generation >= best->generation) best = std::move(*decoded);
  }

  for (std::string_view name : {kFileA, kFileB}) platform::remove_stale_temp_files(root / name, kStaleTempAge);

  if (!best && saw_invalid) return fail(kStorageInvalid);
  LoadedState state;
  state.root = root;
  if (best) {
    state.generation = best->generation;
    state.entries = std::move(best->entries);
  }
  return state;
}

namespace {

// Streams the document for `generation` into its file: nothing of it is
// kept whole in memory.
Result<Unit, std::string> write_generation(const std::filesystem::path& root, std::uint64_t generation,
                                           const Entries& entries) {
  auto size = envelope_size(generation, entries);
  if (!size) return fail(size.error() == EncodeError::too_large ? kStorageTooLarge : kStorageFailed);
  std::size_t produced = 0;
  auto written = platform::write_file_atomically(
      root / file_for_generation(generation),
      [&](const platform::ChunkSink& sink) {
        const bool complete = encode_envelope_to(generation, entries, [&](std::string_view piece) {
          produced += piece.size();
          return sink(piece);
        });
        // The limit was checked on the predicted size: never keep a file
        // whose real size differs.
        return complete && produced == *size;
      },
      kFileMode);
  if (!written) return fail(kStorageFailed);
  return Unit{};
}

}  // namespace

Result<Unit, std::string> write_envelope(LoadedState& state, Entries entries) {
  if (state.generation == std::numeric_limits<std::uint64_t>::max()) return fail(kStorageFailed);
  const std::uint64_t next = state.generation + 1;
  if (auto written = write_generation(state.root, next, entries); !written) return written;
  state.generation = next;
  state.entries = std::move(entries);
  return Unit{};
}

Result<Unit, std::string> write_in_place(LoadedState& state) {
  if (state.generation == std::numeric_limits<std::uint64_t>::max()) return fail(kStorageFailed);
  const std::uint64_t next = state.generation + 1;
  if (auto written = write_generation(state.root, next, state.entries); !written) return written;
  state.generation = next;
  return Unit{};
}

std::string WorkspaceState::ensure_loaded_locked() {
  if (state_) return {};
  auto root = storage_root();
  if (!root) return std::move(root).error();
  auto loaded = read_envelopes(*root);
  if (!loaded) return std::move(loaded).error();
  state_.emplace(std::move(loaded).value());
  return {};
}

}  // namespace corvane_zozi_lib::workspace_state
