#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "json/writer.h"
#include "test_sources.h"
#include "user_data/formats/frame/read_snapshot.h"

namespace corvane_zozi_lib::user_data::formats {
namespace {

// The public Parquet test set (apache/parquet-testing), when present.
const std::filesystem::path kPublicSet = CORVANE_PARQUET_TESTING_DIR;

#define SKIP_WITHOUT_PUBLIC_SET()                    \
  if (!std::filesystem::exists(kPublicSet / "data")) \
  GTEST_SKIP() << "public Parquet test set not found at " << kPublicSet

Result<json::Value, Code> read_page(const std::filesystem::path& folder, const std::string& name, std::uint64_t offset,
                                    std::uint64_t limit,
                                    std::optional<std::vector<std::string>> columns = std::nullopt) {
  testing::FolderAccess access(folder);
  contracts::FileOperation operation{contracts::FileOperationParquet{name, offset, limit, std::move(columns), {}}};
  return sqlite::read_snapshot(access, operation, {});
}

struct WholeFile {
  Code code;  // "ok" or the first refusal
  std::vector<std::string> columns;
  json::Array rows;
  std::uint64_t total = 0;
};

// Pages through a whole file as a client would, following nextOffset.
WholeFile read_whole(const std::filesystem::path& folder, const std::string& name,
                     std::optional<std::vector<std::string>> columns = std::nullopt, std::uint64_t limit = 700) {
  WholeFile whole{"ok"};
  std::uint64_t offset = 0;
  while (true) {
    auto page = read_page(folder, name, offset, limit, columns);
    if (!page) {
      whole.code = page.error();
      return whole;
    }
    whole.total = page->find("totalRows")->as_u64();
    whole.columns.clear();
    for (const auto& c : page->find("columns")->as_array()) whole.columns.push_back(c.as_string());
    for (auto& row : testing::rows_of_page(*page)) whole.rows.push_back(std::move(row));
    if (!page->find("truncated")->as_bool()) break;
    offset = page->find("nextOffset")->as_u64();
  }
  EXPECT_EQ(whole.rows.size(), whole.total) << name;
  return whole;
}

TEST(ParquetPublicSet, EveryFileGivesItsValuesOrItsRefusal) {
  SKIP_WITHOUT_PUBLIC_SET();
  const std::map<std::string, std::string> refusals = {
      {"alltypes_dictionary.parquet", "data_parquet_int96_precision"},
      {"alltypes_plain.parquet", "data_parquet_int96_precision"},
      {"alltypes_plain.snappy.parquet", "data_parquet_int96_precision"},
      {"alltypes_tiny_pages.parquet", "data_parquet_int96_precision"},
      {"int96_from_spark.parquet", "data_parquet_int96_precision"},
      {"hadoop_lz4_compressed.parquet", "data_parquet_codec_unsupported"},
      {"non_hadoop_lz4_compressed.parquet", "data_parquet_codec_unsupported"},
      {"nulls.snappy.parquet", "data_parquet_type_unsupported"},
      {"datapage_v2.snappy.parquet", "data_parquet_type_unsupported"},
      // Nested schemas whose description passes 2048 bytes.
      {"nullable.impala.parquet", "data_format_budget"},
      {"nonnullable.impala.parquet", "data_format_budget"},
      // NaN values are refused as cells.
      {"nan_in_stats.parquet", "data_nonfinite_value"},
      {"float16_zeros_and_nans.parquet", "data_nonfinite_value"},
      {"float16_nonzeros_and_nans.parquet", "data_nonfinite_value"},
      {"PARQUET-1481.parquet", "data_invalid_parquet"},
      {"ARROW-RS-GH-6229-DICTHEADER.parquet", "data_invalid_parquet"},
      {"ARROW-RS-GH-6229-LEVELS.parquet", "data_parquet_type_unsupported"},
      {"ARROW-GH-45185.parquet", "data_parquet_type_unsupported"},
  };
  int files = 0;
  for (const char* sub : {"data", "bad_data"}) {
    for (const auto& entry : std::filesystem::directory_iterator(kPublicSet / sub)) {
      if (entry.path().extension() != ".parquet") continue;
      const std::string name = entry.path().filename().string();
      ++files;
      auto described = read_page(kPublicSet / sub, name, 0, 0);
      const auto refusal = refusals.find(name);
      const std::string expected = refusal == refusals.end() ? "ok" : refusal->second;
      if (described) {
        EXPECT_EQ(read_whole(kPublicSet / sub, name).code, expected) << name;
      } else {
        EXPECT_EQ(described.error(), expected) << name;
      }
    }
  }
  EXPECT_GT(files, 40);
}

TEST(ParquetPublicSet, AllTypesWithoutTheirInt96Column) {
  SKIP_WITHOUT_PUBLIC_SET();
  const std::vector<std::string> columns = {"id",         "bool_col",  "tinyint_col", "smallint_col",    "int_col",
                                            "bigint_col", "float_col", "double_col",  "date_string_col", "string_col"};
  auto plain = read_whole(kPublicSet / "data", "alltypes_plain.parquet", columns);
  ASSERT_EQ(plain.code, "ok");
  std::string ids;
  for (const auto& row : plain.rows) ids += json::write(row.as_array()[0]) + ",";
  EXPECT_EQ(ids, "4,5,6,7,2,3,0,1,");
  EXPECT_EQ(json::write(plain.rows[0]), R"([4,true,0,0,0,0,0.0,0.0,{"type":"binary","value":"30332f30312f3039"},)"
                                        R"({"type":"binary","value":"30"}])");
  auto dictionary = read_whole(kPublicSet / "data", "alltypes_dictionary.parquet", columns);
  ASSERT_EQ(dictionary.code, "ok");
  EXPECT_EQ(json::write(json::Value(dictionary.rows)),
            R"([[0,true,0,0,0,0,0.0,0.0,{"type":"binary","value":"30312f30312f3039"},{"type":"binary","value":"30"}],)"
            R"([1,false,1,1,1,10,1.100000023841858,10.1,{"type":"binary","value":"30312f30312f3039"},)"
            R"({"type":"binary","value":"31"}]])");
  auto tiny = read_whole(kPublicSet / "data", "alltypes_tiny_pages.parquet", columns, 12000);
  EXPECT_EQ(tiny.code, "ok");
  EXPECT_EQ(tiny.total, 7300u);
}

// The "*_expect.csv" files give the values of the delta-encoded files.
std::vector<std::vector<std::optional<std::string>>> read_csv(const std::filesystem::path& path) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::istringstream in(testing::read_whole(path));
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::optional<std::string>> row;
    std::size_t i = 0;
    while (i <= line.size()) {
      if (i < line.size() && line[i] == '"') {
        const std::size_t end = line.find('"', i + 1);
        row.emplace_back(line.substr(i + 1, end - i - 1));
        i = end + 2;
      } else {
        const std::size_t end = std::min(line.find(',', i), line.size());
        if (end == i) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(line.substr(i, end - i));
        }
        i = end + 1;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> cell_text(const json::Value& cell) {
  if (cell.is_null()) return std::nullopt;
  if (cell.is_string()) return cell.as_string();
  if (cell.is_object()) return cell.find("value")->as_string();
  return json::write(cell);
}

TEST(ParquetPublicSet, DeltaEncodedFilesHoldTheirExpectedValues) {
  SKIP_WITHOUT_PUBLIC_SET();
  for (const char* stem : {"delta_binary_packed", "delta_byte_array", "delta_encoding_optional_column",
                           "delta_encoding_required_column"}) {
    SCOPED_TRACE(stem);
    auto whole = read_whole(kPublicSet / "data", std::string(stem) + ".parquet");
    ASSERT_EQ(whole.code, "ok");
    const auto expected = read_csv(kPublicSet / "data" / (std::string(stem) + "_expect.csv"));
    ASSERT_EQ(whole.rows.size(), expected.size());
    for (std::size_t r = 0; r < expected.size(); ++r) {
      const auto& row = whole.rows[r].as_array();
      ASSERT_EQ(row.size(), expected[r].size()) << "row " << r;
      for (std::size_t c = 0; c < row.size(); ++c) {
        ASSERT_EQ(cell_text(row[c]), expected[r][c]) << "row " << r << " column " << c;
      }
    }
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::user_data::formats
