/*
 * Charges each read of an operation to a byte budget before it reaches the ByteSource, and keeps
 * the first error for the final report. read_at loops over budgeted_read, which calls
 * count_request and then read_verified; their errors pass through record_first_error into a slot
 * that read_failure consults later.
 */
#include "user_data/formats/budgeted_reader.h"

#include <limits>
#include <utility>

namespace corvane_zozi_lib::user_data::formats {

BudgetedReader::BudgetedReader(std::shared_ptr<ByteSource> file, LivenessCallback liveness)
    : file_(std::move(file)), liveness_(std::move(liveness)) {}

std::optional<Code> BudgetedReader::first_failure() const {
  std::lock_guard lock(failure_lock_);
  return first_failure_;
}

Result<Unit, Code> BudgetedReader::check_liveness() const {
  if (!liveness_) return Unit{};
  return liveness_();
}

Code record_first_error(BudgetedReader& reader, Code code) {
  std::lock_guard lock(reader.failure_lock_);
  if (!reader.first_failure_) reader.first_failure_ = code;
  return code;
}

Result<Unit, Code> count_request(BudgetedReader& reader, std::uint64_t n) {
  if (auto live = reader.check_liveness(); !live) return make_err(record_first_error(reader, live.error()));
  // Refused before the counter moves, so one oversized request leaves the total as it was.
  if (n > kReadBudgetBytes) return make_err(record_first_error(reader, "data_io_budget"));
  // Saturating add in one step: once past the budget, every later read fails.
  std::uint64_t before = reader.bytes_requested_.load(std::memory_order_relaxed);
  std::uint64_t after = 0;
  // A failed exchange reloads `before`, so the sum is redone from the current total. With
  // 134217700 counted, n = 100 stores 134217800, which is over 134217728, and the stored sum is
  // not taken back.
  do {
    after =
        before > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max() : before + n;
  } while (!reader.bytes_requested_.compare_exchange_weak(before, after, std::memory_order_relaxed));
  if (after > kReadBudgetBytes) return make_err(record_first_error(reader, "data_io_budget"));
  return Unit{};
}

Result<std::size_t, Code> budgeted_read(BudgetedReader& reader, std::uint64_t offset, std::span<std::uint8_t> out) {
  // The full size of `out` is charged, even when the read then returns fewer bytes.
  if (auto counted = count_request(reader, out.size()); !counted) return make_err(counted.error());
  auto got = reader.file_->read_verified(offset, out);
  if (!got) return make_err(record_first_error(reader, got.error()));
  return got.value();
}

Result<std::vector<std::uint8_t>, Code> read_at(BudgetedReader& reader, std::uint64_t offset, std::uint64_t length) {
  // The offset test must come before the sum, which could otherwise wrap and pass the length
  // check.
  if (length > kReadBudgetBytes || offset > std::numeric_limits<std::uint64_t>::max() - length ||
      offset + length > reader.length()) {
    return make_err(Code("data_budget_exceeded"));
  }
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length));
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = budgeted_read(reader, offset + filled, std::span(buffer).subspan(filled));
    if (!got) return make_err(read_failure(reader, "data_read_failed"));
    // Without this exit, a read that makes no progress would repeat the loop.
    if (got.value() == 0) return make_err(Code("data_file_changed"));
    filled += got.value();
  }
  return buffer;
}

Code read_failure(const BudgetedReader& reader, Code fallback) {
  // Liveness is asked afresh, so a request that ended after the read error reports its own code.
  if (auto live = reader.check_liveness(); !live) return live.error();
  if (auto stored = reader.first_failure()) return *stored;
  return fallback;
}

}  // namespace corvane_zozi_lib::user_data::formats
