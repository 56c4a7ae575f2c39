// user_data::formats::parquet: page decompression into exactly the declared
// size. Snappy and LZ4 raw decode into a buffer of the checked size; Gzip,
// Brotli and Zstandard (window at most 2^24 bytes) are pulled in pieces of at
// most 64 KiB with a liveness check before each, so neither a bomb nor a
// cancelled request runs on. Pure functions apart from the liveness calls.
//
// Codes: data_invalid_parquet for broken streams or a size other than the
// declared one; data_format_budget for a stream that declares or produces more.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "user_data/formats/byte_source.h"

namespace corvane_zozi_lib::user_data::formats::parquet {

enum class Codec : std::int64_t {
  uncompressed = 0,
  snappy = 1,
  gzip = 2,
  lzo = 3,
  brotli = 4,
  lz4 = 5,
  zstd = 6,
  lz4_raw = 7
};

inline constexpr std::size_t kDecompressPiece = 65536;
inline constexpr int kZstdMaxWindowLog = 24;

bool codec_supported(std::int64_t codec);

// `input` decompressed by `codec` (a supported one) into exactly `expected` bytes.
Result<std::vector<std::uint8_t>, Code> decompress(std::int64_t codec, std::span<const std::uint8_t> input,
                                                   std::size_t expected, const LivenessCallback& liveness);

// The LZ4 block format, decoded into `out`; the number of bytes written.
// Literal runs or matches past the input or the output, and match offsets of
// 0 or reaching before the start, are data_invalid_parquet.
Result<std::size_t, Code> lz4_block_decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> out);

}  // namespace corvane_zozi_lib::user_data::formats::parquet
