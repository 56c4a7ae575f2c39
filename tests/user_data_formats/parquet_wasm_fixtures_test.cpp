// Parquet files written at test time by another implementation (parquet-wasm,
// from frontend/node_modules) with every codec, both page versions,
// dictionaries on and off and the delta and split encodings; the reader must
// give back exactly the rows they were written from.
#include <gtest/gtest.h>

#include <cstdlib>

#include "json/reader.h"
#include "json/writer.h"
#include "test_sources.h"
#include "user_data/formats/frame/read_snapshot.h"

namespace corvane_zozi_lib::user_data::formats {
namespace {

const std::filesystem::path kNodeModules = CORVANE_FRONTEND_NODE_MODULES;

// Numbers compare by value (the two writers format floats differently).
bool same_cell(const json::Value& got, const json::Value& want) {
  if (got.is_number() && want.is_number()) return got.as_f64() == want.as_f64();
  return json::write(got) == json::write(want);
}

TEST(ParquetWasmFixtures, EveryCodecVersionDictionaryAndEncodingGivesTheSourceRows) {
  if (!std::filesystem::exists(kNodeModules / "parquet-wasm") ||
      !std::filesystem::exists(kNodeModules / "apache-arrow")) {
    GTEST_SKIP() << "parquet-wasm and apache-arrow are not installed in " << kNodeModules << " (run scripts/setup)";
  }
  testing::TempFolder folder;
  const std::string command = "node '" CORVANE_FORMATS_TEST_DIR "/write_parquet_fixtures.mjs' '" +
                              kNodeModules.string() + "' '" + folder.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto expected = json::read(testing::read_whole(folder.path() / "expected.json"));
  ASSERT_TRUE(expected);
  const json::Array& source = expected->as_array();

  testing::FolderAccess access(folder.path());
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    if (entry.path().extension() != ".parquet") continue;
    ++files;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    // Page through the file across its row groups, then read one page from the middle of a group.
    std::vector<json::Value> rows;
    std::uint64_t offset = 0;
    while (true) {
      contracts::FileOperation operation{contracts::FileOperationParquet{name, offset, 900, {}, {}}};
      auto page = sqlite::read_snapshot(access, operation, {});
      ASSERT_TRUE(page) << page.error();
      for (auto& row : testing::rows_of_page(*page)) rows.push_back(std::move(row));
      if (!page->find("truncated")->as_bool()) break;
      offset = page->find("nextOffset")->as_u64();
    }
    ASSERT_EQ(rows.size(), source.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const auto& got = rows[r].as_array();
      const auto& want = source[r].as_array();
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t c = 0; c < got.size(); ++c) {
        ASSERT_TRUE(same_cell(got[c], want[c]))
            << "row " << r << " column " << c << ": " << json::write(got[c]) << " != " << json::write(want[c]);
      }
    }
    contracts::FileOperation middle{
        contracts::FileOperationParquet{name, 1995, 10, std::vector<std::string>{"symbol", "time"}, {}}};
    auto page = sqlite::read_snapshot(access, middle, {});
    ASSERT_TRUE(page) << page.error();
    const auto page_rows = testing::rows_of_page(*page);
    ASSERT_FALSE(page_rows.empty());
    const auto& first = page_rows.front().as_array();
    EXPECT_TRUE(same_cell(first[0], source[1995].as_array()[2]));
    EXPECT_TRUE(same_cell(first[1], source[1995].as_array()[0]));
  }
  EXPECT_EQ(files, 26);
}

}  // namespace
}  // namespace corvane_zozi_lib::user_data::formats
