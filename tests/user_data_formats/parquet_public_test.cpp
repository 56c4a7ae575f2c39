#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "json/writer.h"
#include "test_sources.h"
#include "user_data/formats/frame/read_snapshot.h"

namespace corvane_zozi_lib::user_data::formats {
namespace {

const std::filesystem::path kPublicSet = CORVANE_PARQUET_TESTING_DIR;

Result<json::Value, Code> read_page(const std::filesystem::path& folder, const std::string& name, std::uint64_t offset,
                                    std::uint64_t limit,
                                    std::optional<std::vector<std::string>> columns = std::nullopt) {
  testing::FolderAccess access(folder);
  contracts::FileOperation operation{contracts::FileOperationParquet{name, offset, limit, std::move(columns), {}}};
  return sqlite::read_snapshot(access, operation, {});
}

TEST(ParquetPublicSet, Survey) {
  if (!std::filesystem::exists(kPublicSet)) GTEST_SKIP() << "public Parquet test set not found at " << kPublicSet;
  for (const char* sub : {"data", "bad_data"}) {
    for (const auto& entry : std::filesystem::directory_iterator(kPublicSet / sub)) {
      if (entry.path().extension() != ".parquet") continue;
      auto page = read_page(kPublicSet / sub, entry.path().filename().string(), 0, 3);
      std::string shown = page ? json::write(page.value(), json::KeyOrder::sorted) : page.error();
      if (shown.size() > 600) shown = shown.substr(0, 600);
      std::cout << entry.path().filename().string() << " => " << shown << "\n";
    }
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::user_data::formats
