// libFuzzer target: the Thrift compact-protocol scanner and tree decoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "user_data/formats/parquet/metadata.h"
#include "user_data/formats/parquet/thrift_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane_zozi_lib::user_data::formats::parquet;
  const std::span<const std::uint8_t> bytes(data, size);
  // The scanned length trims the input for the file metadata decoder, while the page header
  // decoder gets all the bytes, including those after the scanned struct.
  if (auto scanned = scan_thrift(bytes, true); scanned) {
    (void)decode_file_meta(bytes.first(scanned->length));
    (void)decode_page_header(bytes);
  }
  return 0;
}
