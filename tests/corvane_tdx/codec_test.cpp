/*
 * Checks the wire codec against fixed bytes, in both directions. On the reading side a BodyReader
 * walks over a byte string, and read_price and parse_bar_datetime consume from it, so the tests
 * compare the decoded value and the position left behind. On the writing side the encode functions
 * append a body to a Bytes buffer, which encode_frame then wraps in a header. Failures are
 * compared by their whole text, so rewording an error message in the codec breaks these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_bytes.h"
#include "corvane_tdx/wire/tdx_codec.h"
#include "corvane_tdx/wire/tdx_frame.h"

namespace corvane_tdx::wire {
namespace {

using test::concat;
using test::hex;

// Uses EXPECT because ASSERT cannot leave a function that returns a value. A bad literal therefore
// records a failure and carries on with a default SecurityCode instead of dereferencing an error.
SecurityCode code(std::string_view text) {
  auto parsed = SecurityCode::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : SecurityCode{};
}

TEST(BodyReader, LittleEndianValuesAndShortReads) {
  const Bytes bytes = hex("34 12 | 78563412 | 0000C03F | AA");
  // The input is 2 + 4 + 4 + 1 = 11 bytes, so the three good reads end at offset 10 and leave a
  // single byte for the failing cases.
  BodyReader reader(bytes);
  EXPECT_EQ(*reader.read_u16(), 0x1234);
  EXPECT_EQ(*reader.read_u32(), 0x12345678u);
  EXPECT_EQ(*reader.read_f32(), 1.5);
  EXPECT_EQ(reader.position(), 10u);

  auto short_u16 = reader.read_u16();
  ASSERT_FALSE(short_u16.ok());
  EXPECT_EQ(short_u16.error().fmt(), "decode: need 2 bytes at offset 10, only 1 left");
  EXPECT_EQ(reader.position(), 10u);  // a failed read does not move

  // The last byte is still there because the refused two-byte read consumed nothing. From here the
  // reader sits at the very end, where skip fails with the same text as a read.
  EXPECT_EQ(*reader.read_u8(), 0xAA);
  auto past_end = reader.read_u8();
  ASSERT_FALSE(past_end.ok());
  EXPECT_EQ(past_end.error().fmt(), "decode: need 1 bytes at offset 11, only 0 left");
  EXPECT_EQ(reader.skip(1).error().fmt(), "decode: need 1 bytes at offset 11, only 0 left");
  EXPECT_EQ(reader.read_u32().error().fmt(), "decode: need 4 bytes at offset 11, only 0 left");
}

// A plain read keeps the rounding of the single: 0.1f widens to about 0.100000001490116. Getting
// back to the short decimal is the separate job of f32_to_f64_decimal.
TEST(BodyReader, F32IsWidenedExactly) {
  const Bytes bytes = hex("CDCCCC3D");  // the single nearest 0.1
  BodyReader reader(bytes);
  EXPECT_EQ(*reader.read_f32(), static_cast<double>(0.1f));
  EXPECT_NE(static_cast<double>(0.1f), 0.1);
}

// In the first byte bit 7 says that another byte follows, bit 6 is the sign and the low six bits
// start the magnitude. Later bytes add seven bits each, lowest first, with bit 7 again as the
// continuation flag. So 90 9C 01 is 16 + 28 * 64 + 1 * 8192 = 10000, and E4 01 is 36 + 64 = 100
// with the sign bit set, giving -100.
TEST(ReadPrice, Table) {
  struct Case {
    const char* bytes;
    std::int64_t value;
  };
  const Case cases[] = {
      {"00", 0},
      {"40", 0},  // negative zero
      {"01", 1},
      {"41", -1},
      {"3F", 63},
      {"7F", -63},
      {"8001", 64},
      {"C001", -64},
      {"BF0F", 1023},
      {"909C01", 10000},
      {"E401", -100},
      // Nine 0x80 bytes then 0x01: bit 62 alone.
      {"80808080808080808001", 4611686018427387904},
      // Tenth byte: only its two low bits fit; the rest falls off.
      {"BFFFFFFFFFFFFFFFFF7F", -1},
      // The same magnitude negated wraps instead of overflowing.
      {"FFFFFFFFFFFFFFFFFF7F", 1},
      // Magnitude 2^63 negated is the lowest int64.
      {"C0808080808080808002", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    const Bytes bytes = hex(c.bytes);
    BodyReader reader(bytes);
    auto value = read_price(reader);
    ASSERT_TRUE(value.ok()) << c.bytes << ": " << value.error().fmt();
    EXPECT_EQ(*value, c.value) << c.bytes;
    EXPECT_EQ(reader.position(), bytes.size()) << c.bytes;
  }
}

TEST(ReadPrice, Failures) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  // The length limit is applied before another byte is asked for: ten continuing bytes report a
  // varint that is too long, not a missing byte at offset 10. With fewer bytes the reader's own
  // short-read error comes through, with the offset where the input ran out.
  const Case cases[] = {
      {"", "decode: need 1 bytes at offset 0, only 0 left"},
      {"80", "decode: need 1 bytes at offset 1, only 0 left"},
      {"FF8080", "decode: need 1 bytes at offset 3, only 0 left"},
      // Ten bytes, continuation bit still set on the last.
      {"80808080808080808080", "decode: varint is too long"},
      {"FFFFFFFFFFFFFFFFFFFF01", "decode: varint is too long"},
  };
  for (const Case& c : cases) {
    const Bytes bytes = hex(c.bytes);
    BodyReader reader(bytes);
    auto value = read_price(reader);
    ASSERT_FALSE(value.ok()) << c.bytes;
    EXPECT_EQ(value.error().kind(), TdxError::Kind::Decode);
    EXPECT_EQ(value.error().fmt(), c.text) << c.bytes;
  }
}

// Intraday periods carry two 16-bit values: the date as (year - 2004) * 2048 + month * 100 + day,
// then minutes since midnight. For 41065 the year part is 20, leaving 105, so 2024-01-05, and 571
// minutes is 09:31. Day, week and month bars carry one 32-bit yyyymmdd number and get the fixed
// time 15:00. Neither form is checked against the calendar, so 30 February passes through.
TEST(BarDateTime, PackedAndDailyEncodings) {
  struct Case {
    TdxPeriod period;
    const char* bytes;
    TdxDateTime expected;
  };
  const Case cases[] = {
      // d = 41065 (0xA069), m = 571: 2024-01-05 09:31.
      {TdxPeriod::Minute1, "69A0 3B02", {{2024, 1, 5}, 9, 31}},
      {TdxPeriod::Minute60, "69A0 3B02", {{2024, 1, 5}, 9, 31}},
      // Low eleven bits 1766: month 17, day 66, accepted unchecked.
      {TdxPeriod::Minute5, "E606 0000", {{2004, 17, 66}, 0, 0}},
      // Highest packed year and minute 1439.
      {TdxPeriod::Minute30, "00F8 9F05", {{2035, 0, 0}, 23, 59}},
      // yyyymmdd 20240105: 15:00.
      {TdxPeriod::Day, "E9D63401", {{2024, 1, 5}, 15, 0}},
      {TdxPeriod::Week, "56B03401", {{2023, 2, 30}, 15, 0}},
      {TdxPeriod::Month, "00000000", {{0, 0, 0}, 15, 0}},
      // An hour past 255 is held at 255 so it can never pass for a real one
      // (65535 minutes would otherwise wrap to hour 68, 266 hours to 10).
      {TdxPeriod::Minute15, "69A0 FFFF", {{2024, 1, 5}, 255, 15}},
      {TdxPeriod::Minute15, "69A0 583E", {{2024, 1, 5}, 255, 0}},
      // A year past 65535 is held at 65535 instead of wrapping to 2024.
      {TdxPeriod::Day, "E9D64428", {{65535, 1, 5}, 15, 0}},
  };
  for (const Case& c : cases) {
    const Bytes bytes = hex(c.bytes);
    BodyReader reader(bytes);
    auto datetime = parse_bar_datetime(reader, c.period);
    ASSERT_TRUE(datetime.ok()) << c.bytes;
    EXPECT_EQ(*datetime, c.expected) << c.bytes << " gave " << datetime->debug_fmt();
    EXPECT_EQ(reader.position(), 4u);
  }
}

TEST(BarDateTime, DebugTexts) {
  const TdxDateTime value{{2024, 1, 5}, 15, 0};
  EXPECT_EQ(value.date.debug_fmt(), "TdxDate { year: 2024, month: 1, day: 5 }");
  EXPECT_EQ(value.debug_fmt(), "TdxDateTime { date: TdxDate { year: 2024, month: 1, day: 5 }, hour: 15, minute: 0 }");
}

// The result is the double nearest to the shortest decimal that reads back as the same float. That
// is why the largest float gives 3.4028235e38, slightly more than its exact value, and the
// smallest gives 1e-45 although it is about 1.4e-45. The sign of zero needs signbit, since -0.0 ==
// 0.0, and NaN needs isnan, since it equals nothing.
TEST(F32ToF64Decimal, ShortestDecimalOrExactForNonFinite) {
  EXPECT_EQ(f32_to_f64_decimal(0.1f), 0.1);
  EXPECT_EQ(f32_to_f64_decimal(1.1f), 1.1);
  EXPECT_EQ(f32_to_f64_decimal(3.0f), 3.0);
  EXPECT_EQ(f32_to_f64_decimal(-2.675f), -2.675);
  EXPECT_EQ(f32_to_f64_decimal(16777216.0f), 16777216.0);
  EXPECT_EQ(f32_to_f64_decimal(std::numeric_limits<float>::max()), 3.4028235e38);
  EXPECT_EQ(f32_to_f64_decimal(std::numeric_limits<float>::denorm_min()), 1e-45);
  EXPECT_TRUE(std::signbit(f32_to_f64_decimal(-0.0f)));
  EXPECT_TRUE(std::isnan(f32_to_f64_decimal(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(f32_to_f64_decimal(-std::numeric_limits<float>::infinity()), -std::numeric_limits<double>::infinity());
}

// Length is counted in bytes, and a text of the right length must consist of ASCII letters and
// digits. Case is kept and blanks are not trimmed, so "60000 " has the right length and fails on
// its space.
TEST(SecurityCode, ParseTable) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted unchanged
  };
  const Case cases[] = {
      {"600000", nullptr},
      {"aB12cD", nullptr},
      {"ZZZZZZ", nullptr},
      {"60000", "invalid argument: security code must be 6 bytes: 60000"},
      {"6000000", "invalid argument: security code must be 6 bytes: 6000000"},
      {"", "invalid argument: security code must be 6 bytes: "},
      {"600-00", "invalid argument: security code must be ASCII alphanumeric: 600-00"},
      {"60000 ", "invalid argument: security code must be ASCII alphanumeric: 60000 "},
      // Two UTF-8 characters of three bytes each are six bytes, not letters.
      {"\xe4\xb8\xad\xe5\x9b\xbd",
       "invalid argument: security code must be ASCII alphanumeric: \xe4\xb8\xad\xe5\x9b\xbd"},
  };
  for (const Case& c : cases) {
    auto parsed = SecurityCode::parse(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed->text(), c.text);
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error().kind(), TdxError::Kind::InvalidArgument);
      EXPECT_EQ(parsed.error().fmt(), c.error);
    }
  }
}

TEST(Periods, CategoriesAndDateEncodings) {
  // Indexed by the period byte. The category sent on the wire is a different numbering: byte 0
  // (one minute) is category 7 and byte 5 (daily) is category 9.
  const std::uint16_t categories[8] = {7, 0, 1, 2, 3, 9, 5, 6};
  for (std::uint8_t byte = 0; byte < 8; ++byte) {
    auto period = period_from_byte(byte);
    ASSERT_TRUE(period.has_value());
    EXPECT_EQ(period_category(*period), categories[byte]);
    EXPECT_EQ(period_is_intraday(*period), byte <= 4);
  }
  EXPECT_FALSE(period_from_byte(8).has_value());
  EXPECT_FALSE(period_from_byte(255).has_value());
}

TEST(RequestBodies, GoldenBodies) {
  Bytes setup;
  push_byte(setup, 0x02);
  EXPECT_EQ(setup, hex("02"));

  Bytes ex_rights;
  encode_ex_rights_request(ex_rights, 1, code("600000"));
  EXPECT_EQ(ex_rights, hex("0100 | 01 | 363030303030"));

  // Daily bars, skip the newest 800, want 300.
  Bytes bars;
  // The body does not follow the order in the braces: it holds market, code, category, a fixed 1,
  // start, count and ten zero bytes, 26 in all. Numbers are little-endian, so 800 is 20 03 and 300
  // is 2C 01.
  ASSERT_TRUE(encode_bars_request(bars, {code("600000"), 800, 300, TdxPeriod::Day, 1}).ok());
  EXPECT_EQ(bars, hex("0100 | 363030303030 | 0900 | 0100 | 2003 | 2C01 | 00000000 | 00000000 | 0000"));

  // One-minute bars of a Beijing code through the member form.
  Bytes minute;
  const BarsRequest minute_request{code("830799"), 0, 800, TdxPeriod::Minute1, 2};
  ASSERT_TRUE(minute_request.encode(minute).ok());
  EXPECT_EQ(minute, hex("0200 | 383330373939 | 0700 | 0100 | 0000 | 2003 | 00000000 | 00000000 | 0000"));

  Bytes quotes;
  // A ten-byte head ends in the number of securities, then each one takes seven bytes: one of
  // market and six of code. Market is a single byte here but two bytes in the bars body.
  const std::vector<QuoteTarget> targets = {{1, code("600000")}, {0, code("000001")}};
  ASSERT_TRUE(encode_quotes_request(quotes, targets).ok());
  EXPECT_EQ(quotes, hex("0500 | 00000000 | 0000 | 0200 | 01 363030303030 | 00 303030303031"));

  Bytes transactions;
  ASSERT_TRUE(encode_transactions_request(transactions, {code("000001"), 0, 800, 0}).ok());
  EXPECT_EQ(transactions, hex("0000 | 303030303031 | 0000 | 2003"));

  Bytes count;
  encode_security_count_request(count, 1);
  EXPECT_EQ(count, hex("0100 | 75C73301"));

  Bytes list;
  encode_security_list_request(list, 2, 1000);
  EXPECT_EQ(list, hex("0200 | E803"));

  // The six code bytes go out in the case given.
  Bytes mixed;
  encode_ex_rights_request(mixed, 0, code("aB12cD"));
  EXPECT_EQ(mixed, hex("0100 00 614231326344"));
}

TEST(RequestBodies, EveryPeriodSendsItsCategory) {
  const std::uint16_t categories[8] = {7, 0, 1, 2, 3, 9, 5, 6};
  for (std::uint8_t byte = 0; byte < 8; ++byte) {
    Bytes body;
    ASSERT_TRUE(encode_bars_request(body, {code("600000"), 0, 1, *period_from_byte(byte), 1}).ok());
    ASSERT_EQ(body.size(), 26u);
    // Two bytes of market and six of code put the category at offset 8, low byte first.
    EXPECT_EQ(body[8], categories[byte]);
    EXPECT_EQ(body[9], 0);
  }
}

TEST(RequestBodies, ArgumentErrorsWriteNothing) {
  // One byte already in the buffer exposes both ways a refusal could go wrong: appending part of a
  // body and clearing what the caller had.
  const Bytes before = hex("AA");
  struct Case {
    const char* name;
    std::function<TdxResult<Unit>(Bytes&)> encode;
    const char* text;
  };
  const std::vector<QuoteTarget> none;
  const std::vector<QuoteTarget> too_many(65536, QuoteTarget{1, code("600000")});
  const Case cases[] = {
      {"bars 0",
       [](Bytes& b) {
         return encode_bars_request(b, {code("600000"), 0, 0, TdxPeriod::Day, 1});
       },
       "invalid argument: bar count must be 1..=800, got 0"},
      {"bars 801",
       [](Bytes& b) {
         return encode_bars_request(b, {code("600000"), 0, 801, TdxPeriod::Day, 1});
       },
       "invalid argument: bar count must be 1..=800, got 801"},
      {"bars 65535",
       [](Bytes& b) {
         return BarsRequest{code("600000"), 0, 65535, TdxPeriod::Minute1, 1}.encode(b);
       },
       "invalid argument: bar count must be 1..=800, got 65535"},
      {"no quotes", [&](Bytes& b) { return encode_quotes_request(b, none); },
       "invalid argument: quote request needs 1..=65535 securities, got 0"},
      {"65536 quotes", [&](Bytes& b) { return encode_quotes_request(b, too_many); },
       "invalid argument: quote request needs 1..=65535 securities, got 65536"},
      {"no transactions",
       [](Bytes& b) {
         return encode_transactions_request(b, {code("600000"), 0, 0, 1});
       },
       "invalid argument: transaction request count must be positive"},
  };
  for (const Case& c : cases) {
    Bytes body = before;
    auto result = c.encode(body);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind(), TdxError::Kind::InvalidArgument) << c.name;
    EXPECT_EQ(result.error().fmt(), c.text) << c.name;
    EXPECT_EQ(body, before) << c.name;
  }
}

TEST(RequestBodies, QuoteListsPastTheFrameLimitFailInFraming) {
  // The body is 10 + 7 * n bytes, so 9360 securities make 65530 and 9361 make 65537. The frame's
  // 16-bit length also counts the two command bytes, which leaves at most 65533 for the body. The
  // quote encoder looks only at the number of securities, so the second list passes it and is
  // refused by encode_frame.
  const std::vector<QuoteTarget> largest(9360, QuoteTarget{1, code("600000")});
  Bytes fits;
  ASSERT_TRUE(encode_quotes_request(fits, largest).ok());
  EXPECT_EQ(fits.size(), 65530u);
  EXPECT_TRUE(encode_frame(kFrameMarker, 3, kCmdQuotes, fits).ok());

  const std::vector<QuoteTarget> one_more(9361, QuoteTarget{1, code("600000")});
  Bytes body;
  ASSERT_TRUE(encode_quotes_request(body, one_more).ok());
  auto frame = encode_frame(kFrameMarker, 3, kCmdQuotes, body);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().fmt(), "invalid argument: request body is too large: 65537 bytes");
}

TEST(RequestFrames, WholeBarsFrameAsSent) {
  Bytes body;
  ASSERT_TRUE(encode_bars_request(body, {code("600000"), 0, 300, TdxPeriod::Day, 1}).ok());
  auto frame = encode_frame(kFrameMarker, 3, kCmdBars, body);
  ASSERT_TRUE(frame.ok());
  // The twelve header bytes are the marker 0C, the sequence in 32 bits, a fixed 01, the length
  // twice and the command 052D. The length is 1C = 28: the 26-byte body plus the command's two
  // bytes.
  EXPECT_EQ(*frame, concat({hex("0C 03000000 01 1C00 1C00 2D05"),
                            hex("0100 363030303030 0900 0100 0000 2C01 00000000 00000000 0000")}));
}

}  // namespace
}  // namespace corvane_tdx::wire
