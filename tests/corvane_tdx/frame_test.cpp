/*
 * Pins the frame layer's behaviour to literal bytes and literal error texts. Requests are encoded
 * and compared whole with hand-written frames; responses go through the same three steps a caller
 * needs, namely parsing the 16-byte header, pairing it with the request, and decoding the body by
 * the header's two sizes. The body tests turn on one rule: equal sizes mean the bytes pass
 * through, different sizes mean zlib. Since the error texts are compared exactly, rewording a
 * message in the frame code breaks these tests.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <string>

#include "test_bytes.h"
#include "corvane_tdx/wire/tdx_frame.h"

namespace corvane_tdx::wire {
namespace {

using test::concat;
using test::hex;

// A zlib stream made by zlib itself: the compressor is not under test.
Bytes zlib_compress(const Bytes& plain, int level = Z_BEST_COMPRESSION) {
  // compressBound gives the worst-case length, so compress2 cannot run out of room. The size
  // variable goes in as the capacity and comes back as the real length, which the resize below
  // then applies.
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), level), Z_OK);
  out.resize(size);
  return out;
}

// The sequence 3 and command kCmdBars are fixed here, and the expected texts in the pairing tests
// spell them out as "sequence 3 command 0x052d". Change them together.
ResponseHeader header_for(std::size_t wire, std::size_t plain) {
  ResponseHeader header;
  header.sequence = 3;
  header.command = kCmdBars;
  header.wire_size = wire;
  header.plain_size = plain;
  return header;
}

TEST(EncodeFrame, GoldenFramesOfEveryCommandShape) {
  struct Case {
    std::uint8_t marker;
    std::uint32_t sequence;
    std::uint16_t command;
    Bytes body;
    Bytes frame;
  };
  // Every multi-byte field is little-endian. The length is written twice and counts the two
  // command bytes plus the body, so 26 body bytes give 28, or 1C00.
  const Case cases[] = {
      // First setup request: sequence 1, body 0x01, lengths 3.
      {0x0C, 1, 0x000D, hex("01"), hex("0C 01000000 01 0300 0300 0D00 | 01")},
      // Second setup request.
      {0x0C, 2, 0x000D, hex("02"), hex("0C 02000000 01 0300 0300 0D00 | 02")},
      // Empty body: a 12-byte frame with both lengths 2.
      {0x0C, 7, 0x053E, {}, hex("0C 07000000 01 0200 0200 3E05")},
      // Bars body of 26 bytes: lengths 28; a large sequence keeps its byte order.
      {0x0C, 0x01020304, 0x052D, Bytes(26, 0xAB), concat({hex("0C 04030201 01 1C00 1C00 2D05"), Bytes(26, 0xAB)})},
      // The marker is the caller's.
      {0x0D, 0xFFFFFFFF, 0x0FC5, hex("EE"), hex("0D FFFFFFFF 01 0300 0300 C50F | EE")},
  };
  for (const Case& c : cases) {
    auto frame = encode_frame(c.marker, c.sequence, c.command, c.body);
    ASSERT_TRUE(frame.ok()) << frame.error().fmt();
    EXPECT_EQ(*frame, c.frame);
  }
}

TEST(EncodeFrame, BodyLimitIs65533Bytes) {
  // 65533 body bytes plus the two command bytes make 65535, the most a 16-bit length can hold; one
  // byte more would wrap to 0.
  auto largest = encode_frame(0x0C, 1, kCmdQuotes, Bytes(65533, 0x11));
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->size(), 12u + 65533u);
  // The two lengths sit at offsets 6 to 9, after the marker, the four sequence bytes and the 01
  // byte.
  EXPECT_EQ(Bytes(largest->begin() + 6, largest->begin() + 10), hex("FFFF FFFF"));

  auto too_large = encode_frame(0x0C, 1, kCmdQuotes, Bytes(65534, 0x11));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().kind(), TdxError::Kind::InvalidArgument);
  EXPECT_EQ(too_large.error().fmt(), "invalid argument: request body is too large: 65534 bytes");
}

TEST(ResponseHeader, DecodesTheFieldsAndDropsTheUninterpretedBytes) {
  // The bytes 1C and 77 are the dropped ones; they are nonzero so that a field read from the wrong
  // offset would show up. The sizes are little-endian: 1000 is 16 and 2000 is 32.
  const auto bytes = hex("B1CB7400 | 1C | 03000000 | 77 | 2D05 | 1000 | 2000");
  auto header = parse_response_header(std::span<const std::uint8_t, 16>(bytes.data(), 16));
  ASSERT_TRUE(header.ok()) << header.error().fmt();
  EXPECT_EQ(header->sequence, 3u);
  EXPECT_EQ(header->command, kCmdBars);
  EXPECT_EQ(header->wire_size, 16u);
  EXPECT_EQ(header->plain_size, 32u);
}

TEST(ResponseHeader, WrongMagicShowsEightHexDigits) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  // The magic is printed as a little-endian number, so the bytes B2CB7400 appear as 0x0074cbb2,
  // with leading zeros kept.
  const Case cases[] = {
      {"12000000 00 03000000 00 2D05 1000 1000", "frame: unexpected response magic 0x00000012"},
      {"B2CB7400 00 03000000 00 2D05 1000 1000", "frame: unexpected response magic 0x0074cbb2"},
      {"FFFFFFFF 00 03000000 00 2D05 1000 1000", "frame: unexpected response magic 0xffffffff"},
  };
  for (const Case& c : cases) {
    const auto bytes = hex(c.bytes);
    auto header = parse_response_header(std::span<const std::uint8_t, 16>(bytes.data(), 16));
    ASSERT_FALSE(header.ok());
    EXPECT_EQ(header.error().kind(), TdxError::Kind::Frame);
    EXPECT_EQ(header.error().fmt(), c.text);
  }
}

TEST(ResponseHeader, HugeWireSizeIsOnlyAClaimThatTheBodyMustMeet) {
  // A good magic with the largest wire size decodes; the short body that
  // follows is then refused, never read past.
  const auto bytes = hex("B1CB7400 00 03000000 00 2D05 FFFF FFFF");
  auto header = parse_response_header(std::span<const std::uint8_t, 16>(bytes.data(), 16));
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->wire_size, 65535u);
  auto body = decode_body(*header, hex("0200"));
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().fmt(), "frame: response body length is invalid");
}

TEST(Pairing, MatchingSequenceAndCommandPair) {
  EXPECT_FALSE(pairing_error(header_for(0, 0), 3, kCmdBars).has_value());
}

TEST(Pairing, MismatchTexts) {
  struct Case {
    std::uint32_t sequence;
    std::uint16_t command;
    const char* text;
  };
  // The text names the response first and the request second, and commands are padded to four hex
  // digits, as in 0x000d.
  const Case cases[] = {
      // Stale reply: the previous request's sequence.
      {4, kCmdBars, "frame: response for sequence 3 command 0x052d does not match request 4 0x052d"},
      // Same sequence, other command.
      {3, kCmdQuotes, "frame: response for sequence 3 command 0x052d does not match request 3 0x053e"},
      {3, kCmdSetup, "frame: response for sequence 3 command 0x052d does not match request 3 0x000d"},
  };
  for (const Case& c : cases) {
    auto error = pairing_error(header_for(0, 0), c.sequence, c.command);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), TdxError::Kind::Frame);
    EXPECT_EQ(error->fmt(), c.text);
  }
}

TEST(DecodeBody, EqualSizesReturnTheBytesUnchanged) {
  // Even a valid zlib stream is left alone when the sizes agree.
  const Bytes stream = zlib_compress(hex("0102030405060708090A"));
  auto same = decode_body(header_for(stream.size(), stream.size()), Bytes(stream));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, stream);

  // Zero and zero also agree, so an empty body is a success here, while an empty body with a
  // declared size of 10 fails in the table further down.
  auto empty = decode_body(header_for(0, 0), Bytes{});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(DecodeBody, InflatesAZlibStreamOfTheDeclaredSize) {
  Bytes plain;
  // The repeating pattern compresses far below 3000 bytes, so the two sizes differ and the body
  // really goes through inflation.
  for (int i = 0; i < 3000; ++i) plain.push_back(static_cast<std::uint8_t>(i % 7));
  const Bytes stream = zlib_compress(plain);
  auto body = decode_body(header_for(stream.size(), plain.size()), Bytes(stream));
  ASSERT_TRUE(body.ok()) << body.error().fmt();
  EXPECT_EQ(*body, plain);
}

TEST(DecodeBody, HandWrittenStoredBlockStream) {
  // 78 01: zlib header; 01 0300 FCFF: final stored block of 3 bytes;
  // "abc"; Adler-32 of "abc" = 0x024D0127.
  const Bytes stream = hex("7801 | 01 0300 FCFF | 616263 | 024D0127");
  auto body = decode_body(header_for(stream.size(), 3), Bytes(stream));
  ASSERT_TRUE(body.ok()) << body.error().fmt();
  EXPECT_EQ(*body, hex("616263"));
}

TEST(DecodeBody, SizeAndStreamFailures) {
  Bytes plain(1000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31);
  const Bytes stream = zlib_compress(plain);
  // Dropping the two header bytes and the four checksum bytes leaves bare deflate data, which must
  // be refused because the decoder expects the zlib wrapper.
  Bytes raw_deflate = Bytes(stream.begin() + 2, stream.end() - 4);
  Bytes truncated = Bytes(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2));
  Bytes damaged = stream;
  damaged[2] = 0xFF;  // a final block of the reserved type

  struct Case {
    const char* name;
    Bytes body;
    std::size_t wire;
    std::size_t plain;
    const char* text;
  };
  // The first two rows fail on the length check before any inflation. Output stops one byte past
  // the declared size, so declaring 10 reports 11 rather than the true 1000. The empty body passes
  // the length check, as 0 equals 0, and then fails for lack of input.
  const Case cases[] = {
      {"short body", hex("0102"), 3, 3, "frame: response body length is invalid"},
      {"long body", hex("010203"), 2, 5, "frame: response body length is invalid"},
      {"inflates to more", stream, stream.size(), 999, "frame: decompressed 1000 bytes, header declared 999"},
      {"inflates to far more", stream, stream.size(), 10, "frame: decompressed 11 bytes, header declared 10"},
      {"inflates to fewer", stream, stream.size(), 1200, "frame: decompressed 1000 bytes, header declared 1200"},
      {"raw deflate", raw_deflate, raw_deflate.size(), 1000, "frame: zlib: corrupt deflate stream"},
      {"reserved block type", damaged, damaged.size(), 1000, "frame: zlib: corrupt deflate stream"},
      {"cut short", truncated, truncated.size(), 1000, "frame: zlib: incomplete deflate stream"},
      {"empty compressed body", {}, 0, 10, "frame: zlib: incomplete deflate stream"},
  };
  for (const Case& c : cases) {
    auto body = decode_body(header_for(c.wire, c.plain), Bytes(c.body));
    ASSERT_FALSE(body.ok()) << c.name;
    EXPECT_EQ(body.error().kind(), TdxError::Kind::Frame) << c.name;
    EXPECT_EQ(body.error().fmt(), c.text) << c.name;
  }
}

TEST(DecodeBody, ZlibBombStopsOneBytePastTheDeclaredSize) {
  // 4 MiB of zeros in a stream that fits a u16 wire size.
  const Bytes stream = zlib_compress(Bytes(4u << 20, 0));
  // Holds the test to a stream whose size a real header could carry.
  ASSERT_LE(stream.size(), 65535u);
  // 65535 is the largest size a header can declare, and 0 shows that a declared size of nothing
  // still inflates one byte and is then refused.
  for (std::size_t plain : {std::size_t{65535}, std::size_t{100}, std::size_t{0}}) {
    auto body = decode_body(header_for(stream.size(), plain), Bytes(stream));
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().fmt(),
              "frame: decompressed " + std::to_string(plain + 1) + " bytes, header declared " + std::to_string(plain));
  }
}

}  // namespace
}  // namespace corvane_tdx::wire
