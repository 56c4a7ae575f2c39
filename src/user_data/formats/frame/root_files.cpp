/*
 * Connects the format readers to the access layer by wrapping its open files as ByteSource and its
 * checks as DataFileAccess. Access errors are turned into text codes here, so callers above handle
 * one error type. The read_snapshot overload at the end builds this adapter for a root and passes
 * it to the general one.
 */
#include "user_data/formats/frame/root_files.h"

namespace corvane_zozi_lib::user_data::formats {

namespace {

Code code_of(access::AccessError error) { return Code(access::error_code(error)); }

// Owns the open file. The references from path() and revision() come from that file, so they must
// not be used once the source is gone.
class DataFileSource : public ByteSource {
 public:
  explicit DataFileSource(std::unique_ptr<access::OpenDataFile> file) : file_(std::move(file)) {}

  const std::string& path() const override { return file_->relative_path(); }
  const std::string& revision() const override { return file_->revision(); }
  std::uint64_t length() const override { return file_->length(); }
  Result<std::size_t, Code> read_verified(std::uint64_t offset, std::span<std::uint8_t> out) override {
    auto read = access::read_verified(*file_, offset, out);
    if (!read) return make_err(code_of(read.error()));
    return read.value();
  }

 private:
  std::unique_ptr<access::OpenDataFile> file_;
};

}  // namespace

Result<std::shared_ptr<ByteSource>, Code> RootDataFiles::open_data_file(const std::string& path,
                                                                        const std::optional<std::string>& revision) {
  auto opened = access::open_data_file(root_, path, revision);
  if (!opened) return make_err(code_of(opened.error()));
  return std::shared_ptr<ByteSource>(std::make_shared<DataFileSource>(std::move(opened.value())));
}

Result<Unit, Code> RootDataFiles::recheck(const std::string& path, const std::string& revision) {
  // Nothing sets this flag, so the one-byte read cannot be cancelled through it.
  const access::CancelFlag not_cancelled{false};
  // The byte itself is dropped; what counts is whether the read succeeds with the expected
  // revision.
  auto chunk = access::read_chunk(*root_, path, 0, 1, revision, not_cancelled);
  if (!chunk) return make_err(code_of(chunk.error()));
  return Unit{};
}

Result<Unit, Code> RootDataFiles::check_snapshot(const std::string& path) {
  // A value here means refusal, the reverse of a Result, so the test is not negated.
  if (auto refused = access::check_sqlite_snapshot(*root_, path)) return make_err(Code(*refused));
  return Unit{};
}

}  // namespace corvane_zozi_lib::user_data::formats

namespace corvane_zozi_lib::user_data::formats::sqlite {

Result<json::Value, Code> read_snapshot(const access::SharedRoot& root, const contracts::FileOperation& operation,
                                        const LivenessCallback& liveness) {
  // Lives on the stack for the whole call, and its type selects the DataFileAccess overload rather
  // than this one again.
  RootDataFiles files(root);
  return read_snapshot(files, operation, liveness);
}

}  // namespace corvane_zozi_lib::user_data::formats::sqlite
