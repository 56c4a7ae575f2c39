// platform: OS services behind small calls that report errors as values.
// This file: whole-file reads with a size cap that never block on a FIFO or
// device, folder creation, and replacement of a file through a temporary
// sibling and rename, so a reader sees either the old or the new contents and
// a crash never leaves a half-written target. All functions are thread-safe
// (they share no state); two writers of one target race only in which
// complete version wins.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace corvane_zozi_lib::platform {

// Creates `dir` and any missing parents with `mode` (subject to the umask).
// An existing directory (or a symlink to one) is fine; an existing
// non-directory fails with ENOTDIR.
Result<Unit, std::error_code> create_directories(const std::filesystem::path& dir, mode_t mode);

enum class ReadStatus {
  ok,           // `contents` holds the whole file
  not_found,    // no file at that path
  not_regular,  // a directory, FIFO, socket or device: nothing was read
  too_large,    // larger than the cap: nothing (or not all) was read
};

struct ReadOutcome {
  ReadStatus status = ReadStatus::not_found;
  std::string contents;
};

// Reads a regular file whole. Opens non-blocking so that a FIFO or device at
// `path` cannot hang the caller, checks the type and the size before reading
// (a sparse file far beyond the cap costs nothing), and still stops at the cap
// if the file grows while being read. Other failures come back as errors.
Result<ReadOutcome, std::error_code> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Replaces `target` with `contents`: writes a uniquely named temporary file
// in the same folder (created with `mode`), flushes it to the device, renames
// it over `target` and flushes the folder. On failure the temporary file is
// removed and `target` is untouched, unless the folder flush was what failed
// (then the new contents are in place but may not survive a power loss).
Result<Unit, std::error_code> write_file_atomically(const std::filesystem::path& target, std::string_view contents,
                                                    mode_t mode = 0600);

// The same through a temporary file whose path the caller names (in the
// folder of `target`): created exclusively (EEXIST when it is there), written,
// flushed, renamed over `target`, then the folder flushed. On failure the
// temporary file is removed (when this call created it) and `target` is
// untouched, unless only the folder flush failed.
Result<Unit, std::error_code> write_file_through(const std::filesystem::path& target, const std::filesystem::path& temp,
                                                 std::string_view contents, mode_t mode = 0600);

// Takes one piece of the contents; false when writing it failed.
using ChunkSink = std::function<bool(std::string_view)>;

// The same, with the contents streamed: `produce` hands them to the sink
// piece by piece, so a large file never has to exist whole in memory. When
// `produce` returns false the write is abandoned and `target` is untouched
// (the error is the sink's failure, or ECANCELED).
Result<Unit, std::error_code> write_file_atomically(const std::filesystem::path& target,
                                                    const std::function<bool(const ChunkSink&)>& produce,
                                                    mode_t mode = 0600);

// Name prefix of the temporary files write_file_atomically makes for
// `target`: "." + file name + ".tmp-".
std::string temp_file_prefix(const std::filesystem::path& target);

// Removes temporary files of `target` left behind by a writer that died,
// when last modified at least `min_age` ago (younger ones may belong to a
// write in progress in another process). Best effort; returns how many went.
std::size_t remove_stale_temp_files(const std::filesystem::path& target, std::chrono::seconds min_age);

}  // namespace corvane_zozi_lib::platform
