/*
 * Runs SQL through read_snapshot and checks the rows, the limits and the error codes a caller gets
 * back. The fixture builds a small database with the sqlite3 shell, and most tests send it a
 * statement and compare JSON text or a code. Other tests go below that path: they count view
 * references directly, run damaged databases through run_query, or call the functions of the
 * read-only VFS by hand. Several use the liveness callback to cancel a statement or to change the
 * file while it runs. The work bounds are probed from both sides, with inputs just allowed and
 * inputs refused.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "json/writer.h"
#include "test_sources.h"
#include "user_data/formats/frame/read_snapshot.h"
#include "user_data/formats/sqlite/query.h"
#include "user_data/formats/sqlite/readonly_vfs.h"
#include "user_data/formats/sqlite/view_expansion.h"

namespace corvane_zozi_lib::user_data::formats {
namespace {

using testing::FolderAccess;
using testing::TempFolder;

// Builds a database with the sqlite3 command-line shell.
void make_database(const std::filesystem::path& path, const std::string& sql) {
  // The SQL goes through a script file, so its quotes need no escaping for the shell.
  const auto script = path.string() + ".sql";
  testing::write_file(script, sql);
  const std::string command = "sqlite3 '" + path.string() + "' < '" + script + "'";
  // In a helper this assertion leaves only the helper. The calling test goes on, without a usable
  // database.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::filesystem::remove(script);
}

// Gives each test its own folder with a three-row table t in data.db. run returns the whole reply,
// while rows and error reduce it to text for one-line comparisons.
class SqliteQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Row 2 holds NULLs and row 3 an empty blob, so a reply that mixed up the two would show.
    make_database(folder_.path() / "data.db",
                  "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, price REAL, raw BLOB);"
                  "INSERT INTO t VALUES (1,'a',1.5,x'00ab'),(2,'b',NULL,NULL),(3,'c',2.25,x'');");
  }

  Result<json::Value, Code> run(const std::string& sql, std::vector<json::Value> parameters = {},
                                std::uint64_t limit = 100, const std::string& path = "data.db",
                                LivenessCallback live = {}) {
    contracts::FileOperation operation{contracts::FileOperationSqlite{path, sql, std::move(parameters), limit, {}}};
    return sqlite::read_snapshot(access_, operation, live);
  }

  // A failure comes back with the prefix error:, so it cannot be mistaken for rows and still shows
  // its code in the comparison.
  std::string rows(const std::string& sql, std::vector<json::Value> parameters = {}, std::uint64_t limit = 100) {
    auto result = run(sql, std::move(parameters), limit);
    if (!result) return "error:" + result.error();
    return json::write(*result->find("rows"));
  }

  std::string error(const std::string& sql, std::vector<json::Value> parameters = {}) {
    auto result = run(sql, std::move(parameters));
    return result ? "ok" : result.error();
  }

  // Members are initialised in the order of declaration and access_ needs the folder's path, so
  // folder_ has to stay first.
  TempFolder folder_;
  FolderAccess access_{folder_.path()};
};

TEST_F(SqliteQuery, ReplyShapeAndCells) {
  auto result = run("SELECT id, name, price, raw FROM t ORDER BY id");
  ASSERT_TRUE(result) << result.error();
  // The revision depends on the file just built, so it is computed here and spliced into the
  // expected text.
  const std::string revision = testing::file_revision(folder_.path() / "data.db");
  // Sorted keys make the text independent of the order in which the reply was filled.
  EXPECT_EQ(json::write(result.value(), json::KeyOrder::sorted),
            R"({"columns":["id","name","price","raw"],"revision":")" + revision +
                R"(","rows":[[1,"a",1.5,{"type":"binary","value":"00ab"}],[2,"b",null,null],)"
                R"([3,"c",2.25,{"type":"binary","value":""}]],"truncated":false,)"
                R"("types":["sqlite-dynamic","sqlite-dynamic","sqlite-dynamic","sqlite-dynamic"]})");
}

TEST_F(SqliteQuery, LimitAndTruncation) {
  // Three rows against a limit of 3 are not truncated, so reaching the limit is not enough to set
  // the flag: there has to be a further row, as in the next case.
  auto exact = run("SELECT id FROM t", {}, 3);
  ASSERT_TRUE(exact);
  EXPECT_EQ(json::write(*exact->find("truncated")), "false");
  auto cut = run("SELECT id FROM t ORDER BY id", {}, 2);
  ASSERT_TRUE(cut);
  EXPECT_EQ(json::write(*cut->find("truncated")), "true");
  EXPECT_EQ(json::write(*cut->find("rows")), "[[1],[2]]");
  auto empty = run("SELECT id, name FROM t WHERE id > 9");
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::write(*empty->find("rows")), "[]");
  // Column names come with the reply even when no row does.
  EXPECT_EQ(json::write(*empty->find("columns")), R"(["id","name"])");
}

TEST_F(SqliteQuery, NumberAndValueConversions) {
  // 9007199254740991 is 2^53 - 1, the largest integer up to which a double holds each whole number
  // exactly. Beyond it, in either direction, integers travel as tagged text.
  EXPECT_EQ(rows("SELECT 9007199254740991"), "[[9007199254740991]]");
  EXPECT_EQ(rows("SELECT 9007199254740992"), R"([[{"type":"integer","value":"9007199254740992"}]])");
  EXPECT_EQ(rows("SELECT -9007199254740993"), R"([[{"type":"integer","value":"-9007199254740993"}]])");
  EXPECT_EQ(rows("SELECT 0.5"), "[[0.5]]");
  // The product 1e310 exceeds the range of a double and becomes infinity, which JSON cannot write.
  EXPECT_EQ(error("SELECT 1e300*1e10"), "data_nonfinite_value");
  // A real of this size lies above 2^53, where neighbouring integers are no longer distinct, so it
  // is refused and not rounded.
  EXPECT_EQ(error("SELECT 1e16"), "data_numeric_precision");
  EXPECT_EQ(rows("SELECT x''"), R"([[{"type":"binary","value":""}]])");
  // A blob is written as hex, two digits per byte, so 32768 bytes become 65536 characters, the
  // same length at which text is still accepted below.
  EXPECT_EQ(error("SELECT zeroblob(32768)"), "ok");
  EXPECT_EQ(error("SELECT zeroblob(32769)"), "data_output_limit");
  EXPECT_EQ(error("SELECT printf('%.*c', 65536, 'x')"), "ok");
  EXPECT_EQ(error("SELECT printf('%.*c', 65537, 'x')"), "data_output_limit");
  // The byte FF does not occur in valid UTF-8.
  EXPECT_EQ(error("SELECT CAST(x'ff' AS TEXT)"), "data_invalid_utf8");
}

TEST_F(SqliteQuery, HugeValuesStopAtTheLengthLimit) {
  // These fail inside SQLite and so carry the query code, unlike the values above, which SQLite
  // produces and the reply then refuses with data_output_limit.
  EXPECT_EQ(error("SELECT printf('%.*c', 1e9, 'x')"), "data_sqlite_query_failed");
  EXPECT_EQ(error("SELECT zeroblob(1e9)"), "data_sqlite_query_failed");
  // Each hex call gives 60000 zeros, and replacing each zero by 60000 more would make 3.6 billion
  // characters.
  EXPECT_EQ(error("SELECT replace(hex(zeroblob(30000)), '0', hex(zeroblob(30000)))"), "data_sqlite_query_failed");
}

// SQLite's own printf repeats a %c once per unit of its precision even past
// the length limit (seconds of one step for 2e9); the connection's printf
// refuses such a precision at once and formats everything else unchanged.
TEST_F(SqliteQuery, PrintfRepeatsFailAtOnceAndNothingRunsAfterTheAnswer) {
  // Ordinary formatting has to survive the guard: widths and precisions, %c taking the first
  // character, multibyte characters repeated whole with the ! flag, a negative precision used as
  // its absolute value, missing arguments and a NULL format.
  const std::vector<std::pair<std::string, std::string>> formatted = {
      {"SELECT printf('%d-%5.2f-%s-%c', 7, 1.5, 'ab', 'xyz')", R"([["7- 1.50-ab-x"]])"},
      {"SELECT format('%.3c|%-3c|%%|%q', 'yz', 'w', 'it''s')", R"([["yyy|w  |%|it''s"]])"},
      {"SELECT printf('%.*c%n%s', 2, 'x', 'y')", R"([["xxy"]])"},
      {"SELECT printf('%!.*c', 3, 'é')", R"([["ééé"]])"},
      {"SELECT printf(NULL), printf('%s'), printf('%.*c', -3, 'z')", R"([[null,"","zzz"]])"},
  };
  for (const auto& [sql, expected] : formatted) EXPECT_EQ(rows(sql), expected) << sql;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The deadline is only a backstop. A statement that really repeated the character would come
  // back as data_timeout, which the comparison below tells apart from a refusal at once.
  const LivenessCallback before_the_deadline = [deadline]() -> Result<Unit, Code> {
    if (std::chrono::steady_clock::now() >= deadline) return make_err(Code("data_timeout"));
    return Unit{};
  };
  // The huge precision arrives in different ways: as an argument, as a negative argument, written
  // in the format, after a star width, as digits too long for 64 bits, and inside the condition of
  // a three-way join.
  for (const char* sql :
       {"SELECT printf('%.*c', 2000000000, 'x')", "SELECT format('%!.*c', -2000000000, 'x')",
        "SELECT printf('%.2000000000c', 'x')", "SELECT printf('%s%-*.*c', 'a', 3, 2000000000, 'x')",
        "SELECT printf('%.99999999999999999999c', 'x')",
        "SELECT length(printf('%.*c', 65536, 'x')) FROM t, t AS u, t AS v WHERE printf('%.*c', 2000000000, 'x')"}) {
    // The run happens on its own thread: once it has answered, that thread is gone.
    Result<json::Value, Code> outcome = make_err(Code("not run"));
    std::thread runner([&] { outcome = run(sql, {}, 100, "data.db", before_the_deadline); });
    // join makes the thread's write to outcome visible here, so it is read without a lock.
    runner.join();
    ASSERT_FALSE(outcome) << sql;
    EXPECT_EQ(outcome.error(), "data_sqlite_query_failed") << sql << " ended by its own failure, not the deadline";
  }
}

// Work SQLite does inside one call, where no progress look or interrupt
// comes: each is bounded by what its arguments ask for, and what passes the
// bound fails at once. Before, each of these ran for seconds to minutes.
TEST_F(SqliteQuery, OneCallsWorkIsBounded) {
  // The guarded trims answer exactly as the built-in ones.
  sqlite3* plain = nullptr;
  // A bare in-memory connection without the guards serves as the reference for the built-in
  // functions.
  ASSERT_EQ(sqlite3_open(":memory:", &plain), SQLITE_OK);
  // Formats the first row the way rows() prints text cells, so the two strings can be compared
  // directly. Each non-NULL value is put in quotes without escaping, so the statements must return
  // text free of quotes and backslashes. This is why the comparisons below are joined to an empty
  // string.
  const auto builtin = [plain](const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::string out = "error";
    if (sqlite3_prepare_v2(plain, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      out = "[[";
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (i > 0) out += ",";
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        // The text belongs to the statement and is gone after finalize, so it is copied into out
        // here.
        out += text == nullptr ? "null" : "\"" + std::string(text) + "\"";
      }
      out += "]]";
    }
    sqlite3_finalize(statement);
    return out;
  };
  // The cases mix multibyte characters, NULL operands, an empty trim set, numbers and blobs that
  // are not whole UTF-8 characters, where a rewritten trim would most easily differ.
  for (const char* sql :
       {"SELECT trim('  ab  '), ltrim('  ab  '), rtrim('  ab  ')", "SELECT trim('xxaxyx', 'xy'), ltrim('éaé', 'é')",
        "SELECT rtrim('abcé', 'é' || 'c'), trim(NULL, 'a'), trim('a', NULL), trim('aba', '')",
        "SELECT hex(trim(x'61006100', 'a')), hex(rtrim('ab' || char(233), x'a9')), trim(12.50, '0')",
        "SELECT trim('aXb', 'ab' || char(0) || 'X'), hex(ltrim(x'c3a9c3', x'c3c3a9'))",
        // So do the guarded LIKE and GLOB (results as text), patterns of 300 bytes and more included.
        "SELECT '' || ('aBc' LIKE 'AbC'), '' || ('ab_c' LIKE 'ab!_c' ESCAPE '!'), '' || ('abc' GLOB 'A*'), "
        "'' || (NULL LIKE 'a'), '' || (5 LIKE '5'), '' || ('é' LIKE 'É')",
        "SELECT '' || (printf('%.*c', 1000, 'a') || 'b' LIKE ('%' || printf('%.*c', 298, 'a') || '%'))",
        "SELECT '' || (printf('%.*c', 1000, 'a') || 'b' GLOB ('*' || printf('%.*c', 297, 'a') || '[b]'))",
        "SELECT '' || (printf('%.*c', 1000, 'a') LIKE (printf('%.*c', 300, 'a') || '%b'))"}) {
    EXPECT_EQ(rows(sql), builtin(sql)) << sql;
  }
  sqlite3_close(plain);
  // A 300-byte pattern reads the rows it matches; SQLite's own pattern limit (50000 bytes) still holds.
  EXPECT_EQ(rows("SELECT count(*) FROM (SELECT printf('%.*c', 400, 'a') AS s UNION ALL SELECT 'b') "
                 "WHERE s LIKE (printf('%.*c', 299, 'a') || '%')"),
            "[[1]]");
  // This pattern is one byte over SQLite's own limit of 50000.
  EXPECT_EQ(error("SELECT 'a' LIKE printf('%.*c', 50001, '%')"), "data_sqlite_query_failed");

  for (const char* sql : {
           // 60,000 bytes against a 300-character set: above the trim bound.
           "SELECT trim(printf('%.*c', 60000, 'a'), printf('%.*c', 299, 'b') || 'a')",
           "SELECT rtrim(printf('%.*c', 60000, 'a'), printf('%.*c', 299, 'b') || 'a')",
           // 60,000 bytes against a pattern of more than 280 bytes: minutes for a long character class.
           "SELECT printf('%.*c', 60000, 'a') GLOB ('*[' || printf('%.*c', 40000, 'b') || ']')",
           "SELECT printf('%.*c', 60000, 'a') LIKE ('%' || printf('%.*c', 300, 'a') || 'b%')",
           "SELECT printf('%.*c', 60000, 'a') GLOB ('*' || printf('%.*c', 300, 'a') || 'b*')",
       }) {
    EXPECT_EQ(error(sql), "data_sqlite_query_failed") << sql;
  }
  // The same 60000 bytes with a set of 251 characters stay below the trim bound. Every character
  // is in the set, so nothing is left.
  EXPECT_EQ(rows("SELECT length(trim(printf('%.*c', 60000, 'a'), printf('%.*c', 250, 'b') || 'a'))"), "[[0]]");
  // The pattern is 2 + 250 + 1 = 253 bytes long, under the 280 from which the text length matters.
  // No a is in the class, so the match gives 0.
  EXPECT_EQ(rows("SELECT printf('%.*c', 600, 'a') GLOB ('*[' || printf('%.*c', 250, 'b') || ']')"), "[[0]]");
}

// Views that each name the one below them three times: the eighth expands
// to thousands of references, which SQLite builds for many seconds while it
// prepares, out of reach of any interrupt.
TEST_F(SqliteQuery, ViewsThatExpandTooFarAreRefusedBeforeTheyArePrepared) {
  // Counting a view as itself plus what its body names gives 1 for v0, then 4, 13 and 40 for v1 to
  // v3, and 3280 for v7.
  std::string schema = "CREATE TABLE t0(x); INSERT INTO t0 VALUES (1); CREATE VIEW v0 AS SELECT x FROM t0;";
  for (int i = 1; i <= 8; ++i) {
    const std::string below = "v" + std::to_string(i - 1);
    // The three references are written bare, in double quotes and in brackets, so the count has to
    // recognise each form.
    schema += "CREATE VIEW v" + std::to_string(i) + " AS SELECT a.x FROM " + below + " a, \"" + below + "\" b, [" +
              below + "] c WHERE a.x = b.x AND b.x = c.x;";
  }
  make_database(folder_.path() / "views.db", schema);
  // 40 references are still accepted, so the limit must not fall below that.
  EXPECT_EQ(json::write(*run("SELECT * FROM v3", {}, 5, "views.db")->find("rows")), "[[1]]");
  // The statement's own WITH tables expand the same way (seconds of prepare for twelve).
  std::string chain = "WITH c0(x) AS (SELECT 1)";
  for (int i = 1; i <= 12; ++i) {
    const std::string below = "c" + std::to_string(i - 1);
    chain += ", c" + std::to_string(i) + "(x) AS (SELECT a.x FROM " + below + " a, " + below + " b, " + below +
             " c WHERE a.x = b.x AND b.x = c.x)";
  }
  chain += " SELECT * FROM c12";
  for (const std::string& sql : {std::string("SELECT * FROM v8"), std::string("SELECT * FROM V7"),
                                 std::string("SELECT name FROM pragma_table_info('v8')"),
                                 std::string("SELECT 1 FROM v5 a, v5 b, v5 c, v5 d"), chain}) {
    EXPECT_EQ(run(sql, {}, 5, "views.db").error(), "data_sqlite_query_failed") << sql;
  }
}

// Views that each read the one below once but name it in every column and
// condition: SQLite expands each once, so a deep chain is read at once.
TEST_F(SqliteQuery, AViewHeavySchemaThatExpandsOnceIsRead) {
  // Each view names the one below once in FROM and five times as a column qualifier. A count of
  // mere name occurrences would multiply by six at each level and refuse the chain.
  std::string schema = "CREATE TABLE t0(id, x); INSERT INTO t0 VALUES (1, 7); CREATE VIEW v0 AS SELECT id, x FROM t0;";
  for (int i = 1; i <= 24; ++i) {
    const std::string below = "v" + std::to_string(i - 1);
    schema += "CREATE VIEW v" + std::to_string(i) + " AS SELECT " + below + ".id AS id, " + below +
              ".x + 1 AS x FROM " + below + " WHERE " + below + ".x IS NOT NULL AND " + below + ".id = " + below +
              ".id;";
  }
  make_database(folder_.path() / "chain.db", schema);
  // v24 expands to 25 references and v12 to 13, together 38.
  auto read = run("SELECT v24.x, (SELECT count(*) FROM v12) FROM v24", {}, 5, "chain.db");
  ASSERT_TRUE(read.ok()) << read.error();
  // x starts at 7 and each of the 24 views above v0 adds 1, which gives 31; v12 still has its
  // single row.
  EXPECT_EQ(json::write(*read->find("rows")), "[[31,1]]");
}

TEST(SqliteViewExpansion, CountsEveryTableNamedAViewAndWhatItExpandsTo) {
  // The bodies hide view names in comments, literals and a column list, and use other letter case.
  // Only FROM references should count, so two comes to 1 + 1 + 1 = 3. loop and again name each
  // other and would expand without end.
  const std::vector<sqlite::ViewText> views = {
      {"Base", "CREATE VIEW Base AS SELECT x FROM t"},
      {"two", "CREATE VIEW \"two\" (as_base) AS SELECT * FROM base, \"BASE\" -- base"},
      {"my view", "CREATE VIEW [my view] AS SELECT 'two' FROM two /* two */"},
      {"loop", "CREATE VIEW loop AS SELECT * FROM again"},
      {"again", "CREATE VIEW again AS SELECT * FROM loop"},
  };
  // Pairs of a statement and its exact count. A reference costs 1 plus the cost of its body, and
  // the sums are written out to show this. In the last case each table reads the one before three
  // times: 1, 4, 13, 40, 121, 364 and 1093 for g, which is past the limit.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"SELECT 1", 0},
      {"SELECT * FROM base", 1},
      {"SELECT * FROM two", 3},
      {"SELECT * FROM `my view`", 1 + 3},
      // Only names SQLite resolves as tables expand: not literals, aliases, columns or qualifiers.
      {"SELECT 'base' AS \"base\"", 0},
      {"SELECT 1 -- base\n /* two */", 0},
      {"SELECT two.as_base, \"two\".as_base, base FROM two WHERE two.as_base = 'two' ORDER BY two", 3},
      {"SELECT * FROM t JOIN two ON t.x = two.as_base, main.base AS b, (base CROSS JOIN \"Base\")", 3 + 1 + 1 + 1},
      {"SELECT (SELECT count(*) FROM two) FROM t WHERE x IN base OR x IN (SELECT as_base FROM two)", 3 + 1 + 3},
      {"SELECT * FROM json_each('[1]'), (SELECT two, base FROM t)", 0},
      // A pragma expands the view it is given while it runs.
      {"SELECT name FROM pragma_table_info('two')", 3},
      {"PRAGMA table_info(two)", 3},
      {"SELECT * FROM loop", sqlite::kMaxViewReferences + 1},
      // A WITH table: its body is counted at each use, not where it is written; its own name inside counts once.
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c", 1 + 1},
      {"WITH w AS MATERIALIZED (SELECT * FROM two) SELECT * FROM w, w", 2 * (1 + 3)},
      {"WITH unused AS (SELECT * FROM two, two) SELECT 1", 0},
      // A WITH inside a WITH table's body expands at each use of the outer table.
      {"WITH a AS (WITH b AS (SELECT * FROM two) SELECT * FROM b, b) SELECT * FROM a, a", 2 * (1 + 2 * (1 + 3))},
      {"WITH a AS (SELECT 1), b AS (SELECT * FROM a, a, a), c AS (SELECT * FROM b, b, b), d AS (SELECT * FROM c, c, c), "
       "e AS (SELECT * FROM d, d, d), f AS (SELECT * FROM e, e, e), g AS (SELECT * FROM f, f, f) SELECT * FROM g",
       sqlite::kMaxViewReferences + 1},
  };
  // Counts past the limit are reported as the limit plus one, whatever the real size, so an
  // endless expansion also gives a definite number.
  for (const auto& [sql, expected] : cases) EXPECT_EQ(sqlite::view_references(sql, views), expected) << sql;
  std::string many = "SELECT 1";
  // A flat statement can pass the limit too: 400 uses of two cost 400 * 3 = 1200.
  for (int i = 0; i < 400; ++i) many += " UNION ALL SELECT 1 FROM two";
  EXPECT_EQ(sqlite::view_references(many, views), sqlite::kMaxViewReferences + 1);
}

// A statement that would run for hours, each step tens of milliseconds:
// once the request is cancelled or past its deadline the statement ends
// with that code and the thread that ran it returns.
TEST_F(SqliteQuery, CancelAndDeadlineStopARunningStatement) {
  // The pattern of 253 bytes is short enough to be allowed against 60000 bytes of text, so the
  // statement is slow but not refused. count(*) gives no row until the recursion ends, which it
  // never does.
  const std::string endless =
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT count(*) FROM c "
      "WHERE (printf('%.*c', 60000, 'a') || i) GLOB ('*[' || printf('%.*c', 250, 'b') || ']')";
  for (const char* code : {"data_cancelled", "data_timeout"}) {
    // Both are shared with the query thread, so they are atomic: looks tells the test that checks
    // are happening, and ended switches the callback to the refusal.
    std::atomic<int> looks = 0;
    std::atomic<bool> ended = false;
    const LivenessCallback live = [&]() -> Result<Unit, Code> {
      if (ended.load()) return make_err(Code(code));
      ++looks;
      return Unit{};
    };
    // launch::async forces a separate thread; a deferred call would not start until get. The
    // lambda refers to live and the counters, which are declared earlier and so outlive the
    // future, whose destructor waits for the thread.
    auto outcome = std::async(std::launch::async, [&] { return run(endless, {}, 10, "data.db", live); });
    while (looks.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended.store(true);
    // Ready means that the function has returned on its thread, not merely that a code was chosen.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready) << code;
    const auto result = outcome.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), code);
  }
}

TEST_F(SqliteQuery, ParametersBindByPosition) {
  EXPECT_EQ(rows("SELECT ?1, ?2, ?3, ?4",
                 {json::Value(nullptr), json::Value(std::int64_t{-7}), json::Value(0.25), json::Value("text")}),
            R"([[null,-7,0.25,"text"]])");
  EXPECT_EQ(rows("SELECT name FROM t WHERE id = ?", {json::Value(std::uint64_t{2})}), R"([["b"]])");
  // The number of values must match the statement exactly: one too few and one too many both fail.
  EXPECT_EQ(error("SELECT ?1"), "data_sqlite_query_failed");
  EXPECT_EQ(error("SELECT ?1", {json::Value(1), json::Value(2)}), "data_sqlite_query_failed");
  // A boolean is refused as a bad request, with a different code from a failed query.
  EXPECT_EQ(error("SELECT ?1", {json::Value(true)}), "data_invalid_io");
}

TEST_F(SqliteQuery, OnlyOneReadOnlyStatementIsRun) {
  for (const char* denied :
       {"INSERT INTO t(name) VALUES ('x')", "DELETE FROM t", "CREATE TABLE u(x)", "BEGIN", "ATTACH 'x' AS y",
        "SELECT load_extension('x')", "SELECT Load_Extension('x')", "SELECT * FROM temp.sqlite_master",
        "PRAGMA user_version", "SELECT 1; SELECT 2", "SELECT nope FROM t", "PRAGMA writable_schema=ON"}) {
    EXPECT_EQ(error(denied), "data_sqlite_query_failed") << denied;
  }
  // A text with only a comment compiles to no statement, which has its own code.
  EXPECT_EQ(error("-- only a note"), "data_sqlite_readonly");
  // A comment after the semicolon is not a second statement.
  EXPECT_EQ(error("SELECT 1; -- note"), "ok");
  EXPECT_EQ(error("SELECT * FROM main.t"), "ok");
  EXPECT_EQ(error("PRAGMA table_info(t)"), "ok");
  EXPECT_EQ(error("pragma TABLE_INFO(t)"), "ok");
}

TEST_F(SqliteQuery, ProgressGuardBoundsEndlessStatements) {
  // count(*) would have to finish the endless recursion before its first row, so the progress
  // guard ends it.
  EXPECT_EQ(error("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c"),
            "data_sqlite_query_failed");
  // The same recursion hands out rows one at a time, so the limit of 50 is reached first and the
  // page succeeds.
  auto page = run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c", {}, 50);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(json::write(*page->find("truncated")), "true");
  EXPECT_EQ(page->find("rows")->as_array().size(), 50u);
}

TEST_F(SqliteQuery, CancellationDuringAQueryIsReportedAsCancelled) {
  std::atomic<int> calls = 0;
  auto result = run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c", {}, 10,
                    "data.db", [&]() -> Result<Unit, Code> {
                      // The first hundred checks pass and the next one refuses. The same statement
                      // ends as data_sqlite_query_failed when left alone, so the code shows that
                      // the callback's reason wins over SQLite's failure.
                      if (++calls > 100) return make_err(Code("data_cancelled"));
                      return Unit{};
                    });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "data_cancelled");
}

TEST_F(SqliteQuery, HeaderAndSnapshotChecksComeBeforeAnyConnection) {
  // An SQLite header takes 100 bytes, so 99 cannot hold one. The junk file below is long enough
  // but does not begin with the SQLite signature.
  testing::write_file(folder_.path() / "short.db", std::string(99, 'x'));
  EXPECT_EQ(run("SELECT 1", {}, 1, "short.db").error(), "data_invalid_sqlite");
  testing::write_file(folder_.path() / "junk.db", std::string(4096, 'x'));
  EXPECT_EQ(run("SELECT 1", {}, 1, "junk.db").error(), "data_invalid_sqlite");

  make_database(folder_.path() / "wal.db", "PRAGMA journal_mode=WAL; CREATE TABLE w(x); INSERT INTO w VALUES (1);");
  // WAL mode is recorded in the database header, so the file is still refused after both side
  // files are gone. remove does not mind if the shell has already deleted them.
  std::filesystem::remove(folder_.path() / "wal.db-wal");
  std::filesystem::remove(folder_.path() / "wal.db-shm");
  EXPECT_EQ(run("SELECT * FROM w", {}, 1, "wal.db").error(), "data_sqlite_snapshot_required");

  // A rollback journal may mean an unfinished write, so its presence is enough to refuse the
  // database, even for a statement that reads no table.
  testing::write_file(folder_.path() / "data.db-journal", "x");
  EXPECT_EQ(run("SELECT 1").error(), "data_sqlite_snapshot_required");
}

TEST_F(SqliteQuery, WideAndCompoundSchemasStayReadable) {
  std::string columns;
  for (int i = 0; i < 200; ++i) columns += (i ? "," : "") + std::string("c") + std::to_string(i);
  // The compound view has 1 + 40 = 41 parts. It is not queried here, but it belongs to the schema
  // SQLite has to parse before it can read w.
  std::string compound = "SELECT 1";
  for (int i = 0; i < 40; ++i) compound += " UNION ALL SELECT " + std::to_string(i + 2);
  make_database(folder_.path() / "wide.db", "CREATE TABLE w(" + columns + "); INSERT INTO w(c0, c199) VALUES (1, 2);" +
                                                "CREATE VIEW many AS " + compound + ";");
  auto narrow = run("SELECT c0, c199 FROM w", {}, 5, "wide.db");
  ASSERT_TRUE(narrow) << narrow.error();
  EXPECT_EQ(json::write(*narrow->find("rows")), "[[1,2]]");
  std::string selected = "SELECT c0";
  // Together with c0 this selects 129 columns. The bound is on the columns of the result: the
  // table has 200, and reading two of them works.
  for (int i = 1; i < 129; ++i) selected += ",c" + std::to_string(i);
  EXPECT_EQ(run(selected + " FROM w", {}, 5, "wide.db").error(), "data_output_limit");
}

TEST_F(SqliteQuery, SortThatMustSpillFailsOnTheRefusedTemporaryFile) {
  // 60000 blobs of 100 bytes make about 6 MB to sort, too much to stay in memory, so SQLite asks
  // for a temporary file, which the VFS refuses.
  make_database(folder_.path() / "big.db",
                "CREATE TABLE b(x); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i < 60000) "
                "INSERT INTO b SELECT randomblob(100) FROM c;");
  EXPECT_EQ(run("SELECT x FROM b ORDER BY x", {}, 10, "big.db").error(), "data_sqlite_query_failed");
}

TEST_F(SqliteQuery, ViewCallingADeniedFunctionFails) {
  // Creating the view does not run the function. The refusal has to come when the view is read,
  // although the statement itself does not name load_extension.
  make_database(folder_.path() / "view.db", "CREATE VIEW v AS SELECT load_extension('x') AS y;");
  EXPECT_EQ(run("SELECT * FROM v", {}, 5, "view.db").error(), "data_sqlite_query_failed");
}

TEST_F(SqliteQuery, WriterAppendingDuringTheQueryIsSeen) {
  std::atomic<int> calls = 0;
  const auto path = folder_.path() / "data.db";
  auto result = run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c", {}, 500, "data.db",
                    [&]() -> Result<Unit, Code> {
                      // The append happens once, on the twentieth check. The statement generates
                      // its rows without reading a table, so the change must be noticed from the
                      // file and not from the query's results.
                      if (++calls == 20) {
                        std::ofstream out(path, std::ios::binary | std::ios::app);
                        out << std::string(4096, 'z');
                      }
                      return Unit{};
                    });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "data_file_changed");
}

// Bounded random mutation of a database file read through the file system:
// every outcome is rows or a code, never a crash (sanitizer build included).
TEST(SqliteMutation, DamagedDatabasesNeverCrash) {
  TempFolder folder;
  // The seed holds a table, an index, a view and blobs of 0 to 49 bytes, so damage can land in
  // different kinds of pages. randomblob differs from run to run, so the fixed generator below
  // repeats the choices of edits but not the whole file.
  make_database(folder.path() / "seed.db",
                "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c BLOB); CREATE INDEX tb ON t(b);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 300) "
                "INSERT INTO t SELECT i, 'row' || i, randomblob(i % 50) FROM n;"
                "CREATE VIEW v AS SELECT b FROM t WHERE a % 3 = 0;");
  const std::string seed = testing::read_whole(folder.path() / "seed.db");
  std::mt19937 random(99);
#ifdef NDEBUG
  const int rounds = 400;
#else
  const int rounds = 100;
#endif
  for (int i = 0; i < rounds; ++i) {
    std::string bytes = seed;
    // The bound is drawn again before each pass, so a round writes at least one byte and at most
    // eight.
    for (int e = 0; e < 1 + static_cast<int>(random() % 8); ++e) {
      bytes[random() % bytes.size()] = static_cast<char>(random());
    }
    // The damaged bytes are served from memory straight to run_query, so a round needs no file on
    // disk.
    auto reader = std::make_shared<BudgetedReader>(std::make_shared<testing::MemorySource>(bytes), LivenessCallback{});
    // An ordered read, a view and a plain count take turns, so the damage is met along different
    // query plans.
    const char* sql = i % 3 == 0   ? "SELECT * FROM t ORDER BY b"
                      : i % 3 == 1 ? "SELECT * FROM v"
                                   : "SELECT count(*) FROM t";
    contracts::FileOperationSqlite operation{"seed.db", sql, {}, 50, {}};
    auto result = sqlite::run_query(reader, operation, [] { return Result<Unit, Code>(Unit{}); });
    if (!result) {
      EXPECT_EQ(result.error().rfind("data_", 0), 0u) << result.error();
    }
  }
}

// Calls the VFS through its function table, as SQLite would, so refusals that a query can rarely
// trigger are tested one by one. The order matters: the file is opened before its methods are
// used, cancellation comes after the calls that must succeed, and xClose ends the use of the
// storage.
TEST(ReadonlyVfs, ServesOnlyRegisteredNamesAndRefusesWrites) {
  ASSERT_TRUE(sqlite::ensure_readonly_vfs());
  sqlite3_vfs* vfs = sqlite::readonly_vfs();
  ASSERT_NE(vfs, nullptr);
  EXPECT_NE(sqlite3_vfs_find(nullptr), vfs);  // never the default
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2("0123456789abcdef0123456789abcdef", &db, SQLITE_OPEN_READONLY, sqlite::kReadonlyVfsName),
            SQLITE_CANTOPEN);
  // sqlite3_open_v2 can hand back a handle even when it fails, and that handle still has to be
  // closed.
  sqlite3_close(db);

  auto source = std::make_shared<testing::MemorySource>(std::string(3000, '\x01'));
  // The callback refers to this flag, so setting it later cancels the reader that is already
  // registered.
  bool cancelled = false;
  auto reader = std::make_shared<BudgetedReader>(source, [&]() -> Result<Unit, Code> {
    if (cancelled) return make_err(Code("data_cancelled"));
    return Unit{};
  });
  const std::string name = "00112233445566778899aabbccddeeff";
  sqlite::VfsFileRegistration registration(name, reader);
  int exists = -1;
  ASSERT_EQ(vfs->xAccess(vfs, name.c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
  EXPECT_EQ(exists, 1);
  // The side files are reported as absent, so SQLite does not try to recover from a journal or a
  // log.
  ASSERT_EQ(vfs->xAccess(vfs, (name + "-journal").c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
  EXPECT_EQ(exists, 0);
  ASSERT_EQ(vfs->xAccess(vfs, (name + "-wal").c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
  EXPECT_EQ(exists, 0);

  // The caller provides szOsFile bytes and the VFS builds its file object in them, so the vector
  // must stay in place until xClose.
  std::vector<char> storage(static_cast<std::size_t>(vfs->szOsFile));
  auto* file = reinterpret_cast<sqlite3_file*>(storage.data());
  int out_flags = 0;
  // A temporary file is always refused.
  EXPECT_EQ(vfs->xOpen(vfs, nullptr, file,
                       SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_DELETEONCLOSE,
                       &out_flags),
            SQLITE_CANTOPEN);
  // A write open of the main database falls back to read-only.
  ASSERT_EQ(vfs->xOpen(vfs, name.c_str(), file, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE, &out_flags), SQLITE_OK);
  // out_flags tells SQLite what it really got: the read-only bit alone, although writing was asked
  // for.
  EXPECT_EQ(out_flags & (SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE), SQLITE_OPEN_READONLY);
  const sqlite3_io_methods* methods = file->pMethods;
  char buffer[100];
  // From 2950 only 50 of the 3000 bytes remain. A short read must fill the rest of the buffer with
  // zeros, so byte 49 is the last real one and byte 50 is 0.
  EXPECT_EQ(methods->xRead(file, buffer, 100, 2950), SQLITE_IOERR_SHORT_READ);
  EXPECT_EQ(buffer[49], '\x01');
  EXPECT_EQ(buffer[50], 0);
  // A read that starts past the end is a plain failure and not a short read.
  EXPECT_EQ(methods->xRead(file, buffer, 10, 5000), SQLITE_IOERR_READ);
  EXPECT_EQ(methods->xWrite(file, buffer, 10, 0), SQLITE_IOERR_WRITE);
  EXPECT_EQ(methods->xTruncate(file, 0), SQLITE_IOERR_TRUNCATE);
  EXPECT_EQ(methods->xSync(file, 0), SQLITE_IOERR_FSYNC);
  // Reading needs only the shared lock; the reserved lock would announce a writer.
  EXPECT_EQ(methods->xLock(file, SQLITE_LOCK_RESERVED), SQLITE_IOERR_LOCK);
  EXPECT_EQ(methods->xLock(file, SQLITE_LOCK_SHARED), SQLITE_OK);
  char* temp_name = nullptr;
  EXPECT_EQ(methods->xFileControl(file, SQLITE_FCNTL_TEMPFILENAME, &temp_name), SQLITE_OK);
  ASSERT_NE(temp_name, nullptr);
  EXPECT_STREQ(temp_name, "temporary-files-denied");
  // The name comes from SQLite's allocator and ownership passes to the caller, so it is released
  // with sqlite3_free.
  sqlite3_free(temp_name);
  int unused = 0;
  // An unknown control code must answer NOTFOUND, by which SQLite knows that the VFS does not
  // handle it.
  EXPECT_EQ(methods->xFileControl(file, 99, &unused), SQLITE_NOTFOUND);
  sqlite3_int64 hint = 3000;
  EXPECT_EQ(methods->xFileControl(file, SQLITE_FCNTL_SIZE_HINT, &hint), SQLITE_IOERR_TRUNCATE);
  hint = 10;
  EXPECT_EQ(methods->xFileControl(file, SQLITE_FCNTL_SIZE_HINT, &hint), SQLITE_OK);
  cancelled = true;
  // The same shared lock was granted above, so only the cancelled callback can make it fail now.
  EXPECT_EQ(methods->xLock(file, SQLITE_LOCK_SHARED), SQLITE_IOERR_LOCK);
  // The reader keeps its first failure, so the later data_cancelled does not replace it.
  EXPECT_EQ(reader->first_failure(), "data_read_failed");
  methods->xClose(file);

  char random[600] = {};
  EXPECT_EQ(vfs->xRandomness(vfs, 600, random), 600);
  EXPECT_EQ(vfs->xDelete(vfs, name.c_str(), 0), SQLITE_IOERR_DELETE);
  char message[64];
  // Reports the last refusal, here the delete just above, so no other VFS call may come between
  // the two.
  EXPECT_EQ(vfs->xGetLastError(vfs, sizeof message, message), SQLITE_IOERR_DELETE);
  EXPECT_STREQ(message, "data_sqlite_readonly");
}

// A name can be opened only while its registration lives. The inner block ends the registration
// before the open, which must then fail like an unknown name.
TEST(ReadonlyVfs, EndedRunNamesCannotBeOpened) {
  ASSERT_TRUE(sqlite::ensure_readonly_vfs());
  const std::string name = "ffeeddccbbaa99887766554433221100";
  {
    auto reader = std::make_shared<BudgetedReader>(std::make_shared<testing::MemorySource>("x"), LivenessCallback{});
    sqlite::VfsFileRegistration registration(name, reader);
  }
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY, sqlite::kReadonlyVfsName), SQLITE_CANTOPEN);
  sqlite3_close(db);
}

}  // namespace
}  // namespace corvane_zozi_lib::user_data::formats
