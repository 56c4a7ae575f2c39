// libFuzzer target: a database file served to SQLite through the read-only
// file system, queried with a fixed statement.
#include <cstddef>
#include <cstdint>
#include <string>

#include "test_sources.h"
#include "user_data/formats/sqlite/query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane_zozi_lib;
  using namespace corvane_zozi_lib::user_data::formats;
  auto reader = std::make_shared<BudgetedReader>(
      std::make_shared<testing::MemorySource>(std::string(reinterpret_cast<const char*>(data), size)),
      LivenessCallback{});
  contracts::FileOperationSqlite operation{"fuzz.db", "SELECT * FROM sqlite_schema", {}, 100, {}};
  (void)sqlite::run_query(reader, operation, [] { return Result<Unit, Code>(Unit{}); });
  return 0;
}
