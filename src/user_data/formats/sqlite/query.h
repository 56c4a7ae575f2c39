// user_data::formats::sqlite: one read-only SQL statement over a database
// file of a source folder, answered as one page of rows (`SqliteQueryResult`:
// columns, types, rows, revision, truncated).
//
// The run opens its own connection through the read-only file system under a
// per-run random name, so every page SQLite reads goes through the run's
// BudgetedReader. Limits, pragmas, a progress guard, guarded functions, a
// count of view expansion and an authorizer keep the statement read-only and
// bounded; a watch thread interrupts the statement once the request's
// liveness fails. Runs on the calling thread; several runs may go on at once
// on different threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "contracts/user_data_requests.h"
#include "json/value.h"
#include "user_data/formats/budgeted_reader.h"

namespace corvane_zozi_lib::user_data::formats::sqlite {

// Guard calls of 1000 virtual-machine instructions each; the next call interrupts.
inline constexpr std::uint64_t kProgressGuardCalls = 20000;
inline constexpr int kProgressGuardInterval = 1000;
inline constexpr std::size_t kMaxResultColumns = 128;
inline constexpr std::size_t kMaxColumnNameBytes = 256;
// How often the watch looks at the request's liveness while a statement runs.
inline constexpr std::chrono::milliseconds kLivenessWatchInterval{50};

// Fails with data_sqlite_snapshot_required while the database has a rollback
// journal or write-ahead-log side file; other failures carry access codes.
using SnapshotCheck = std::function<Result<Unit, Code>()>;

// The `sqlite` branch: runs `operation` on the reader's file. The caller (the
// format frame) applies the final checks and the error precedence.
Result<json::Value, Code> run_query(const std::shared_ptr<BudgetedReader>& reader,
                                    const contracts::FileOperationSqlite& operation,
                                    const SnapshotCheck& check_snapshot);

// Authorizer answers (SQLITE_OK or SQLITE_DENY) by action code; exposed for tests.
int authorize(int action, const char* first, const char* second, const char* database, const char* accessor);

}  // namespace corvane_zozi_lib::user_data::formats::sqlite
