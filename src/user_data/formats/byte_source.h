// user_data::formats: what the format readers (SQLite, Parquet) need of an
// opened data file and of the read request that runs them.
//
// `ByteSource` is one file opened under a source root, fixed at open: its
// relative path, its length and revision at open, and a positional read that
// also checks that the file is still the one that was opened. Reads may come
// from any thread; an implementation must be safe for concurrent reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/result.h"

namespace corvane_zozi_lib::user_data::formats {

// Error codes are the bare "data_…" texts the user-data commands reject with.
using Code = std::string;

// Called often, from the reading thread and, while a SQLite statement runs,
// from its watch thread: it must be safe to call from any thread. Succeeds
// while the request is live, else fails with data_cancelled, data_revoked or
// data_timeout.
using LivenessCallback = std::function<Result<Unit, Code>()>;

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  virtual const std::string& path() const = 0;
  virtual const std::string& revision() const = 0;
  virtual std::uint64_t length() const = 0;

  // Reads up to out.size() bytes at `offset`; 0 at the end of the file. A
  // file that changed since it was opened fails with data_file_changed; any
  // other failure carries its access code (data_read_failed, …).
  virtual Result<std::size_t, Code> read_verified(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

}  // namespace corvane_zozi_lib::user_data::formats
