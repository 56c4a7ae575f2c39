// libFuzzer entry: any bytes through json::read; accepted documents must
// survive a write and re-read (see round_trip_check.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "round_trip_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem =
      corvane_zozi_lib::json::fuzz::check_document(std::string_view(reinterpret_cast<const char*>(data), size)).problem;
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
