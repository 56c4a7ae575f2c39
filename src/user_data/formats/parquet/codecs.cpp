/*
 * Expands a compressed Parquet page body into exactly `expected` bytes, or returns an error code.
 * decompress chooses the decoder by codec number. The gzip, brotli and zstd decoders work in
 * pieces: they ask for liveness before each piece, write into a buffer one byte longer than
 * expected and fail with data_format_budget once that extra byte is used. Snappy and LZ4 decode in
 * a single call without a liveness check.
 */
#include "user_data/formats/parquet/codecs.h"

#include <brotli/decode.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace corvane_zozi_lib::user_data::formats::parquet {

namespace {

const Code kInvalid = "data_invalid_parquet";
const Code kBudget = "data_format_budget";

Result<Unit, Code> live(const LivenessCallback& liveness) {
  if (!liveness) return Unit{};
  return liveness();
}

// Size of the next output piece: one byte more than still expected, so that
// a stream producing too much is seen, at most 64 KiB.
std::size_t piece(std::size_t expected, std::size_t produced) {
  // With 100 expected and 100 produced this gives 1, so a decoder still has room to report its end
  // or to show surplus output. Callers must stop once produced exceeds expected, or the
  // subtraction wraps.
  return std::min(expected - produced + 1, kDecompressPiece);
}

Result<std::vector<std::uint8_t>, Code> gunzip(std::span<const std::uint8_t> input, std::size_t expected,
                                               const LivenessCallback& liveness) {
  z_stream stream{};
  // 15 allows the largest window, and adding 32 makes zlib detect a gzip or zlib header by itself.
  if (inflateInit2(&stream, 15 + 32) != Z_OK) return make_err(kInvalid);
  // Set up only after inflateInit2 succeeded, so every return below frees the inflate state.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
  std::vector<std::uint8_t> out(expected + 1);
  std::size_t produced = 0;
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  while (true) {
    if (auto ok = live(liveness); !ok) return make_err(ok.error());
    const std::size_t size = piece(expected, produced);
    stream.next_out = out.data() + produced;
    stream.avail_out = static_cast<uInt>(size);
    const int rc = inflate(&stream, Z_NO_FLUSH);
    produced += size - stream.avail_out;
    if (produced > expected) return make_err(kBudget);
    if (rc == Z_STREAM_END) {
      // Concatenated gzip members continue the same stream.
      if (stream.avail_in == 0) break;
      // The reset keeps the input position, so the next member starts at the remaining bytes.
      // `produced` is not reset: `expected` covers all members together.
      if (inflateReset(&stream) != Z_OK) return make_err(kInvalid);
      continue;
    }
    if (rc != Z_OK) return make_err(kInvalid);
    // A full output piece is no error even with the input used up, since inflate may still hold
    // output for the next round.
    if (stream.avail_in == 0 && stream.avail_out != 0) return make_err(kInvalid);  // truncated stream
  }
  if (produced != expected) return make_err(kInvalid);
  out.resize(expected);
  return out;
}

Result<std::vector<std::uint8_t>, Code> unbrotli(std::span<const std::uint8_t> input, std::size_t expected,
                                                 const LivenessCallback& liveness) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return make_err(kInvalid);
  std::vector<std::uint8_t> out(expected + 1);
  std::size_t produced = 0;
  std::size_t in_offset = 0;
  while (true) {
    if (auto ok = live(liveness); !ok) return make_err(ok.error());
    // Input goes in through a 64 KiB window.
    std::size_t available_in = std::min(input.size() - in_offset, kDecompressPiece);
    const std::uint8_t* next_in = input.data() + in_offset;
    const std::size_t size = piece(expected, produced);
    std::size_t available_out = size;
    std::uint8_t* next_out = out.data() + produced;
    const std::size_t offered = available_in;
    const auto rc =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Advances only by what the decoder consumed. If 65536 bytes were offered and 1000 are left,
    // the offset moves by 64536 and the rest is offered again.
    in_offset += offered - available_in;
    produced += size - available_out;
    if (produced > expected) return make_err(kBudget);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the brotli stream are refused, unlike the further members that
      // gunzip accepts.
      if (in_offset != input.size()) return make_err(kInvalid);
      break;
    }
    if (rc == BROTLI_DECODER_RESULT_ERROR) return make_err(kInvalid);
    // Needing more input is normal while another window remains, and an error only at the end of
    // the input.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && in_offset == input.size()) return make_err(kInvalid);
  }
  if (produced != expected) return make_err(kInvalid);
  out.resize(expected);
  return out;
}

Result<std::vector<std::uint8_t>, Code> unzstd(std::span<const std::uint8_t> input, std::size_t expected,
                                               const LivenessCallback& liveness) {
  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  // Caps the window a frame may ask for, and so the decoder's memory; a frame needing more fails
  // while decoding.
  if (!context || ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kZstdMaxWindowLog))) {
    return make_err(kInvalid);
  }
  std::vector<std::uint8_t> out(expected + 1);
  std::size_t produced = 0;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  // ZSTD_decompressStream returns 0 once a frame is complete and flushed. Starting at 1 makes the
  // loop run at least once, so empty input is caught as no progress. Input left after a 0 is
  // decoded as a further frame.
  std::size_t last = 1;
  while (in.pos < in.size || last != 0) {
    if (auto ok = live(liveness); !ok) return make_err(ok.error());
    const std::size_t size = piece(expected, produced);
    ZSTD_outBuffer buffer{out.data() + produced, size, 0};
    const std::size_t before_in = in.pos;
    last = ZSTD_decompressStream(context.get(), &buffer, &in);
    if (ZSTD_isError(last)) return make_err(kInvalid);
    produced += buffer.pos;
    if (produced > expected) return make_err(kBudget);
    // No progress with input left means the stream is truncated.
    if (buffer.pos == 0 && in.pos == before_in && last != 0) return make_err(kInvalid);
  }
  if (produced != expected) return make_err(kInvalid);
  out.resize(expected);
  return out;
}

Result<std::vector<std::uint8_t>, Code> unsnappy(std::span<const std::uint8_t> input, std::size_t expected) {
  std::size_t declared = 0;
  if (snappy_uncompressed_length(reinterpret_cast<const char*>(input.data()), input.size(), &declared) != SNAPPY_OK) {
    return make_err(kInvalid);
  }
  // The length in the stream's header is compared before anything is allocated; a mismatch in
  // either direction is a budget error.
  if (declared != expected) return make_err(kBudget);
  std::vector<std::uint8_t> out(expected);
  std::size_t length = expected;
  if (snappy_uncompress(reinterpret_cast<const char*>(input.data()), input.size(), reinterpret_cast<char*>(out.data()),
                        &length) != SNAPPY_OK ||
      length != expected) {
    return make_err(kInvalid);
  }
  return out;
}

}  // namespace

// Keep this list in step with the switch in decompress, which also relies on it to accept empty
// pages.
bool codec_supported(std::int64_t codec) {
  switch (static_cast<Codec>(codec)) {
    case Codec::uncompressed:
    case Codec::snappy:
    case Codec::gzip:
    case Codec::brotli:
    case Codec::zstd:
    case Codec::lz4_raw:
      return true;
    default:
      return false;
  }
}

// Decodes one raw LZ4 block of sequences, each a token, literals and a match copied from earlier
// output. The bytes 12 61 01 00 00 (hex) give one literal 'a', then a match of 2 + 4 = 6 at offset
// 1, then an empty last sequence: 7 bytes in all. The count returned may be less than out.size(),
// so the caller must compare it.
Result<std::size_t, Code> lz4_block_decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
  std::size_t in = 0;
  std::size_t produced = 0;
  // Adds length bytes until one is below 255: a nibble of 15 followed by 255 and 10 gives 280.
  auto extend = [&](std::size_t& length) -> bool {
    std::uint8_t b = 0;
    do {
      if (in >= input.size()) return false;
      b = input[in++];
      if (length > SIZE_MAX - b) return false;
      length += b;
    } while (b == 255);
    return true;
  };
  while (true) {
    if (in >= input.size()) return make_err(kInvalid);
    const std::uint8_t token = input[in++];
    std::size_t literals = token >> 4;
    if (literals == 15 && !extend(literals)) return make_err(kInvalid);
    // Compares with the space left instead of adding, so a huge length cannot overflow the test.
    if (literals > input.size() - in || literals > out.size() - produced) return make_err(kInvalid);
    if (literals > 0) std::memcpy(out.data() + produced, input.data() + in, literals);
    in += literals;
    produced += literals;
    if (in == input.size()) return produced;  // the last sequence has no match
    if (input.size() - in < 2) return make_err(kInvalid);
    const std::size_t offset = input[in] | (static_cast<std::size_t>(input[in + 1]) << 8);
    in += 2;
    // An offset larger than what has been produced would point before the start of `out`.
    if (offset == 0 || offset > produced) return make_err(kInvalid);
    std::size_t match = token & 0x0F;
    if (match == 15 && !extend(match)) return make_err(kInvalid);
    // The shortest match is 4 bytes, so the token stores the length less 4.
    match += 4;
    if (match > out.size() - produced) return make_err(kInvalid);
    // Byte by byte: a match may overlap the bytes it produces.
    std::uint8_t* dst = out.data() + produced;
    const std::uint8_t* src = dst - offset;
    for (std::size_t i = 0; i < match; ++i) dst[i] = src[i];
    produced += match;
  }
}

Result<std::vector<std::uint8_t>, Code> decompress(std::int64_t codec, std::span<const std::uint8_t> input,
                                                   std::size_t expected, const LivenessCallback& liveness) {
  // An empty page body holds nothing to decompress, whatever the codec (some
  // writers store an empty data page v2 body without any stream).
  if (input.empty() && expected == 0 && codec_supported(codec)) return std::vector<std::uint8_t>{};
  switch (static_cast<Codec>(codec)) {
    case Codec::uncompressed:
      // Stored bytes are copied as they are, so both sizes must agree.
      if (input.size() != expected) return make_err(kInvalid);
      return std::vector<std::uint8_t>(input.begin(), input.end());
    case Codec::snappy:
      return unsnappy(input, expected);
    case Codec::gzip:
      return gunzip(input, expected, liveness);
    case Codec::brotli:
      return unbrotli(input, expected, liveness);
    case Codec::zstd:
      return unzstd(input, expected, liveness);
    case Codec::lz4_raw: {
      std::vector<std::uint8_t> out(expected);
      auto written = lz4_block_decode(input, out);
      if (!written) return make_err(written.error());
      // Output beyond `expected` already failed inside the decoder, so this catches a block that
      // ends short.
      if (written.value() != expected) return make_err(kInvalid);
      return out;
    }
    default:
      return make_err(Code("data_parquet_codec_unsupported"));
  }
}

}  // namespace corvane_zozi_lib::user_data::formats::parquet
