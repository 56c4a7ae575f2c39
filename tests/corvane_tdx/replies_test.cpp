// Reply bodies written by hand from the record layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "test_bytes.h"
#include "corvane_tdx/wire/tdx_codec.h"
#include "corvane_tdx/wire/tdx_text.h"

namespace corvane_tdx::wire {
namespace {

using test::concat;
using test::hex;

// Two daily bars: 2024-01-05 open 10.000 close 10.050 high 10.120 low 9.970,
// volume 1000, amount 1e7; 2024-01-08 open = previous close (d1 = 0),
// close 9.950, high 10.060, low 9.900, volume 2.5, amount the single 0.1.
const char* const kDailyBars =
    "0200"
    "| E9D63401 | 909C01 32 B801 5E | 00007A44 | 8096184B"
    "| ECD63401 | 00 E401 0A D602 | 00002040 | CDCCCC3D";

// The four varints of a bar are open, close, high and low. Bit 7 of a byte says another follows,
// bit 6 of the first byte is the sign and its low six bits are the lowest part: 909C01 is 16 +
// 28*64 + 1*8192 = 10000. The open is relative to the previous close, the other three to this
// bar's open, so 32, B801 and 5E (+50, +120, -30) give 10050, 10120 and 9970 before the division
// by 1000.
TEST(ParseBars, DailyGolden) {
  auto bars = parse_bars(hex(kDailyBars), TdxPeriod::Day);
  ASSERT_TRUE(bars.ok()) << bars.error().fmt();
  ASSERT_EQ(bars->size(), 2u);
  const TdxBar& first = (*bars)[0];
  // A daily record carries a date and no time, so the parser itself supplies 15:00.
  EXPECT_EQ(first.datetime, (TdxDateTime{{2024, 1, 5}, 15, 0}));
  EXPECT_EQ(first.open, 10.0);
  EXPECT_EQ(first.close, 10.05);
  EXPECT_EQ(first.high, 10.12);
  EXPECT_EQ(first.low, 9.97);
  EXPECT_EQ(first.volume, 1000.0);
  EXPECT_EQ(first.amount, 1e7);
  const TdxBar& second = (*bars)[1];
  EXPECT_EQ(second.datetime, (TdxDateTime{{2024, 1, 8}, 15, 0}));
  // A first varint of 00 adds nothing to the running base, which is 10050, the close of the bar
  // before. E401 is then -(36 + 64) = -100 and gives the close 9950, while 0A and D602 (+10, -150)
  // count from the open again and give 10060 and 9900.
  EXPECT_EQ(second.open, first.close);
  EXPECT_EQ(second.close, 9.95);
  EXPECT_EQ(second.high, 10.06);
  EXPECT_EQ(second.low, 9.9);
  EXPECT_EQ(second.volume, 2.5);
  EXPECT_EQ(second.amount, static_cast<double>(0.1f));  // widened exactly
}

// A minute record has two little-endian u16 where a daily one has yyyymmdd. 0xA069 = 41065 is
// 20*2048 + 105: 20 years after 2004, then month*100 + day. 0x023B = 571 is the minute of the day,
// 9*60 + 31.
TEST(ParseBars, MinuteGoldenUsesThePackedDate) {
  // 2024-01-05 09:31 then 09:32; the base price starts at 0 for every reply.
  const Bytes body =
      hex("0200"
          "| 69A0 3B02 | 909C01 01 02 41 | 0000C842 | 00409C46"
          "| 69A0 3C02 | 01 41 02 42 | 00004842 | 00401C46");
  auto bars = parse_bars(body, TdxPeriod::Minute1);
  ASSERT_TRUE(bars.ok()) << bars.error().fmt();
  ASSERT_EQ(bars->size(), 2u);
  EXPECT_EQ((*bars)[0].datetime, (TdxDateTime{{2024, 1, 5}, 9, 31}));
  EXPECT_EQ((*bars)[0].open, 10.0);
  EXPECT_EQ((*bars)[0].close, 10.001);
  EXPECT_EQ((*bars)[0].high, 10.002);
  EXPECT_EQ((*bars)[0].low, 9.999);
  EXPECT_EQ((*bars)[0].volume, 100.0);
  EXPECT_EQ((*bars)[0].amount, 20000.0);
  EXPECT_EQ((*bars)[1].datetime, (TdxDateTime{{2024, 1, 5}, 9, 32}));
  // The base is the first bar's close, 10001, so 01 opens at 10002. The offsets -1, +2 and -2 then
  // all count from 10002, not from one another.
  EXPECT_EQ((*bars)[1].open, 10.002);
  EXPECT_EQ((*bars)[1].close, 10.001);
  EXPECT_EQ((*bars)[1].high, 10.004);
  EXPECT_EQ((*bars)[1].low, 10.0);

  // The same bytes read as a daily reply give other dates: the period
  // chooses the encoding.
  auto daily = parse_bars(body, TdxPeriod::Day);
  // Taken as a decimal yyyymmdd, the first four bytes are 37462121, which has month 21. The reply
  // must parse all the same, so the bar parser does not refuse a date that is not in the calendar.
  ASSERT_TRUE(daily.ok());
  EXPECT_NE((*daily)[0].datetime, (*bars)[0].datetime);
}

// The wide form puts two little-endian u16 behind the amount of each bar. Everything before them
// equals kDailyBars byte for byte, so the narrow parse serves as the expected value for the bars.
TEST(ParseBars, WideFormCarriesTwoMoreValuesPerBar) {
  const Bytes body =
      hex("0200"
          "| E9D63401 | 909C01 32 B801 5E | 00007A44 | 8096184B | 0C00 3412"
          "| ECD63401 | 00 E401 0A D602 | 00002040 | CDCCCC3D | FFFF 0000");
  auto wide = parse_bars_wide(body, TdxPeriod::Day);
  ASSERT_TRUE(wide.ok()) << wide.error().fmt();
  ASSERT_EQ(wide->size(), 2u);
  auto narrow = parse_bars(hex(kDailyBars), TdxPeriod::Day);
  ASSERT_TRUE(narrow.ok());
  EXPECT_EQ((*wide)[0].bar, (*narrow)[0]);
  EXPECT_EQ((*wide)[1].bar, (*narrow)[1]);
  EXPECT_EQ((*wide)[0].extra1, 12);
  EXPECT_EQ((*wide)[0].extra2, 0x1234);
  // The extra values are unsigned: FFFF has to give 65535, where a signed 16-bit read would give
  // -1.
  EXPECT_EQ((*wide)[1].extra1, 0xFFFF);
  EXPECT_EQ((*wide)[1].extra2, 0);
  // A narrow reply read as wide runs out of bytes.
  EXPECT_FALSE(parse_bars_wide(hex(kDailyBars), TdxPeriod::Day).ok());
}

TEST(ParseBars, EmptyShortAndTrailingBytes) {
  // A count of zero is a complete reply without bars. It differs from a body too short to hold the
  // count, which is an error in the cases below.
  auto none = parse_bars(hex("0000"), TdxPeriod::Day);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Bytes after the last record are ignored.
  auto trailing = parse_bars(concat({hex(kDailyBars), hex("DEADBEEF")}), TdxPeriod::Day);
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(trailing->size(), 2u);

  // The whole message is compared, so each case fixes the offset and the number of bytes left, not
  // just the kind of error.
  struct Case {
    const char* name;
    Bytes body;
    const char* text;
  };
  // Offsets count from the start of the body, the two count bytes included. In "one record short"
  // the record takes 4 date bytes, 4 one-byte varints and 8 bytes for the two singles, so the
  // second of the three declared records would start at 2 + 16 = 18.
  const Case cases[] = {
      {"no count", hex(""), "decode: need 2 bytes at offset 0, only 0 left"},
      {"one byte", hex("01"), "decode: need 2 bytes at offset 0, only 1 left"},
      // A count of 65535 with nothing behind it fails at the first record.
      {"count 65535, 2-byte body", hex("FFFF"), "decode: need 4 bytes at offset 2, only 0 left"},
      {"one record short", hex("0300 E9D63401 00 00 00 00 00000000 00000000"),
       "decode: need 4 bytes at offset 18, only 0 left"},
      {"cut in a varint", hex("0100 E9D63401 80"), "decode: need 1 bytes at offset 7, only 0 left"},
      {"ten-byte varint", hex("0100 E9D63401 80808080808080808080"), "decode: varint is too long"},
  };
  for (const Case& c : cases) {
    auto bars = parse_bars(c.body, TdxPeriod::Day);
    // One unreadable record fails the whole reply: "one record short" holds a good first bar and
    // still returns no list.
    ASSERT_FALSE(bars.ok()) << c.name;
    EXPECT_EQ(bars.error().kind(), TdxError::Kind::Decode) << c.name;
    EXPECT_EQ(bars.error().fmt(), c.text) << c.name;
  }
}

// Ten bytes are allowed when the tenth ends the varint. The nine before it carry 6 + 8*7 = 62
// bits, so a final 02 adds 2 * 2^62 = 2^63. The ten-byte varint in the table above fails because
// its tenth byte still has bit 7 set.
TEST(ParseBars, RunningBaseWrapsInsteadOfOverflowing) {
  // First open is the lowest int64 (magnitude 2^63, negative); close = open
  // - 1 wraps to the highest; the next open adds 1 and wraps back.
  const Bytes body =
      hex("0200"
          "| E9D63401 | C0808080808080808002 41 00 00 | 00000000 | 00000000"
          "| ECD63401 | 01 00 00 00 | 00000000 | 00000000");
  auto bars = parse_bars(body, TdxPeriod::Day);
  ASSERT_TRUE(bars.ok()) << bars.error().fmt();
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ((*bars)[0].open, static_cast<double>(lowest) / 1000.0);
  // The highest int64 has no exact double and rounds up to 2^63. The expected close is therefore
  // the open with its sign turned, and it is built with the same cast and division so that the
  // exact comparison holds.
  EXPECT_EQ((*bars)[0].close, static_cast<double>(highest) / 1000.0);
  EXPECT_EQ((*bars)[1].open, static_cast<double>(lowest) / 1000.0);
}

// One quote record, field by field:
//   market 01, code "600000", u16 unused,
//   price 1023, last_close -13 (1010), open -3 (1020), high +7 (1030),
//   low -15 (1008), two unused varints, volume 123456, one unused varint,
//   amount 1.5e6 (single), four unused varints,
//   five levels (bid price -i, ask price +i, bid volume 100*i, ask volume 200*i),
//   u16, four varints, u16, u16 unused.
const char* const kQuoteRecord =
    "01 363030303030 0000"
    "| BF0F 4D 43 07 4F | 05 06 | 80890F | 00 | 001BB749 | 01 02 03 04"
    "| 41 01 A401 8803"
    "| 42 02 8803 9006"
    "| 43 03 AC04 9809"
    "| 44 04 9006 A00C"
    "| 45 05 B407 A80F"
    "| 0000 | 00 00 00 00 | 0000 | 0000";

// Here the other prices are offsets from the current price, not from the open, and they stay
// integers without the division by 1000. BF0F is 63 + 15*64 = 1023, and 4D is -13, which makes the
// previous close 1010.
TEST(ParseQuotes, GoldenRecord) {
  // The reply starts with a u16 that is skipped, and the count comes second. B100 here and 0000 in
  // the next test are both accepted.
  const Bytes body = concat({hex("B100 0100"), hex(kQuoteRecord)});
  auto quotes = parse_quotes(body);
  ASSERT_TRUE(quotes.ok()) << quotes.error().fmt();
  ASSERT_EQ(quotes->size(), 1u);
  const TdxQuote& q = (*quotes)[0];
  EXPECT_EQ(q.market, 1);
  EXPECT_EQ(q.code.text(), "600000");
  EXPECT_EQ(q.price, 1023);
  EXPECT_EQ(q.last_close, 1010);
  EXPECT_EQ(q.open, 1020);
  EXPECT_EQ(q.high, 1030);
  EXPECT_EQ(q.low, 1008);
  // 80890F is 0 + 9*64 + 15*8192 = 123456.
  EXPECT_EQ(q.volume, 123456);
  EXPECT_EQ(q.amount, 1.5e6);
  // A level is bid price, ask price, bid volume, ask volume. The prices are offsets from 1023, not
  // from the level before: level 5 has 45 and 05, so 1018 and 1028, with volumes B407 = 52 + 7*64
  // = 500 and A80F = 40 + 15*64 = 1000.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(q.bids[i].price, 1023 - (i + 1)) << i;
    EXPECT_EQ(q.asks[i].price, 1023 + (i + 1)) << i;
    EXPECT_EQ(q.bids[i].volume, 100 * (i + 1)) << i;
    EXPECT_EQ(q.asks[i].volume, 200 * (i + 1)) << i;
  }
}

TEST(ParseQuotes, TwoRecordsAndShortRecords) {
  const Bytes record = hex(kQuoteRecord);
  // Market and code fill the first seven bytes at fixed places, so overwriting them in a copy
  // leaves a valid record of the same length.
  Bytes second = record;
  second[0] = 0x00;  // market 0, code "000001"
  const Bytes code_000001 = hex("303030303031");
  std::copy(code_000001.begin(), code_000001.end(), second.begin() + 1);
  auto two = parse_quotes(concat({hex("0000 0200"), record, second}));
  ASSERT_TRUE(two.ok()) << two.error().fmt();
  ASSERT_EQ(two->size(), 2u);
  // Records carry no length of their own. The second one is found only when the first was consumed
  // to its exact end, including the fields that are read and dropped.
  EXPECT_EQ((*two)[1].market, 0);
  EXPECT_EQ((*two)[1].code.text(), "000001");

  auto none = parse_quotes(hex("0000 0000"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Every field is consumed: a record missing its last u16 fails.
  const Bytes cut(record.begin(), record.end() - 1);
  // The last u16 starts two bytes before the end of a full record, behind the 4 header bytes, and
  // one byte of it is left. Deriving the offset from the record size keeps the expected text right
  // when kQuoteRecord is edited.
  auto short_record = parse_quotes(concat({hex("0000 0100"), cut}));
  ASSERT_FALSE(short_record.ok());
  EXPECT_EQ(short_record.error().fmt(),
            "decode: need 2 bytes at offset " + std::to_string(4 + record.size() - 2) + ", only 1 left");

  // With two bytes the skipped u16 is read and the count is missing at offset 2. With one byte the
  // skipped u16 already fails at offset 0.
  EXPECT_EQ(parse_quotes(hex("0000")).error().fmt(), "decode: need 2 bytes at offset 2, only 0 left");
  EXPECT_EQ(parse_quotes(hex("00")).error().fmt(), "decode: need 2 bytes at offset 0, only 1 left");
  // A second record declared but absent drops the first too.
  EXPECT_FALSE(parse_quotes(concat({hex("0000 0200"), record})).ok());
}

// Ex-rights: 9 skipped bytes, count, then 29-byte records (8 skipped bytes,
// yyyymmdd, category, four singles).
const char* const kExRights =
    "000102030405060708 | 0500"
    // category 1 on 2023-06-15: cash 3 per 10, price 0, bonus 0.1, rights 0
    "| 0000000000000000 | D7B13401 | 01 | 00004040 00000000 CDCCCC3D 00000000"
    // category 11: ratio in the third single (1.1)
    "| 1111111111111111 | D7B13401 | 0B | 0000803F 00000040 CDCC8C3F 00004040"
    // category 13: first and third single, exactly widened
    "| 2222222222222222 | D7B13401 | 0D | CDCCCC3D 0000803F 00002040 00000040"
    // category 5: all four exactly widened
    "| 3333333333333333 | 56B03401 | 05 | 0000803F 00000040 00004040 CDCCCC3D"
    // category 12 with a NaN ratio, dated 2099-12-31
    "| 4444444444444444 | FF4C4001 | 0C | 00000000 00000000 0000C07F 00000000";

// The category decides which of the four singles reach value1 to value4 and how they are widened
// to double. Values a category does not use are zero.
TEST(ParseExRights, GoldenRecordsPerCategory) {
  auto records = parse_ex_rights(hex(kExRights));
  ASSERT_TRUE(records.ok()) << records.error().fmt();
  ASSERT_EQ(records->size(), 5u);

  const ExRightsRecord& dividend = (*records)[0];
  EXPECT_EQ(dividend.tag, ExRightsTag::Dividend);
  EXPECT_EQ(dividend.category, 1);
  // D7B13401 is 0x0134B1D7 = 20230615, split by decimal digits into year, month and day.
  EXPECT_EQ(dividend.date, (TdxDate{2023, 6, 15}));
  EXPECT_EQ(dividend.value1, 3.0);
  EXPECT_EQ(dividend.value2, 0.0);
  EXPECT_EQ(dividend.value3, 0.1);  // shortest decimal
  EXPECT_EQ(dividend.value4, 0.0);

  const ExRightsRecord& ratio = (*records)[1];
  EXPECT_EQ(ratio.tag, ExRightsTag::Ratio);
  EXPECT_EQ(ratio.category, 11);
  // The third single moves into value1, and the others (1, 2 and 3 in the body) are dropped. The
  // single 1.1 widened exactly is about 1.10000002384, so equality with 1.1 holds only with the
  // shortest decimal.
  EXPECT_EQ(ratio.value1, 1.1);
  EXPECT_EQ(ratio.value2, 0.0);
  EXPECT_EQ(ratio.value3, 0.0);
  EXPECT_EQ(ratio.value4, 0.0);

  const ExRightsRecord& pair = (*records)[2];
  EXPECT_EQ(pair.tag, ExRightsTag::Pair);
  EXPECT_EQ(pair.value1, static_cast<double>(0.1f));  // 0.100000001490116
  // This is the third single. The second and fourth, 1 and 2 in the body, are dropped, which
  // leaves value3 and value4 at zero.
  EXPECT_EQ(pair.value2, 2.5);
  EXPECT_EQ(pair.value3, 0.0);
  EXPECT_EQ(pair.value4, 0.0);

  const ExRightsRecord& other = (*records)[3];
  // Category 5 keeps all four singles in their order, with no selection and no rounding to a short
  // decimal.
  EXPECT_EQ(other.tag, ExRightsTag::Other);
  EXPECT_EQ(other.category, 5);
  EXPECT_EQ(other.date, (TdxDate{2023, 2, 30}));  // unchecked here
  EXPECT_EQ(other.value1, 1.0);
  EXPECT_EQ(other.value2, 2.0);
  EXPECT_EQ(other.value3, 3.0);
  EXPECT_EQ(other.value4, static_cast<double>(0.1f));

  // A NaN factor decodes as NaN; refusing it is the adjustment's business.
  const ExRightsRecord& nan_ratio = (*records)[4];
  // Category 12 shares the tag and the layout of category 11, so value1 again comes from the third
  // single.
  EXPECT_EQ(nan_ratio.tag, ExRightsTag::Ratio);
  EXPECT_TRUE(std::isnan(nan_ratio.value1));
  EXPECT_EQ(nan_ratio.date, (TdxDate{2099, 12, 31}));
}

TEST(ParseExRights, NaNSinglesInEveryCategoryDecodeWithoutFailing) {
  // All four singles are NaN, so value1 is NaN whichever of them the category takes it from.
  // Category 1 and the ratio categories also check that the shortest-decimal conversion lets a NaN
  // through.
  for (std::uint8_t category : {1, 11, 12, 13, 14, 2}) {
    Bytes body = hex("000000000000000000 0100 0000000000000000 D7B13401");
    // The category byte stands right behind the date. Adding it and four singles completes the
    // record: 8 + 4 + 1 + 16 = 29 bytes.
    body.push_back(category);
    for (int i = 0; i < 4; ++i) {
      // This is 0x7FC00000, a quiet NaN, in little-endian order.
      const Bytes nan = hex("0000C07F");
      body.insert(body.end(), nan.begin(), nan.end());
    }
    auto records = parse_ex_rights(body);
    ASSERT_TRUE(records.ok()) << int(category);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_TRUE(std::isnan((*records)[0].value1)) << int(category);
  }
}

TEST(ParseExRights, ShortBodies) {
  // The count lies behind 9 skipped bytes and ends at byte 11. A shorter body means no records
  // here, while the other parsers in these tests report a missing count as an error. The 0xFF
  // filling would turn a count read from a partial body into a large number.
  for (std::size_t size = 0; size <= 10; ++size) {
    auto records = parse_ex_rights(Bytes(size, 0xFF));
    ASSERT_TRUE(records.ok()) << size;
    EXPECT_TRUE(records->empty()) << size;
  }
  struct Case {
    const char* name;
    Bytes body;
    const char* text;
  };
  // Once the count is there, a missing or cut record is an error. The last single of the first
  // record starts at 11 + 8 + 4 + 1 + 3*4 = 36, and a second record at 11 + 29 = 40.
  const Case cases[] = {
      {"11 bytes, count 1", hex("000000000000000000 0100"), "decode: need 8 bytes at offset 11, only 0 left"},
      {"count 1, five record bytes", hex("000000000000000000 0100 0000000000"),
       "decode: need 8 bytes at offset 11, only 5 left"},
      {"record cut in its last single",
       hex("000000000000000000 0100 0000000000000000 D7B13401 01 00000000 00000000 00000000 000000"),
       "decode: need 4 bytes at offset 36, only 3 left"},
      {"second record absent",
       concat(
           {hex("000000000000000000 0200"), hex("0000000000000000 D7B13401 01 00000000 00000000 00000000 00000000")}),
       "decode: need 8 bytes at offset 40, only 0 left"},
  };
  for (const Case& c : cases) {
    auto records = parse_ex_rights(c.body);
    ASSERT_FALSE(records.ok()) << c.name;
    EXPECT_EQ(records.error().fmt(), c.text) << c.name;
  }
}

// Transactions: count, then rows of minute, price (first absolute, then
// relative), volume, count, side, one more byte.
TEST(ParseTransactions, GoldenRows) {
  // 3A02 is 0x023A = 570, the minute of the day for 9*60 + 30. Each price adds to the row before:
  // 1023, then +2 is 1025, then 45 (-5) is 1020, so dropping a row would shift every price behind
  // it.
  const Bytes body =
      hex("0300"
          "| 3A02 | BF0F | A401 | 05 | 00 | 00"    // 09:30, 1023, 100, 5, buy
          "| 3A02 | 02   | 07   | 01 | 01 | 00"    // 09:30, 1025, 7, 1, sell
          "| 3B02 | 45   | 00   | 00 | 02 | 09");  // 09:31, 1020, 0, 0, side 2
  auto trades = parse_transactions(body);
  ASSERT_TRUE(trades.ok()) << trades.error().fmt();
  ASSERT_EQ(trades->size(), 3u);
  EXPECT_EQ((*trades)[0], (TdxTrade{570, 1023, 100, 5, 0, 0}));
  EXPECT_EQ((*trades)[1], (TdxTrade{570, 1025, 7, 1, 1, 0}));
  // Side 2 and the last byte 9 come through unchanged. Zero is accepted for volume and count; the
  // next test shows negative ones refused.
  EXPECT_EQ((*trades)[2], (TdxTrade{571, 1020, 0, 0, 2, 9}));

  auto none = parse_transactions(hex("0000"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(ParseTransactions, RowsOutOfRange) {
  struct Case {
    const char* name;
    const char* body;
    const char* text;
  };
  // Minute 1440 is 24*60, one past the last minute of a day. The price checked and printed is the
  // running sum, not the offset in the row: 0A then 4A is 10 - 10 = 0. That case also shows a bad
  // second row failing the reply although the first row is good.
  const Case cases[] = {
      {"minute 1440", "0100 A005 BF0F A401 05 00 00",
       "decode: invalid transaction row minute=1440 price=1023 volume=100 count=5"},
      {"minute 65535", "0100 FFFF 01 00 00 00 00",
       "decode: invalid transaction row minute=65535 price=1 volume=0 count=0"},
      {"price accumulates to 0", "0200 3A02 0A 01 01 00 00 | 3A02 4A 01 01 00 00",
       "decode: invalid transaction row minute=570 price=0 volume=1 count=1"},
      {"first price negative", "0100 3A02 41 01 01 00 00",
       "decode: invalid transaction row minute=570 price=-1 volume=1 count=1"},
      {"negative volume", "0100 3A02 01 41 01 00 00",
       "decode: invalid transaction row minute=570 price=1 volume=-1 count=1"},
      {"negative count", "0100 3A02 01 01 42 00 00",
       "decode: invalid transaction row minute=570 price=1 volume=1 count=-2"},
      {"row cut before its last byte", "0100 3A02 01 01 01 00", "decode: need 1 bytes at offset 8, only 0 left"},
      {"too-long varint", "0100 3A02 FFFFFFFFFFFFFFFFFFFF", "decode: varint is too long"},
      {"no count", "", "decode: need 2 bytes at offset 0, only 0 left"},
  };
  for (const Case& c : cases) {
    auto trades = parse_transactions(hex(c.body));
    ASSERT_FALSE(trades.ok()) << c.name;
    EXPECT_EQ(trades.error().kind(), TdxError::Kind::Decode) << c.name;
    EXPECT_EQ(trades.error().fmt(), c.text) << c.name;
  }
}

TEST(ParseTransactions, PriceSumWrapsInsteadOfOverflowing) {
  // The first row's price is the highest int64; adding 1 wraps in 64 bits
  // and the row is refused as non-positive instead of overflowing.
  const Bytes body =
      hex("0200 | 3A02 | BFFFFFFFFFFFFFFFFF01 | 00 | 00 | 00 | 00"
          "| 3A02 | 01 | 00 | 00 | 00 | 00");
  // BF gives the low six bits, eight FF bytes fill bits 6 to 61, and the final 01 sets bit 62,
  // which makes 2^63 - 1. The first row passes with that price, so the error can only name the
  // second row.
  auto trades = parse_transactions(body);
  ASSERT_FALSE(trades.ok());
  EXPECT_EQ(trades.error().fmt(),
            "decode: invalid transaction row minute=570 price=-9223372036854775808 volume=0 count=0");
}

// One security list record: code, u16 volume unit, 8 name bytes, 4 unused,
// decimal point, the packed previous close and 4 more unused bytes.
Bytes security_record(std::string_view code, std::string_view name_hex,
                      std::string_view unit_and_decimals = "6400|02") {
  // Three bytes in one parameter: the unit, low byte first, and then the decimal point, which the
  // record places on either side of the name. The default 6400|02 is unit 100 with 2 decimals.
  const Bytes unit_decimals = hex(unit_and_decimals);
  Bytes name = hex(name_hex);
  // Padding with NUL keeps each record at 6 + 2 + 8 + 4 + 1 + 8 = 29 bytes. A name that is too
  // long would be cut here and not push the later fields out of place.
  name.resize(kSecurityNameBytes, 0);
  return concat({Bytes(code.begin(), code.end()),
                 {unit_decimals[0], unit_decimals[1]},
                 name,
                 hex("DEADBEEF"),
                 {unit_decimals[2]},
                 hex("00002041 | CAFEF00D")});
}

TEST(ParseSecurityList, GoldenRecordsWithGbkNames) {
  const Bytes body = concat({hex("0300"), security_record("600000", "C6B9CAB464D8C873"),  // 浦发银行, 8 bytes
                             security_record("510300", "333030455446", "6400|03"),        // 300ETF, NUL padded
                             security_record("000004", "2A5354B9FABBAA", "0A00|02"),      // *ST国华
                             hex("FFFF")});                                               // trailing bytes
  auto list = parse_security_list(body);
  ASSERT_TRUE(list.ok()) << list.error().fmt();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].code.text(), "600000");
  EXPECT_EQ((*list)[0].volume_unit, 100);
  EXPECT_EQ((*list)[0].decimal_point, 2);
  // The list parser hands the name on as raw GBK bytes. Turning it into UTF-8 is a separate step,
  // which the loop below runs on the same strings.
  EXPECT_EQ((*list)[0].name, "\xC6\xD6\xB7\xA2\xD2\xF8\xD0\xD0");
  // The two NUL bytes of padding are not part of the name.
  EXPECT_EQ((*list)[1].name, "300ETF");
  EXPECT_EQ((*list)[1].decimal_point, 3);
  EXPECT_EQ((*list)[2].volume_unit, 10);
  const std::pair<std::size_t, std::string_view> names[] = {{0, "浦发银行"}, {1, "300ETF"}, {2, "*ST国华"}};
  for (const auto& [index, text] : names) {
    auto name = decode_security_name((*list)[index].name);
    ASSERT_TRUE(name.ok()) << name.error().fmt();
    EXPECT_EQ(*name, text);
  }

  auto empty = parse_security_list(hex("0000"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(ParseSecurityList, ShortAndOversizedReplies) {
  const Bytes one = security_record("600000", "C6B9CAB464D8C873");
  struct Case {
    const char* what;
    Bytes body;
    const char* error;
  };
  // The page limit is checked before any record is read: 1001 with a single record behind it
  // reports the limit, not missing bytes. The last 8 bytes of a record are taken in one read, so a
  // record lacking its final byte fails at 2 + 21 = 23 with 7 left.
  const Case cases[] = {
      {"no count", hex("03"), "decode: need 2 bytes at offset 0, only 1 left"},
      {"record cut short", concat({hex("0100"), Bytes(one.begin(), one.end() - 1)}),
       "decode: need 8 bytes at offset 23, only 7 left"},
      {"count above what came", concat({hex("0200"), one}), "decode: need 6 bytes at offset 31, only 0 left"},
      {"count above a page", concat({hex("E903"), one}),
       "decode: security list page declares 1001 records, at most 1000"},
      {"count of 65535", hex("FFFF"), "decode: security list page declares 65535 records, at most 1000"},
  };
  for (const Case& c : cases) {
    auto list = parse_security_list(c.body);
    ASSERT_FALSE(list.ok()) << c.what;
    EXPECT_EQ(list.error().fmt(), c.error) << c.what;
  }

  // A full page of 1000 records is accepted.
  Bytes page = hex("E803");
  for (int i = 0; i < 1000; ++i) page.insert(page.end(), one.begin(), one.end());
  auto full = parse_security_list(page);
  ASSERT_TRUE(full.ok()) << full.error().fmt();
  EXPECT_EQ(full->size(), 1000u);
}

TEST(ParseSecurityCount, CountOrShortReply) {
  // 5A37 is 0x375A = 14170, and the byte behind the count is ignored.
  auto count = parse_security_count(hex("5A37 | 00"));
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 14170);
  EXPECT_EQ(parse_security_count(hex("5A")).error().fmt(), "decode: need 2 bytes at offset 0, only 1 left");
}

TEST(SecurityNames, GbkToUtf8) {
  struct Case {
    const char* gbk_hex;
    const char* utf8;
  };
  const Case cases[] = {
      {"C9CFD6A4D6B8CAFD", "上证指数"},
      {"BBA6C9EE333030", "沪深300"},
      {"", ""},
      {"5220 2D 303031 2020", "R -001"},  // trailing spaces dropped, inner ones kept
      // The 8-byte field cut the last character in half: the half is dropped.
      {"2A5354B9FABBAAD6", "*ST国华"},
      // GB18030 four-byte form (U+3400) beyond GBK.
      {"8139EE39", "\xE3\x90\x80"},
  };
  for (const Case& c : cases) {
    const Bytes bytes = hex(c.gbk_hex);
    auto name = decode_security_name(std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(name.ok()) << c.gbk_hex << ": " << name.error().fmt();
    EXPECT_EQ(*name, c.utf8) << c.gbk_hex;
  }
  // 0x80 is no GBK byte; 0xFF cannot start a character.
  auto bad = decode_security_name("\xC9\xCF\x80\xA4");
  // C9 CF is a whole character, so the error points at byte 2, counted from zero, and prints the
  // entire name in hex.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().fmt(), "decode: security name is not GBK text at byte 2: C9 CF 80 A4");
  EXPECT_EQ(decode_security_name("\xFF\xFF").error().kind(), TdxError::Kind::Decode);
}

}  // namespace
}  // namespace corvane_tdx::wire
