/*
 * Runs one file operation end to end: it opens the file at the requested revision, wraps it in a
 * shared BudgetedReader and hands that to the SQLite or Parquet branch. The branch's outcome is
 * held back until liveness and the file have been checked again, so rows read from a file that
 * changed are dropped.
 */
#include "user_data/formats/frame/read_snapshot.h"

#include <variant>

#include "user_data/formats/budgeted_reader.h"
#include "user_data/formats/output_values.h"
#include "user_data/formats/parquet/reader.h"
#include "user_data/formats/sqlite/query.h"

namespace corvane_zozi_lib::user_data::formats::sqlite {

Result<json::Value, Code> read_snapshot(DataFileAccess& access, const contracts::FileOperation& operation,
                                        const LivenessCallback& liveness) {
  const auto* sqlite_operation = std::get_if<contracts::FileOperationSqlite>(&operation.operation);
  const auto* parquet_operation = std::get_if<contracts::FileOperationParquet>(&operation.operation);
  // Refused before any file access; below this line exactly one of the two pointers is set.
  if (sqlite_operation == nullptr && parquet_operation == nullptr) return make_err(Code("data_invalid_io"));
  if (liveness) {
    if (auto live = liveness(); !live) return make_err(live.error());
  }
  const std::string& path = sqlite_operation != nullptr ? sqlite_operation->path : parquet_operation->path;
  const auto& revision =
      sqlite_operation != nullptr ? sqlite_operation->file_revision : parquet_operation->file_revision;
  auto opened = access.open_data_file(path, revision);
  if (!opened) return make_err(opened.error());
  auto reader = std::make_shared<BudgetedReader>(std::move(opened.value()), liveness);

  // The snapshot callback captures `access` and `path` by reference, so it must not be kept beyond
  // this call.
  Result<json::Value, Code> outcome =
      sqlite_operation != nullptr ? run_query(reader, *sqlite_operation, [&] { return access.check_snapshot(path); })
                                  : parquet::read_file(*reader, parquet_operation->offset, parquet_operation->limit,
                                                       parquet_operation->columns, &parquet::RowGroupKeeper::shared());

  // These checks come before `outcome` is looked at, so a cancelled request or a changed file
  // replaces even a successful result.
  if (auto live = reader->check_liveness(); !live) return make_err(live.error());
  if (auto unchanged = access.recheck(reader->path(), reader->revision()); !unchanged) {
    return make_err(unchanged.error());
  }
  if (!outcome) return make_err(read_failure(*reader, outcome.error()));
  return check_reply(std::move(outcome.value()));
}

}  // namespace corvane_zozi_lib::user_data::formats::sqlite
