// libFuzzer target: a whole Parquet file through the reader (page walk,
// decompression, decoders, cells).
#include <cstddef>
#include <cstdint>
#include <string>

#include "test_sources.h"
#include "user_data/formats/parquet/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane_zozi_lib::user_data::formats;
  auto reader = std::make_shared<BudgetedReader>(
      std::make_shared<testing::MemorySource>(std::string(reinterpret_cast<const char*>(data), size)),
      LivenessCallback{});
  (void)parquet::read_file(*reader, 0, 100, std::nullopt);
  return 0;
}
