// Bounded random mutation over every reply parser and the body decoder:
// hand-made replies are damaged at random and fed to each of them. Nothing
// may crash or trip the sanitizers, and every outcome must be one the
// layouts allow.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "test_bytes.h"
#include "corvane_tdx/wire/tdx_codec.h"
#include "corvane_tdx/wire/tdx_frame.h"
#include "corvane_tdx/wire/tdx_text.h"

namespace corvane_tdx::wire {
namespace {

using test::concat;
using test::hex;

// The environment variable overrides both defaults. strtoull turns text that is not a number into
// 0, and the body test runs a tenth of the count, so a useful value is at least 10: with fewer
// rounds its closing check cannot pass.
std::size_t iterations() {
  if (const char* text = std::getenv("CORVANE_TDX_MUTATIONS")) return std::strtoull(text, nullptr, 10);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer builds run each round much more slowly, hence the smaller count.
  return 5000;
#else
  return 200000;
#endif
}

Bytes zlib_compress(const Bytes& plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

std::vector<Bytes> seeds() {
  const Bytes quote =
      hex("01 363030303030 0000 BF0F 4D 43 07 4F 05 06 80890F 00 001BB749 01 02 03 04"
          "41 01 A401 8803 42 02 8803 9006 43 03 AC04 9809 44 04 9006 A00C 45 05 B407 A80F"
          "0000 00 00 00 00 0000 0000");
  // Every seed is fed to every parser, not just to the one whose layout it follows. The record
  // count sits at a different offset per layout: at 0 in most, at 2 in the quotes reply and at 9
  // in the one that opens with nine counting bytes. The last seed declares 65535 records and
  // carries none.
  return {
      hex("0200 E9D63401 909C01 32 B801 5E 00007A44 8096184B ECD63401 00 E401 0A D602 00002040 CDCCCC3D"),
      hex("0200 69A0 3B02 909C01 01 02 41 0000C842 00409C46 69A0 3C02 01 41 02 42 00004842 00401C46"),
      hex("0100 E9D63401 909C01 32 B801 5E 00007A44 8096184B 0C00 3412"),
      concat({hex("0000 0200"), quote, quote}),
      hex("000102030405060708 0300"
          "0000000000000000 D7B13401 01 00004040 00000000 CDCCCC3D 00000000"
          "1111111111111111 D7B13401 0B 0000803F 00000040 CDCC8C3F 00004040"
          "2222222222222222 D7B13401 0D CDCCCC3D 0000803F 00002040 0000C07F"),
      hex("0300 3A02 BF0F A401 05 00 00 3A02 02 07 01 01 00 3B02 45 00 00 02 09"),
      hex("0100 80808080808080808001 00 00"),
      hex("0200 363030303030 6400 C6D6B7A2D2F8D0D0 00000000 02 00002041 00000000"
          "    333030544546 6400 3330304554460000 00000000 03 00002041 00000000"),
      hex("FFFF"),
  };
}

class Mutator {
 public:
  // A fixed seed repeats the same damage on each run with the same standard library. Another
  // library may draw different values, because the algorithm of uniform_int_distribution is left
  // to the implementation.
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Draws from 0 to n - 1. Zero is handled apart because n - 1 would wrap to the largest size_t.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::uint8_t byte() {
    static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x3F, 0x40, 0x7F, 0x80, 0xBF, 0xC0, 0xFF};
    // One draw in three picks an edge value, mostly pairs on either side of a change in the top
    // two bits, such as 3F and 40 or 7F and 80. Uniform bytes would hit these far less often.
    return below(3) == 0 ? kInteresting[below(sizeof kInteresting)] : static_cast<std::uint8_t>(below(256));
  }

  // Applies one to six kinds of damage on top of each other. An earlier round may empty the
  // buffer, so the cases that need a byte to work on check for that first. The result can also
  // equal the input, for example when the same bit is flipped twice.
  void mutate(Bytes& data) {
    const std::size_t rounds = 1 + below(6);
    for (std::size_t round = 0; round < rounds; ++round) {
      switch (below(6)) {
        case 0:  // flip a bit
          if (!data.empty()) data[below(data.size())] ^= static_cast<std::uint8_t>(1u << below(8));
          break;
        case 1:  // overwrite a byte
          if (!data.empty()) data[below(data.size())] = byte();
          break;
        case 2: {  // insert a few bytes
          // The + 1 allows a position at the very end, so bytes can also be appended.
          const std::size_t at = below(data.size() + 1);
          const std::size_t n = 1 + below(12);
          for (std::size_t i = 0; i < n; ++i) data.insert(data.begin() + static_cast<long>(at), byte());
          break;
        }
        case 3: {  // erase a range
          if (data.empty()) break;
          const std::size_t at = below(data.size());
          // Capping by the bytes left keeps the range inside the buffer: at the last byte the cap
          // is 1, so n is 1.
          const std::size_t n = 1 + below(std::min<std::size_t>(16, data.size() - at));
          data.erase(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
          break;
        }
        case 4:  // truncate
          data.resize(below(data.size() + 1));
          break;
        case 5: {  // repeat a chunk
          if (data.empty()) break;
          const std::size_t at = below(data.size());
          const std::size_t n = 1 + below(std::min<std::size_t>(32, data.size() - at));
          // The chunk has to be a copy, since inserting a vector's own range into itself is
          // undefined behaviour.
          Bytes chunk(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
          data.insert(data.begin() + static_cast<long>(below(data.size() + 1)), chunk.begin(), chunk.end());
          break;
        }
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

// Reads a little-endian 16-bit count, so 02 00 gives 2. There is no bounds check: call it only
// once the two bytes are known to exist, as after a parser has accepted the data.
std::size_t declared(const Bytes& data, std::size_t offset) {
  return data[offset] | (static_cast<std::size_t>(data[offset + 1]) << 8);
}

// Each parser either fails with Decode or returns exactly the declared
// number of records, and the transactions it returns are in range.
std::size_t check_parsers(const Bytes& data) {
  std::size_t accepted = 0;
  for (std::uint8_t p = 0; p < 8; ++p) {
    // The dereference relies on period_from_byte giving a value for each byte from 0 to 7.
    const TdxPeriod period = *period_from_byte(p);
    auto bars = parse_bars(data, period);
    accepted += bars.ok() ? 1 : 0;
    if (bars.ok()) {
      EXPECT_GE(data.size(), 2u);
      EXPECT_EQ(bars->size(), declared(data, 0));
    } else {
      EXPECT_EQ(bars.error().kind(), TdxError::Kind::Decode);
    }
    // Success here is checked but adds nothing to the accepted count.
    auto wide = parse_bars_wide(data, period);
    if (wide.ok()) {
      EXPECT_EQ(wide->size(), declared(data, 0));
      if (bars.ok()) {
        EXPECT_GE(bars->size(), wide->size());
      }
    } else {
      EXPECT_EQ(wide.error().kind(), TdxError::Kind::Decode);
    }
  }
  auto quotes = parse_quotes(data);
  accepted += quotes.ok() ? 1 : 0;
  if (quotes.ok()) {
    EXPECT_EQ(quotes->size(), declared(data, 2));
  } else {
    EXPECT_EQ(quotes.error().kind(), TdxError::Kind::Decode);
  }
  auto ex_rights = parse_ex_rights(data);
  // An empty list does not count as accepted, because a very short input can yield one without any
  // record being parsed.
  accepted += ex_rights.ok() && !ex_rights->empty() ? 1 : 0;
  if (ex_rights.ok()) {
    // The count occupies bytes 9 and 10, so it needs at least 11 bytes. An accepted reply shorter
    // than that must be empty, and the size test also keeps declared() within the buffer.
    EXPECT_EQ(ex_rights->size(), data.size() <= 10 ? 0 : declared(data, 9));
    for (const ExRightsRecord& record : *ex_rights) EXPECT_LE(static_cast<int>(record.tag), 3);
  } else {
    EXPECT_EQ(ex_rights.error().kind(), TdxError::Kind::Decode);
  }
  auto securities = parse_security_list(data);
  accepted += securities.ok() && !securities->empty() ? 1 : 0;
  if (securities.ok()) {
    EXPECT_EQ(securities->size(), declared(data, 0));
    EXPECT_LE(securities->size(), kSecurityListPage);
    for (const TdxSecurity& security : *securities) {
      EXPECT_LE(security.name.size(), kSecurityNameBytes);
      // The names come from damaged bytes, so a failed conversion is allowed, provided it is a
      // Decode error.
      auto name = decode_security_name(security.name);
      if (!name.ok()) {
        EXPECT_EQ(name.error().kind(), TdxError::Kind::Decode);
      }
    }
  } else {
    EXPECT_EQ(securities.error().kind(), TdxError::Kind::Decode);
  }
  auto trades = parse_transactions(data);
  accepted += trades.ok() ? 1 : 0;
  if (trades.ok()) {
    EXPECT_EQ(trades->size(), declared(data, 0));
    for (const TdxTrade& trade : *trades) {
      // 1439 is 23:59 counted in minutes from midnight.
      EXPECT_LE(trade.minute, 1439);
      EXPECT_GT(trade.price, 0);
      EXPECT_GE(trade.volume, 0);
      EXPECT_GE(trade.count, 0);
    }
  } else {
    EXPECT_EQ(trades.error().kind(), TdxError::Kind::Decode);
  }
  return accepted;
}

// The decoder either fails with Frame or returns exactly plain_size bytes.
bool check_body(const Bytes& data, std::size_t wire, std::size_t plain) {
  ResponseHeader header;
  header.wire_size = wire;
  header.plain_size = plain;
  auto body = decode_body(header, Bytes(data));
  if (body.ok()) {
    EXPECT_EQ(body->size(), plain);
    EXPECT_EQ(data.size(), wire);
  } else {
    EXPECT_EQ(body.error().kind(), TdxError::Kind::Frame);
  }
  // Only a real inflation counts: with equal sizes the body is passed through and zlib is not
  // exercised.
  return body.ok() && wire != plain;
}

TEST(Mutation, ParsersSurviveDamagedReplies) {
  const std::vector<Bytes> corpus = seeds();
  Mutator mutator(0x7D1C0DEC);
  const std::size_t n = iterations();
  std::size_t accepting = 0;  // inputs that some parser accepted
  for (std::size_t i = 0; i < n; ++i) {
    Bytes data = corpus[mutator.below(corpus.size())];
    mutator.mutate(data);
    if (check_parsers(data) > 0) ++accepting;
    // The checks use EXPECT, which records a failure and carries on. Stopping here reports the
    // input that caused the first one instead of flooding the log.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "iteration " << i << " input " << ::testing::PrintToString(data);
      return;
    }
  }
  // The damage must leave enough inputs whole for the success paths to run.
  EXPECT_GT(accepting, n / 10);
}

TEST(Mutation, BodyDecoderSurvivesDamagedStreams) {
  std::vector<Bytes> plains;
  for (const Bytes& seed : seeds()) plains.push_back(seed);
  Bytes repetitive(4000);
  for (std::size_t i = 0; i < repetitive.size(); ++i) repetitive[i] = static_cast<std::uint8_t>(i % 13);
  plains.push_back(repetitive);
  // Inflates to many times its compressed length, while 60000 still fits a 16-bit size.
  plains.push_back(Bytes(60000, 0));
  std::vector<std::pair<Bytes, std::size_t>> corpus;  // (stream, plain size)
  for (const Bytes& plain : plains) corpus.emplace_back(zlib_compress(plain), plain.size());

  Mutator mutator(0x21B0D1E5);
  const std::size_t n = iterations() / 10;
  std::size_t inflated = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [stream, plain_size] = corpus[mutator.below(corpus.size())];
    Bytes data = stream;
    // A damaged stream almost never passes its checksum: keep a share whole
    // so that the paths after inflation run too.
    if (mutator.below(4) != 0) mutator.mutate(data);
    // Mostly the true sizes, sometimes sizes that lie.
    std::size_t wire = data.size();
    std::size_t plain = plain_size;
    // Draws 3 and 4 reach the default, so two rounds in five keep both sizes as they are. Case 2
    // makes the sizes equal, which leads to the pass-through path as long as wire is still the
    // real length.
    switch (mutator.below(5)) {
      case 0:
        plain = mutator.below(65536);
        break;
      case 1:
        wire = mutator.below(65536);
        break;
      case 2:
        plain = wire;
        break;
      default:
        break;
    }
    inflated += check_body(data, wire, plain) ? 1 : 0;
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "iteration " << i << " wire " << wire << " plain " << plain;
      return;
    }
    // Whatever the decoder lets through must not upset the parsers either.
    ResponseHeader header;
    header.wire_size = wire;
    header.plain_size = plain;
    if (wire == data.size()) {
      // The limit of 512 keeps the two large plain bodies, 4000 and 60000 bytes, away from the
      // parsers.
      if (auto body = decode_body(header, Bytes(data)); body.ok() && body->size() < 512) check_parsers(*body);
    }
  }
  // About a quarter of the streams stay whole and two fifths of the rounds keep the true sizes, so
  // roughly one round in ten should inflate, well above this limit of one in fifty.
  EXPECT_GT(inflated, n / 50);  // some damaged streams still inflate
}

TEST(Mutation, ResponseHeadersOnlyAcceptTheMagic) {
  Mutator mutator(0x4EAD);
  for (int i = 0; i < 20000; ++i) {
    Bytes bytes = hex("B1CB7400 00 03000000 00 2D05 1000 2000");
    mutator.mutate(bytes);
    // The span needs exactly 16 bytes, so a longer buffer is cut and a shorter one is filled with
    // zeros. A buffer cut to B1 CB 74 thus regains its fourth magic byte and must be accepted.
    bytes.resize(16, 0);
    auto header = parse_response_header(std::span<const std::uint8_t, 16>(bytes.data(), 16));
    const bool magic = bytes[0] == 0xB1 && bytes[1] == 0xCB && bytes[2] == 0x74 && bytes[3] == 0x00;
    // Holds both ways: the right magic must be accepted whatever the other twelve bytes are, and
    // any other must be refused.
    ASSERT_EQ(header.ok(), magic);
    if (header.ok()) {
      ASSERT_LE(header->wire_size, 65535u);
      ASSERT_LE(header->plain_size, 65535u);
    }
  }
}

}  // namespace
}  // namespace corvane_tdx::wire
