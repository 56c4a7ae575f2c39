// user_data::formats frame: the file access of a format operation over a
// source's open folder (user_data::access): data files opened beneath the
// root, verified reads, the final one-byte re-check and the SQLite snapshot
// check. Thread-safe like the access layer it wraps.
#pragma once

#include "user_data/access/access.h"
#include "user_data/formats/frame/read_snapshot.h"

namespace corvane_zozi_lib::user_data::formats {

class RootDataFiles : public DataFileAccess {
 public:
  explicit RootDataFiles(access::SharedRoot root) : root_(std::move(root)) {}

  Result<std::shared_ptr<ByteSource>, Code> open_data_file(const std::string& path,
                                                           const std::optional<std::string>& revision) override;
  Result<Unit, Code> recheck(const std::string& path, const std::string& revision) override;
  Result<Unit, Code> check_snapshot(const std::string& path) override;

 private:
  access::SharedRoot root_;
};

}  // namespace corvane_zozi_lib::user_data::formats

namespace corvane_zozi_lib::user_data::formats::sqlite {

// The frame over a source root: the reply value or the error code.
Result<json::Value, Code> read_snapshot(const access::SharedRoot& root, const contracts::FileOperation& operation,
                                        const LivenessCallback& liveness);

}  // namespace corvane_zozi_lib::user_data::formats::sqlite
