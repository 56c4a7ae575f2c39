// user_data::formats frame: runs a "sqlite" or "parquet" operation on a file
// of a source folder. It opens the file, builds the operation's
// BudgetedReader, runs the format branch and applies the final checks:
// liveness, the file's revision unchanged, the error precedence (liveness,
// then the first read failure, then the branch's code) and the 4 MiB reply.
//
// Runs on the calling (blocking-pool) thread. Between calls it keeps only the
// Parquet reader's last row group (parquet/kept_row_group.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "contracts/user_data_requests.h"
#include "json/value.h"
#include "user_data/formats/byte_source.h"

namespace corvane_zozi_lib::user_data::formats {

// The file access a format operation needs from its source root.
class DataFileAccess {
 public:
  virtual ~DataFileAccess() = default;
  // Opens `path` beneath the root as a data file; with `revision`, the file
  // must still have it (else data_file_changed).
  virtual Result<std::shared_ptr<ByteSource>, Code> open_data_file(const std::string& path,
                                                                   const std::optional<std::string>& revision) = 0;
  // The final re-check: reading one byte at offset 0 with the expected revision.
  virtual Result<Unit, Code> recheck(const std::string& path, const std::string& revision) = 0;
  // data_sqlite_snapshot_required while the database has a "-journal" or
  // "-wal" side file.
  virtual Result<Unit, Code> check_snapshot(const std::string& path) = 0;
};

}  // namespace corvane_zozi_lib::user_data::formats

namespace corvane_zozi_lib::user_data::formats::sqlite {

// The reply value (keys in byte order when written) or the error code.
Result<json::Value, Code> read_snapshot(DataFileAccess& access, const contracts::FileOperation& operation,
                                        const LivenessCallback& liveness);

}  // namespace corvane_zozi_lib::user_data::formats::sqlite
