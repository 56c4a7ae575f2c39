// The whole road through cz-invoke: pick a folder, then "sqlite" and
// "parquet" read requests begun and executed like the user interface does.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/cz_invoke_child.h"
#include "json/reader.h"
#include "json/writer.h"
#include "parquet_forge.h"
#include "test_sources.h"

namespace corvane_zozi_lib::user_data::formats {
namespace {

using fakes::CzInvoke;

// The files are built before the child process starts, and their folder is handed over in its
// environment. The pick yields a source id and revision, which every later request carries.
TEST(UserDataFormatsCzInvoke, SqliteAndParquetRequestsAnswerTheirPages) {
  testing::TempFolder tree;
  const auto data = tree.path() / "data";
  std::filesystem::create_directories(data);
  // Runs the sqlite3 command-line tool, so it must be installed. The single quotes shield the path
  // and the SQL from the shell, so the temp path may not contain one.
  const std::string create = "sqlite3 '" + (data / "prices.db").string() +
                             "' 'CREATE TABLE p(t INTEGER, c REAL); INSERT INTO p VALUES (1, 2.5), (2, 3.5);'";
  ASSERT_EQ(std::system(create.c_str()), 0);
  forge::Page page;
  page.body = forge::plain(std::vector<std::int64_t>{10, 20, 30});
  page.num_values = 3;
  // Physical type 2 is INT64 and repetition 0 is required, so the page body holds bare values with
  // no levels before them.
  testing::write_file(data / "bars.parquet",
                      forge::write_file({{"time", 2, 0}}, {forge::RowGroup{3, {forge::Chunk{{page}, forge::kZstd}}}}));

  CzInvoke cz(CZ_INVOKE_PATH,
              {"CORVANE_WORKSPACE_ROOT=" + (tree.path() / "root").string(), "CORVANE_TEST_PICK_DIR=" + data.string(),
               "APPDATA=" + (tree.path() / "appdata").string()});
  json::Value picked = cz.ask("user_data_pick", "{}");
  ASSERT_TRUE(picked.is_object() && picked.find("ok")->as_bool()) << json::write(picked);
  const json::Value& source = *picked.find("value");
  // Left open after "request": run() appends the request and the two braces that close "input" and
  // the outer object.
  const std::string input = R"({"input":{"sourceId":")" + source.find("id")->as_string() + R"(","revision":")" +
                            source.find("revision")->as_string() + R"(","request":)";
  auto run = [&](const std::string& request) {
    json::Value begun = cz.ask("user_data_begin", input + request + "}}");
    EXPECT_TRUE(begun.find("ok")->as_bool()) << json::write(begun);
    // The value returned by begin is written back as JSON unchanged, so the test does not depend
    // on its type.
    return cz.ask("user_data_execute", R"({"requestId":)" + json::write(*begun.find("value")) + "}");
  };

  // Of the rows (1, 2.5) and (2, 3.5), only the second meets t >= 2.
  json::Value rows = run(R"({"operation":"sqlite","path":"prices.db","sql":"SELECT t, c FROM p WHERE t >= ?",)"
                         R"("parameters":[2],"limit":10})");
  ASSERT_TRUE(rows.find("ok")->as_bool()) << json::write(rows);
  const std::string revision = rows.find("value")->find("revision")->as_string();
  EXPECT_EQ(json::write(*rows.find("value"), json::KeyOrder::sorted),
            R"({"columns":["t","c"],"revision":")" + revision +
                R"(","rows":[[2,3.5]],"truncated":false,"types":["sqlite-dynamic","sqlite-dynamic"]})");

  // run() expects begin to succeed, so the DELETE has to be refused at execute.
  json::Value denied = run(R"({"operation":"sqlite","path":"prices.db","sql":"DELETE FROM p","parameters":[],)"
                           R"("limit":10})");
  EXPECT_EQ(json::write(denied), R"({"ok":false,"error":"data_sqlite_query_failed"})");

  // Skipping one of 10, 20, 30 and taking one gives 20, and the next page starts at 2.
  json::Value bars = run(R"({"operation":"parquet","path":"bars.parquet","offset":1,"limit":1})");
  ASSERT_TRUE(bars.find("ok")->as_bool()) << json::write(bars);
  const json::Value& value = *bars.find("value");
  EXPECT_EQ(json::write(*value.find("rows")), "[[20]]");
  EXPECT_EQ(json::write(*value.find("nextOffset")), "2");
  EXPECT_EQ(json::write(*value.find("totalRows")), "3");
}

}  // namespace
}  // namespace corvane_zozi_lib::user_data::formats
