#include "user_data/formats/sqlite/query.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "platform/random.h"
#include "user_data/formats/output_values.h"
#include "user_data/formats/sqlite/guarded_functions.h"
#include "user_data/formats/sqlite/readonly_vfs.h"
#include "user_data/formats/sqlite/view_expansion.h"

namespace corvane_zozi_lib::user_data::formats::sqlite {

namespace {

const Code kQueryFailed = "data_sqlite_query_failed";

std::string ascii_lower(const char* text) {
  std::string out = text != nullptr ? text : "";
  // std::tolower is undefined for negative values, which a plain char above 0x7F may have, hence
  // the unsigned cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// sqlite3_open_v2 can leave a handle behind even when it fails, so the close happens on every
// path; a null handle is ignored.
struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite3_close_v2(db); }
};

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

struct ProgressGuard {
  BudgetedReader* reader;
  std::uint64_t calls = 0;
};

// A nonzero return makes SQLite abandon the running statement, either because the call budget is
// spent or because the reader is no longer live.
int progress_guard(void* context) {
  auto& guard = *static_cast<ProgressGuard*>(context);
  if (++guard.calls > kProgressGuardCalls) return 1;
  return guard.reader->check_liveness() ? 0 : 1;
}

int authorizer(void*, int action, const char* first, const char* second, const char* database, const char* accessor) {
  return authorize(action, first, second, database, accessor);
}

// Sixteen random bytes become 32 hex digits, so 0xA7 adds "a7". Hex keeps the name free of
// characters that mean something in a file name.
Result<std::string, Code> random_name() {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::fill_random(bytes)) return make_err(Code("data_random_unavailable"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (auto byte : bytes) {
    name.push_back(kHex[byte >> 4]);
    name.push_back(kHex[byte & 0xF]);
  }
  return name;
}

// Interrupts the connection once the request stops being live, so that a
// statement ends within the step it is in rather than at the progress
// guard's next look, which can be many slow steps away (and which never
// comes while SQLite prepares a statement).
class LivenessWatch {
 public:
  LivenessWatch(sqlite3* db, const BudgetedReader& reader) {
    try {
      thread_ = std::thread([this, db, &reader] {
        std::unique_lock lock(mutex_);
        // ended_ is read with the mutex held, and wait_for gives the mutex up as it begins to
        // wait, so the destructor's signal cannot fall between the test and the wait.
        while (!ended_) {
          if (!reader.check_liveness()) {
            sqlite3_interrupt(db);
            return;
          }
          // An early or spurious wake just leads to another look at ended_ and the liveness.
          woken_.wait_for(lock, kLivenessWatchInterval);
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: the progress guard alone looks at the liveness.
    }
  }
  ~LivenessWatch() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    woken_.notify_all();
    // The join guarantees that the thread no longer touches db or reader, so both must outlive
    // this object. The thread is not joinable if it could not be started.
    if (thread_.joinable()) thread_.join();
  }
  LivenessWatch(const LivenessWatch&) = delete;
  LivenessWatch& operator=(const LivenessWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  // Guarded by mutex_.
  bool ended_ = false;
  std::thread thread_;
};

// Runs one statement to its end, ignoring its rows.
bool execute(sqlite3* db, const char* sql) {
  Statement statement;
  if (sqlite3_prepare_v2(db, sql, -1, &statement.stmt, nullptr) != SQLITE_OK) return false;
  // Empty or comment-only SQL compiles without error to no statement, which counts as done.
  if (statement.stmt == nullptr) return true;
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(statement.stmt);
  return rc == SQLITE_DONE;
}

// The limits, set once the schema has loaded so that a valid wide or compound
// schema stays readable; length and column counts sit just above the
// program's own caps so that its own data_output_limit answers first. LIKE
// and GLOB patterns keep SQLite's own length limit: the guarded functions
// bound what one match costs.
constexpr int kLengthLimit = static_cast<int>(kMaxTextCellBytes) + 1;
// Pairs of a limit's id and its value, applied in run_connection. Zero attached databases rules
// out ATTACH, and zero worker threads keeps sorting on the calling thread.
constexpr std::array<std::pair<int, int>, 9> kLimits = {{
    {SQLITE_LIMIT_LENGTH, kLengthLimit},
    {SQLITE_LIMIT_SQL_LENGTH, 32768},
    {SQLITE_LIMIT_COLUMN, static_cast<int>(kMaxResultColumns) + 1},
    {SQLITE_LIMIT_EXPR_DEPTH, 32},
    {SQLITE_LIMIT_COMPOUND_SELECT, 16},
    {SQLITE_LIMIT_VDBE_OP, 40000},
    {SQLITE_LIMIT_VARIABLE_NUMBER, 128},
    {SQLITE_LIMIT_ATTACHED, 0},
    {SQLITE_LIMIT_WORKER_THREADS, 0},
}};

// These must run before the authorizer is set, as it would deny them. With mmap_size 0 pages are
// read through the VFS's read calls, a negative cache_size is in KiB (here 2 MiB), and
// temp_store=FILE lets large sorts spill to disk instead of filling memory.
constexpr const char* kPragmas[] = {"PRAGMA query_only=ON", "PRAGMA trusted_schema=OFF", "PRAGMA mmap_size=0",
                                    "PRAGMA cache_size=-2048", "PRAGMA temp_store=FILE"};

// Positions start at 1.
Result<Unit, Code> bind_parameter(sqlite3_stmt* stmt, int position, const json::Value& value) {
  int rc = SQLITE_OK;
  switch (value.type()) {
    case json::Type::null:
      rc = sqlite3_bind_null(stmt, position);
      break;
    case json::Type::unsigned_integer:
      // SQLite integers are signed 64-bit, so 9223372036854775808 is refused rather than stored as
      // a negative number.
      if (value.as_u64() > static_cast<std::uint64_t>(INT64_MAX)) return make_err(Code("data_invalid_io"));
      rc = sqlite3_bind_int64(stmt, position, static_cast<sqlite3_int64>(value.as_u64()));
      break;
    case json::Type::signed_integer:
      rc = sqlite3_bind_int64(stmt, position, value.as_i64());
      break;
    case json::Type::floating:
      rc = sqlite3_bind_double(stmt, position, value.as_f64());
      break;
    case json::Type::string:
      // The explicit length keeps NUL characters inside the string, and SQLITE_TRANSIENT makes
      // SQLite take its own copy.
      rc = sqlite3_bind_text(stmt, position, value.as_string().data(), static_cast<int>(value.as_string().size()),
                             SQLITE_TRANSIENT);
      break;
    default:
      return make_err(Code("data_invalid_io"));
  }
  if (rc != SQLITE_OK) return make_err(kQueryFailed);
  return Unit{};
}

// The type is asked first because the column accessors may convert the value, after which its
// reported type is undefined.
Result<json::Value, Code> cell(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL:
      return json::Value(nullptr);
    case SQLITE_INTEGER:
      return integer_value(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
      return check_number(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      // Asked after sqlite3_column_text, so that it is the length of the UTF-8 form that call
      // returns.
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
      // SQLite's own limit is one byte higher, so a text one byte over the cap still arrives here
      // and gets this code instead of a failed query.
      if (size > kMaxTextCellBytes) return make_err(Code("data_output_limit"));
      std::string_view view(text != nullptr ? text : "", text != nullptr ? size : 0);
      // SQLite stores text without checking its encoding, so a file can hold bytes that JSON
      // cannot carry.
      if (!json::is_valid_utf8(view)) return make_err(Code("data_invalid_utf8"));
      return json::Value(view);
    }
    default: {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
      // A blob of length zero comes back as a null pointer, which becomes an empty span.
      return blob_value(std::span(bytes, bytes != nullptr ? size : 0));
    }
  }
}

// True when `text` holds only white space and comments.
bool tail_is_empty(sqlite3* db, const char* tail, const char* end) {
  // "SELECT 1; -- done" leaves a tail that compiles to no statement and is accepted, while "SELECT
  // 1; SELECT 2" leaves a second statement and is refused.
  while (tail < end) {
    Statement next;
    const char* rest = nullptr;
    if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next.stmt, &rest) != SQLITE_OK) return false;
    if (next.stmt != nullptr) return false;
    // Without progress another round would compile the same text for ever.
    if (rest == nullptr || rest <= tail) return true;
    tail = rest;
  }
  return true;
}

// The main schema's views, for counting what a statement expands to.
Result<std::vector<ViewText>, Code> schema_views(sqlite3* db) {
  Statement statement;
  if (sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_schema WHERE type = 'view'", -1, &statement.stmt,
                         nullptr) != SQLITE_OK) {
    return make_err(kQueryFailed);
  }
  std::vector<ViewText> views;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(statement.stmt)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement.stmt, 0));
    const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(statement.stmt, 1));
    views.push_back({name != nullptr ? name : "", sql != nullptr ? sql : ""});
  }
  // The loop also stops on an error or an interrupt, and a partial list would make the count of
  // view references too low.
  if (rc != SQLITE_DONE) return make_err(kQueryFailed);
  return views;
}

Result<json::Value, Code> run_connection(const std::shared_ptr<BudgetedReader>& reader,
                                         const contracts::FileOperationSqlite& operation, const std::string& name) {
  // Outlives the connection, whose functions point at it.
  GuardedFunctions guarded_functions(kLengthLimit);
  Connection connection;
  // SQLITE_OPEN_NOMUTEX fits because one thread runs the statements; the watching thread calls
  // sqlite3_interrupt, which SQLite allows from another thread.
  if (sqlite3_open_v2(name.c_str(), &connection.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, kReadonlyVfsName) !=
      SQLITE_OK) {
    return make_err(kQueryFailed);
  }
  sqlite3* db = connection.db;
  sqlite3_extended_result_codes(db, 1);
  ProgressGuard guard{reader.get()};
  // Set before the first statement, so that loading a large or damaged schema is bounded too.
  sqlite3_progress_handler(db, kProgressGuardInterval, progress_guard, &guard);
  // Ends before the connection closes.
  LivenessWatch watch(db, *reader);
  // Load the schema under the default limits, then bound the statement.
  if (!execute(db, "SELECT 1 FROM sqlite_schema LIMIT 0")) return make_err(kQueryFailed);
  for (auto [limit, value] : kLimits) {
    sqlite3_limit(db, limit, value);
    // SQLite quietly lowers a value above its compiled-in maximum. Passing -1 reads the current
    // value without changing it, so a limit that did not take effect ends the query.
    if (sqlite3_limit(db, limit, -1) != value) return make_err(kQueryFailed);
  }
  for (const char* pragma : kPragmas) {
    if (!execute(db, pragma)) return make_err(kQueryFailed);
  }
  // Comes before the caller's SQL is compiled, because a statement is tied to its functions when
  // it is prepared.
  if (!guarded_functions.install(db)) return make_err(kQueryFailed);
  auto views = schema_views(db);
  if (!views) return make_err(views.error());
  // Counted before compiling, since SQLite expands views while it prepares a statement and nested
  // views can multiply.
  if (view_references(operation.sql, views.value()) > kMaxViewReferences) return make_err(kQueryFailed);
  // From here on each compilation asks the authorizer, including those in tail_is_empty.
  if (sqlite3_set_authorizer(db, authorizer, nullptr) != SQLITE_OK) return make_err(kQueryFailed);

  // Tested before the SQL is compiled, so a parameter of the wrong type is reported as invalid
  // input even when the SQL is broken as well.
  for (const auto& parameter : operation.parameters) {
    const auto kind = parameter.type();
    if (kind != json::Type::null && !parameter.is_number() && kind != json::Type::string) {
      return make_err(Code("data_invalid_io"));
    }
  }

  Statement statement;
  const char* sql = operation.sql.c_str();
  const char* end = sql + operation.sql.size();
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, sql, static_cast<int>(operation.sql.size()), &statement.stmt, &tail) != SQLITE_OK) {
    return make_err(kQueryFailed);
  }
  // If the text held no statement at all, this is passed over and the test below answers with
  // data_sqlite_readonly.
  if (statement.stmt != nullptr && tail != nullptr && !tail_is_empty(db, tail, end)) return make_err(kQueryFailed);
  sqlite3_stmt* stmt = statement.stmt;
  // Statements that return no columns are refused even when they write nothing, as there would be
  // no rows to report.
  if (stmt == nullptr || !sqlite3_stmt_readonly(stmt) || sqlite3_column_count(stmt) <= 0) {
    return make_err(Code("data_sqlite_readonly"));
  }

  const int column_count = sqlite3_column_count(stmt);
  // The SQLite limit is one column higher, so a result one column too wide compiles and is
  // answered here.
  if (static_cast<std::size_t>(column_count) > kMaxResultColumns) return make_err(Code("data_output_limit"));
  json::Array columns;
  json::Array types;
  for (int i = 0; i < column_count; ++i) {
    const char* column_name = sqlite3_column_name(stmt, i);
    // SQLite returns a null name when it runs out of memory.
    if (column_name == nullptr) return make_err(kQueryFailed);
    if (std::strlen(column_name) > kMaxColumnNameBytes) return make_err(Code("data_output_limit"));
    columns.emplace_back(std::string_view(column_name));
    // SQLite types belong to the single values, not to the column, so each column gets the same
    // label.
    types.emplace_back("sqlite-dynamic");
  }

  // SQLite reports the highest parameter number, not how many are used: a statement with just ?5
  // needs five parameters.
  if (static_cast<int>(operation.parameters.size()) != sqlite3_bind_parameter_count(stmt)) {
    return make_err(kQueryFailed);
  }
  for (std::size_t i = 0; i < operation.parameters.size(); ++i) {
    auto bound = bind_parameter(stmt, static_cast<int>(i) + 1, operation.parameters[i]);
    if (!bound) return make_err(bound.error());
  }

  json::Array rows;
  std::uint64_t rows_text = 0;
  bool truncated = false;
  while (true) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    // A step stopped by the progress guard, by an interrupt or by a guarded function's refusal
    // ends here too.
    if (rc != SQLITE_ROW) return make_err(kQueryFailed);
    if (auto live = reader->check_liveness(); !live) return make_err(live.error());
    // Tested after the step, so truncated means that a further row exists. With a limit of 2, a
    // two-row result ends with SQLITE_DONE and false, while a three-row result stops here with
    // true.
    if (rows.size() >= operation.limit) {
      truncated = true;
      break;
    }
    json::Array row;
    row.reserve(static_cast<std::size_t>(column_count));
    for (int i = 0; i < column_count; ++i) {
      auto value = cell(stmt, i);
      if (!value) return make_err(value.error());
      row.push_back(std::move(value.value()));
    }
    if (auto pushed = push_row(rows, std::move(row), rows_text); !pushed) return make_err(pushed.error());
  }

  json::Object reply;
  reply.emplace_back("columns", json::Value(std::move(columns)));
  reply.emplace_back("types", json::Value(std::move(types)));
  reply.emplace_back("rows", json::Value(std::move(rows)));
  reply.emplace_back("revision", json::Value(reader->revision()));
  reply.emplace_back("truncated", json::Value(truncated));
  return json::Value(std::move(reply));
}

}  // namespace

// Decides what a statement may do while it is being compiled. Actions without a case are denied,
// which covers writes, schema changes, ATTACH and transactions.
int authorize(int action, const char* first, const char* second, const char* database, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_READ:
      // Reads are limited to the main database; a null name is let through, and "temp" is denied.
      return database == nullptr || std::strcmp(database, "main") == 0 ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_PRAGMA: {
      if (first == nullptr) return SQLITE_DENY;
      const std::string pragma = ascii_lower(first);
      for (const char* allowed : {"table_info", "table_xinfo", "index_info", "index_xinfo", "index_list"}) {
        if (pragma == allowed) return SQLITE_OK;
      }
      return SQLITE_DENY;
    }
    case SQLITE_FUNCTION: {
      if (second == nullptr) return SQLITE_DENY;
      // For SQLITE_FUNCTION the name comes in the second argument; the first is unused.
      const std::string function = ascii_lower(second);
      for (const char* denied : {"readfile", "writefile", "load_extension", "fts3_tokenizer"}) {
        if (function == denied) return SQLITE_DENY;
      }
      return SQLITE_OK;
    }
    default:
      return SQLITE_DENY;
  }
}

Result<json::Value, Code> run_query(const std::shared_ptr<BudgetedReader>& reader,
                                    const contracts::FileOperationSqlite& operation,
                                    const SnapshotCheck& check_snapshot) {
  if (auto snapshot = check_snapshot(); !snapshot) return make_err(snapshot.error());
  // An SQLite file begins with a header of 100 bytes, so the fixed offsets below lie within what
  // is read.
  if (reader->length() < 100) return make_err(Code("data_invalid_sqlite"));
  auto header = read_at(*reader, 0, 100);
  if (!header) return make_err(header.error());
  static constexpr char kMagic[16] = "SQLite format 3";
  // The sixteen bytes include the terminating NUL, which is part of the file signature.
  if (std::memcmp(header.value().data(), kMagic, 16) != 0) return make_err(Code("data_invalid_sqlite"));
  // Bytes 18 and 19 are the write and read format versions: 1 means a rollback journal and 2 a
  // write-ahead log. With a log, recent changes may lie outside the main file, so reading that
  // file alone could give stale rows.
  if (header.value()[18] != 1 || header.value()[19] != 1) return make_err(Code("data_sqlite_snapshot_required"));
  // Has to succeed before run_connection, which opens the database by this VFS's name.
  if (!ensure_readonly_vfs()) return make_err(Code("data_sqlite_unavailable"));
  auto name = random_name();
  if (!name) return make_err(name.error());

  Result<json::Value, Code> outcome = make_err(kQueryFailed);
  {
    // The registration outlives the connection, which closes first.
    VfsFileRegistration registration(name.value(), reader);
    outcome = run_connection(reader, operation, name.value());
  }
  // A failed query returns its own error; the second snapshot check matters only when there are
  // rows to vouch for.
  if (!outcome) return outcome;
  // A side file that appeared during the run means the rows may mix two states.
  if (auto snapshot = check_snapshot(); !snapshot) return make_err(snapshot.error());
  return outcome;
}

}  // namespace corvane_zozi_lib::user_data::formats::sqlite
