/*
 * Checks the lower layers of Parquet reading on small hand-made inputs: the Thrift scanner, the
 * LZ4 block decoder, the page decompressor, the decimal formatter and finally the whole reader.
 * Inputs are byte strings worked out by hand or blocks and files built by the forge helpers.
 * Helpers flatten a result to one string, a success text or an error code, so a single comparison
 * covers both outcomes. The last test damages forged files at random and gives each one to the
 * scanner and then, through a fresh reader, to read_file.
 */
#include <gtest/gtest.h>
#include <lz4.h>

#include <random>

#include "parquet_forge.h"
#include "test_sources.h"
#include "user_data/formats/parquet/codecs.h"
#include "user_data/formats/parquet/reader.h"
#include "user_data/formats/parquet/thrift_scan.h"

namespace corvane_zozi_lib::user_data::formats {
namespace {

using parquet::scan_thrift;

// The span borrows the string's memory, so the string has to outlive the call that reads it. A
// temporary argument is enough only within the same full expression.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string scan_code(const std::string& bytes) {
  auto scanned = scan_thrift(bytes_of(bytes), true);
  return scanned ? "ok" : scanned.error();
}

// A struct holding `depth` nested structs (field 1 each) around an i32.
std::string nested(int depth) {
  std::string out;
  // 0x1C is a compact field header: the high nibble moves the field id on by 1 and the low nibble
  // 12 means struct.
  for (int i = 0; i < depth; ++i) out.push_back(0x1C);
  out += std::string("\x15\x02", 2);
  // One stop byte closes each nested struct and one more closes the outermost, hence depth + 1.
  // With depth 2 the bytes are 1C 1C 15 02 00 00 00.
  out.append(static_cast<std::size_t>(depth) + 1, '\0');
  return out;
}

// The strings carry explicit lengths because they contain zero bytes, at which a plain literal
// conversion would stop.
TEST(ThriftScan, FieldIdsNestingAndVarints) {
  EXPECT_EQ(scan_code(std::string("\x25\x02\xF5\x02\x00", 5)), "ok");  // ids 2 then 1 (descending)
  // The second header, 05, has a zero delta, so the id follows as a zigzag varint: 02 decodes to
  // 1, which the first field already used.
  EXPECT_EQ(scan_code(std::string("\x15\x02\x05\x02\x02\x00", 6)), "data_invalid_parquet");  // 1, then 1 again
  EXPECT_EQ(scan_code(std::string("\x05\x00\x02\x00", 4)), "data_invalid_parquet");          // id 0
  EXPECT_EQ(scan_code(nested(31)), "ok");  // 32 levels below the outermost struct, counting the i32's own
  // 33 structs plus the integer's own level make 34, beyond the depth allowed. This is reported as
  // a budget and not as malformed data.
  EXPECT_EQ(scan_code(nested(33)), "data_format_budget");
  EXPECT_EQ(scan_code(std::string("\x16") + std::string(10, '\x80') + std::string("\x01\x00", 2)),
            "data_invalid_parquet");  // 11-byte varint
  // Nine bytes carry 9 * 7 = 63 bits, so the tenth can add only one bit to a 64-bit value: 2
  // overflows and 1 fits.
  EXPECT_EQ(scan_code(std::string("\x16") + std::string(9, '\xff') + std::string("\x02\x00", 2)),
            "data_invalid_parquet");  // tenth byte 2
  EXPECT_EQ(scan_code(std::string("\x16") + std::string(9, '\xff') + std::string("\x01\x00", 2)), "ok");
  EXPECT_EQ(scan_code(std::string("\x15", 1)), "data_invalid_parquet");      // runs out
  EXPECT_EQ(scan_code(std::string("\x1D\x00", 2)), "data_invalid_parquet");  // type 13
}

TEST(ThriftScan, ListAndMapCounts) {
  // In the list header F5 the size nibble 15 says that a varint count follows, and 5 is the i32
  // element type. The 300000 one-byte values below are more than the count needs, so the refusal
  // is due to the count and not to missing input.
  std::string big_list = "\x19\xF5";
  forge::put_varint(big_list, 250001);
  big_list += std::string(300000, '\x02');
  EXPECT_EQ(scan_code(big_list + std::string(1, '\0')), "data_format_budget");
  EXPECT_EQ(scan_code(std::string("\x19\xA5\x02\x02\x02", 5)), "data_format_budget");  // 10 elements, 3 bytes left
  std::string map = "\x1B";
  // 125001 entries hold a key and a value each, 250002 values together, so a map reaches the bound
  // at half the count of a list.
  forge::put_varint(map, 125001);
  map += std::string(300000, '\0');
  EXPECT_EQ(scan_code(map), "data_format_budget");
  // Booleans inside a list carry their own byte, which must be 1 or 2.
  EXPECT_EQ(scan_code(std::string("\x19\x21\x01\x02\x00", 5)), "ok");
  // Header 21 announces two booleans. The second one's byte is 3, which is neither true (1) nor
  // false (2).
  EXPECT_EQ(scan_code(std::string("\x19\x21\x01\x03\x00", 5)), "data_invalid_parquet");
  // Too many values in one scan.
  std::string values = "\x19\xF3";
  // This count is one below the list count refused above, and each i8 element has its byte, so the
  // total for the scan is what runs out.
  forge::put_varint(values, 250000);
  values += std::string(250000, '\x01');
  EXPECT_EQ(scan_code(values + std::string(1, '\0')), "data_format_budget");
}

// Integers are looked up by the chain of field ids that leads to them. Field 5 exists only inside
// struct 8, so {8, 5} finds it and {5} does not. A boolean field is stored as 0 or 1; its value
// comes from the type nibble of the header, as it has no byte of its own.
TEST(ThriftScan, CollectsIntegerFieldsWithTheirPaths) {
  forge::Thrift t;
  t.begin().i32(1, 3).i32(2, 100).i32(3, 80).struct_field(8).i32(1, 7).i32(5, 11).boolean(7, false).end().end();
  auto scanned = scan_thrift(bytes_of(t.out), true);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->length, t.out.size());
  ASSERT_NE(scanned->find({8, 5}), nullptr);
  EXPECT_EQ(scanned->find({8, 5})->value, 11);
  EXPECT_EQ(scanned->find({8, 7})->value, 0);
  EXPECT_EQ(scanned->find({2})->value, 100);
  EXPECT_EQ(scanned->find({5}), nullptr);
}

// The output buffer has exactly the expected size, so a block that would write more has to be
// refused. Success is given as the number of bytes written.
std::string lz4_code(const std::string& block, std::size_t expected) {
  std::vector<std::uint8_t> out(expected);
  auto decoded = parquet::lz4_block_decode(bytes_of(block), out);
  return decoded ? std::to_string(decoded.value()) : decoded.error();
}

TEST(Lz4Block, DecodesLiblz4OutputAndRefusesBrokenBlocks) {
  std::string data;
  // The changing suffix keeps the text from being one plain repeat, so the compressed block mixes
  // literals with matches.
  for (int i = 0; i < 5000; ++i) data += "abcabcabd" + std::to_string(i % 17);
  const std::string block = forge::compress(forge::kLz4Raw, data);
  std::vector<std::uint8_t> out(data.size());
  auto decoded = parquet::lz4_block_decode(bytes_of(block), out);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(out.begin(), out.end()), data);
  // One literal 'a', then a match of offset 0: liblz4 accepts it, we do not.
  const std::string zero_offset(
      "\x14"
      "a"
      "\x00\x00"
      "\x00",
      5);
  // Token 14 means one literal and a match of 4 + 4 = 8 bytes. The literal is split after each hex
  // escape because a following 'a' would be read as another hex digit.
  EXPECT_EQ(lz4_code(zero_offset, 16), "data_invalid_parquet");
  // An offset of 2 with a single byte written so far points in front of the output.
  EXPECT_EQ(lz4_code(std::string("\x14"
                                 "a"
                                 "\x02\x00"
                                 "\x00",
                                 5),
                     16),
            "data_invalid_parquet");  // before the start
  EXPECT_EQ(lz4_code(std::string("\x50"
                                 "ab",
                                 3),
                     16),
            "data_invalid_parquet");  // literals past the input
  EXPECT_EQ(lz4_code(std::string("\x30"
                                 "abc",
                                 4),
                     2),
            "data_invalid_parquet");  // literals past the output
  // Low nibble 15 extends the match length: 15 + 255 + 16 + 4 = 290 bytes, far more than the 40 in
  // the buffer.
  EXPECT_EQ(lz4_code(std::string("\x1F"
                                 "a"
                                 "\x01\x00"
                                 "\xff\x10"
                                 "\x00",
                                 7),
                     40),
            "data_invalid_parquet");
  // Offset 1 repeats the byte just written, so source and target overlap and the copy has to go
  // forward byte by byte: 1 literal + 8 copied = 9.
  EXPECT_EQ(lz4_code(std::string("\x14"
                                 "a"
                                 "\x01\x00"
                                 "\x00",
                                 5),
                     9),
            "9");  // overlapping match
  EXPECT_EQ(lz4_code("", 4), "data_invalid_parquet");
}

TEST(PageDecompression, PulledInPiecesWithLivenessChecks) {
  const std::string data(300000, 'q');
  int calls = 0;
  LivenessCallback live = [&]() -> Result<Unit, Code> {
    ++calls;
    return Unit{};
  };
  for (int codec : {forge::kGzip, forge::kBrotli, forge::kZstd}) {
    calls = 0;
    const std::string packed = forge::compress(codec, data);
    auto out = parquet::decompress(codec, bytes_of(packed), data.size(), live);
    ASSERT_TRUE(out) << codec;
    EXPECT_EQ(out->size(), data.size());
    // 300000 / 65536 is about 4.6, so at least five pieces are needed, with a check for each.
    EXPECT_GE(calls, 5) << codec;  // 300000 bytes in pieces of at most 64 KiB
  }
  int pieces = 0;
  auto cancelled = parquet::decompress(forge::kZstd, bytes_of(forge::compress(forge::kZstd, data)), data.size(),
                                       [&]() -> Result<Unit, Code> {
                                         // The third check refuses while five pieces are needed,
                                         // so the stop falls in the middle of the page and the
                                         // callback's own code must come back.
                                         if (++pieces > 2) return make_err(Code("data_cancelled"));
                                         return Unit{};
                                       });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "data_cancelled");
}

// The text is the unscaled integer. Zeros are padded in after the sign when there are fewer digits
// than the scale asks for, and scale 0 still leaves the decimal point.
TEST(ParquetDecimalText, ScaleRules) {
  EXPECT_EQ(parquet::decimal_text("12345", 2), "123.45");
  EXPECT_EQ(parquet::decimal_text("5", 2), "0.05");
  EXPECT_EQ(parquet::decimal_text("-5", 3), "-0.005");
  EXPECT_EQ(parquet::decimal_text("123", 3), "0.123");
  EXPECT_EQ(parquet::decimal_text("42", 0), "42.");
  EXPECT_EQ(parquet::decimal_text("0", 0), "0.");
}

// Bounded random mutation of forged files and of SQLite databases: every
// outcome is a value or a code, never a crash (run under ASan/UBSan in the
// sanitizer build).
int budget(int full) {
#ifdef NDEBUG
  return full;
#else
  // Builds without NDEBUG run a quarter of the rounds, for example 1000 instead of 4000.
  return full / 4;
#endif
}

TEST(FormatMutation, ThriftScannerAndParquetReaderNeverCrash) {
  using namespace forge;
  std::vector<std::string> seeds;
  // Six codecs times two page types give twelve seeds, so the damage can meet each decompressor
  // and both page headers.
  for (int codec : {kUncompressed, kSnappy, kGzip, kZstd, kLz4Raw, kBrotli}) {
    for (int page_type : {0, 3}) {
      Page page;
      page.type = page_type;
      page.num_values = 40;
      std::vector<std::int64_t> values;
      for (int i = 0; i < 40; ++i) values.push_back(i * 37 - 500);
      page.body = page_type == 0 ? plain(values) : delta_binary_packed(values);
      page.encoding = page_type == 0 ? 0 : 5;
      Page strings;
      strings.type = page_type;
      strings.num_values = 3;
      strings.encoding = 7;
      strings.body = delta_byte_array({"alpha", "alphabet", "beta"});
      seeds.push_back(
          write_file({{"x", 2, 0}, {"s", 6, 0, 0}}, {RowGroup{40, {Chunk{{page}, codec}, Chunk{{strings}, codec}}}}));
    }
  }
  // A fixed seed repeats the same sequence of numbers on each run, so a failing round can be found
  // again.
  std::mt19937 random(1234);
  int refused = 0;
  for (int i = 0; i < budget(4000); ++i) {
    std::string bytes = seeds[static_cast<std::size_t>(i) % seeds.size()];
    std::uint32_t footer = 0;
    // A Parquet file ends with a 4-byte footer length and a 4-byte magic, so the length starts 8
    // bytes before the end.
    std::memcpy(&footer, bytes.data() + bytes.size() - 8, 4);
    // Half of the rounds damage only the pages, so the page walk and the decoders see the damage.
    const std::size_t span = i % 2 == 0 ? bytes.size() - 8 - footer - 4 : bytes.size();
    // Page-only rounds start after the 4-byte leading magic and stop before the footer. The other
    // rounds may hit the magics, the footer and its length too.
    const std::size_t base = i % 2 == 0 ? 4 : 0;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = base + random() % span;
      switch (random() % 3) {
        case 0:
          bytes[at] = static_cast<char>(random());
          break;
        case 1:
          bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
          break;
        default:
          bytes[at] = static_cast<char>(bytes[at] + 1);
      }
    }
    (void)scan_thrift(bytes_of(bytes), true);
    auto reader = std::make_shared<BudgetedReader>(std::make_shared<testing::MemorySource>(bytes), LivenessCallback{});
    // The offset runs from 0 to 49 over 40 rows, so some requests start past the end of the file.
    auto page = parquet::read_file(*reader, random() % 50, 1 + random() % 60, std::nullopt);
    if (!page) {
      ++refused;
      // rfind with position 0 tests for a prefix: a refusal must carry one of the data_ codes.
      EXPECT_EQ(page.error().rfind("data_", 0), 0u) << page.error();
    }
  }
  // If nothing at all were refused, the edits would not be reaching the checks.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace corvane_zozi_lib::user_data::formats
