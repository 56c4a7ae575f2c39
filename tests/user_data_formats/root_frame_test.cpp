/*
 * Runs SQLite and Parquet operations through read_snapshot over a real folder opened as a source
 * root, so path rules and revision checks take part. Each test first writes its files into the
 * temporary folder, then sends an operation and compares the page or the error code. The second
 * test changes the file from inside the liveness callback, which is called while the operation is
 * in progress.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "json/writer.h"
#include "parquet_forge.h"
#include "test_sources.h"
#include "user_data/formats/frame/root_files.h"

namespace corvane_zozi_lib::user_data::formats {
namespace {

// The frame over a real source root: files are opened beneath the folder and
// every read is revision-checked by the access layer.
class RootFrame : public ::testing::Test {
 protected:
  // A failed assertion here is fatal, so the test body does not run with an empty root_.
  void SetUp() override {
    auto root = access::open_root(folder_.path());
    ASSERT_TRUE(root);
    root_ = root.value();
  }

  Result<json::Value, Code> run(contracts::FileOperation operation, LivenessCallback live = {}) {
    return sqlite::read_snapshot(root_, operation, live);
  }

  // Declared before root_, so it is destroyed after it: the root is released before its folder
  // goes.
  testing::TempFolder folder_;
  access::SharedRoot root_;
};

TEST_F(RootFrame, SqliteAndParquetOperationsAnswerTheirPages) {
  const auto db = folder_.path() / "prices.db";
  ASSERT_EQ(
      std::system(("sqlite3 '" + db.string() + "' 'CREATE TABLE p(t, c); INSERT INTO p VALUES (1, 2.5);'").c_str()), 0);
  auto query = run({contracts::FileOperationSqlite{"prices.db", "SELECT t, c FROM p", {}, 10, {}}});
  ASSERT_TRUE(query) << query.error();
  EXPECT_EQ(json::write(*query->find("rows")), "[[1,2.5]]");

  using namespace forge;
  Page page;
  page.body = plain(std::vector<std::int64_t>{4, 5});
  page.num_values = 2;
  testing::write_file(folder_.path() / "p.parquet", write_file({{"x", 2, 0}}, {RowGroup{2, {Chunk{{page}}}}}));
  // Offset 1 skips the value 4, which leaves one row even though the limit is 10.
  auto rows = run({contracts::FileOperationParquet{"p.parquet", 1, 10, {}, {}}});
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(json::write(*rows->find("rows")), "[[5]]");

  EXPECT_EQ(run({contracts::FileOperationParquet{"../p.parquet", 0, 1, {}, {}}}).error(), "data_path_denied");
  // The last member is the revision the caller expects. One that does not match the file is
  // refused, even though the file itself is readable.
  EXPECT_EQ(run({contracts::FileOperationParquet{"p.parquet", 0, 1, {}, "stale"}}).error(), "data_file_changed");
  // A listing is a valid file operation but has no page to answer here.
  EXPECT_EQ(run({contracts::FileOperationList{".", {}, 10}}).error(), "data_invalid_io");
  // An empty -wal file next to the database is enough for the refusal, and the statement reads no
  // table.
  testing::write_file(folder_.path() / "prices.db-wal", "");
  EXPECT_EQ(run({contracts::FileOperationSqlite{"prices.db", "SELECT 1", {}, 10, {}}}).error(),
            "data_sqlite_snapshot_required");
}

TEST_F(RootFrame, FileRewrittenDuringTheOperationIsReportedAsChanged) {
  const auto db = folder_.path() / "grow.db";
  ASSERT_EQ(std::system(("sqlite3 '" + db.string() + "' 'CREATE TABLE g(x); INSERT INTO g VALUES (1);'").c_str()), 0);
  int calls = 0;
  auto result =
      run({contracts::FileOperationSqlite{"grow.db", "SELECT x FROM g", {}, 10, {}}}, [&]() -> Result<Unit, Code> {
        // The append happens once, on the third check, so the operation has already begun under
        // the old revision.
        if (++calls == 3) {
          std::ofstream out(db, std::ios::binary | std::ios::app);
          out << std::string(4096, 'z');
        }
        return Unit{};
      });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "data_file_changed");
}

}  // namespace
}  // namespace corvane_zozi_lib::user_data::formats
