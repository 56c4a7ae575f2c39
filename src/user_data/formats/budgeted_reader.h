// user_data::formats: the budgeted reader through which every byte of a format
// operation is read, and the error precedence of a failed operation.
//
// One reader per operation, shared by reference count (the SQLite file system
// keeps its own references while a connection has the file open). Thread-safe:
// the byte counter is one atomic add per read and the first-failure slot has
// its own lock, never held across a read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "user_data/formats/byte_source.h"

namespace corvane_zozi_lib::user_data::formats {

// Bytes one operation may request in total; also the largest single read.
inline constexpr std::uint64_t kReadBudgetBytes = 134217728;

class BudgetedReader {
 public:
  BudgetedReader(std::shared_ptr<ByteSource> file, LivenessCallback liveness);

  const std::string& path() const { return file_->path(); }
  const std::string& revision() const { return file_->revision(); }
  std::uint64_t length() const { return file_->length(); }
  std::uint64_t bytes_requested() const { return bytes_requested_.load(std::memory_order_relaxed); }
  std::optional<Code> first_failure() const;

  // The request's liveness check.
  Result<Unit, Code> check_liveness() const;

 private:
  friend Result<Unit, Code> count_request(BudgetedReader&, std::uint64_t);
  friend Result<std::size_t, Code> budgeted_read(BudgetedReader&, std::uint64_t, std::span<std::uint8_t>);
  friend Code record_first_error(BudgetedReader&, Code);

  std::shared_ptr<ByteSource> file_;
  LivenessCallback liveness_;
  std::atomic<std::uint64_t> bytes_requested_{0};
  mutable std::mutex failure_lock_;
  std::optional<Code> first_failure_;
};

// Reads up to out.size() bytes at `offset` under the liveness check and the
// budget: 0 at the end of the file, else the count. A failure is recorded as
// the operation's first failure (when it is the first) and returned.
Result<std::size_t, Code> budgeted_read(BudgetedReader& reader, std::uint64_t offset, std::span<std::uint8_t> out);

// Counts `length` bytes that an earlier operation read from this same
// revision of the file as if they were read now: the liveness check and the
// budget of budgeted_read, without the read. A reader that reuses bytes it
// kept therefore never lets an operation do more than reading them would.
Result<Unit, Code> count_request(BudgetedReader& reader, std::uint64_t length);

// Exactly `length` bytes at `offset`. More than the budget, or a range past
// the length at open, is data_budget_exceeded before any read; an early end
// of file is data_file_changed; other failures by read_failure's precedence.
Result<std::vector<std::uint8_t>, Code> read_at(BudgetedReader& reader, std::uint64_t offset, std::uint64_t length);

// Stores `code` as the first failure unless one is stored; returns `code`.
Code record_first_error(BudgetedReader& reader, Code code);

// The code a failed operation reports: the liveness failure, else the first
// recorded read failure, else `fallback`.
Code read_failure(const BudgetedReader& reader, Code fallback);

}  // namespace corvane_zozi_lib::user_data::formats
