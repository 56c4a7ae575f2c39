/*
 * Builds request bodies as little-endian bytes and turns reply bodies back into records; nothing
 * is kept between calls. Encoders that have limits check them before they append the first byte.
 * Parsers put a BodyReader over the body, and its position only moves forward, so a record parser
 * must consume exactly its own bytes for the next record to line up. Bars and transactions also
 * carry a running price from record to record, so they can only be decoded in order from the
 * first. The first failure ends a list parse and drops the records already decoded.
 */
#include "corvane_tdx/wire/tdx_codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

namespace corvane_tdx::wire {

namespace {

// Smallest encoded size of one record, used to size the result list from
// what the body can really hold rather than from the declared count.
constexpr std::size_t kMinBarBytes = 4 + 4 * 1 + 4 + 4;
// The terms follow the read order in parse_quote, with one byte for each varint: 9 varints before
// the amount and 4 after it make the 13, and 5 levels of 4 make the 20. The sum is 56 and must
// change together with parse_quote.
constexpr std::size_t kMinQuoteBytes = 1 + 6 + 2 + 13 * 1 + 4 + 20 * 1 + 2 + 4 * 1 + 2 + 2;
// Minute, three varints, then the side and flag bytes: 7 in all.
constexpr std::size_t kMinTradeBytes = 2 + 3 * 1 + 2;

// Caps the allocation a reply can cause: a declared count of 65535 with 160 bytes left and 16-byte
// records reserves only 10 slots. It is only a hint, since the loops still run to the declared
// count and fail on the first short read. min_bytes must not be zero.
std::size_t reserve_for(std::size_t declared, std::size_t remaining, std::size_t min_bytes) {
  return std::min(declared, remaining / min_bytes);
}

// Low byte first whatever the host's byte order: 0x0102 is written as 02 01. The cast drops the
// high bits, so the shift alone picks the second byte.
void put_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Writes the code's characters as they are, with no length or terminator, so the fixed body sizes
// reserved below count on it being six bytes.
void put_code(Bytes& out, const SecurityCode& code) {
  for (char c : code.bytes()) out.push_back(static_cast<std::uint8_t>(c));
}

// Wire values are added in unsigned 64-bit so that any input wraps instead
// of overflowing; later validation refuses what makes no sense.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  // Signed overflow would be undefined, while the unsigned sum is taken modulo 2^64: the largest
  // int64 plus 1 becomes the smallest int64.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Clamps before narrowing: 265 becomes 255, where a plain cast would give 9.
std::uint8_t saturate_u8(unsigned value) { return static_cast<std::uint8_t>(std::min(value, 255u)); }

}  // namespace

// ---- BodyReader ----

TdxResult<Unit> BodyReader::need(std::size_t n) const {
  // Comparing with what is left, rather than testing pos_ + n, cannot overflow for a huge n. Each
  // advance of pos_ comes after this check, so pos_ never passes the end and remaining() never
  // wraps below zero.
  if (remaining() >= n) return Unit{};
  return tdx_err(TdxError::decode("need " + std::to_string(n) + " bytes at offset " + std::to_string(pos_) + ", only " +
                                  std::to_string(remaining()) + " left"));
}

TdxResult<std::uint8_t> BodyReader::read_u8() {
  if (auto ok = need(1); !ok) return tdx_err(std::move(ok).error());
  return bytes_[pos_++];
}

TdxResult<std::uint16_t> BodyReader::read_u16() {
  if (auto ok = need(2); !ok) return tdx_err(std::move(ok).error());
  // The first byte is the low one: 39 05 reads as 0x0539, which is 1337.
  const auto value = static_cast<std::uint16_t>(bytes_[pos_] | (static_cast<unsigned>(bytes_[pos_ + 1]) << 8));
  pos_ += 2;
  return value;
}

TdxResult<std::uint32_t> BodyReader::read_u32() {
  if (auto ok = need(4); !ok) return tdx_err(std::move(ok).error());
  std::uint32_t value = 0;
  // Each byte is widened to 32 bits before the shift, because a byte promoted to int could be
  // shifted into the sign bit by 24.
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes_[pos_ + i]) << (8 * i);
  pos_ += 4;
  return value;
}

TdxResult<float> BodyReader::read_f32_raw() {
  auto bits = read_u32();
  if (!bits) return tdx_err(std::move(bits).error());
  float value;
  const std::uint32_t raw = *bits;
  // Copies the bit pattern into the float; a numeric cast would convert the integer's value
  // instead, and reading through a cast pointer would break the aliasing rules.
  std::memcpy(&value, &raw, sizeof value);
  return value;
}

TdxResult<double> BodyReader::read_f32() {
  auto value = read_f32_raw();
  if (!value) return tdx_err(std::move(value).error());
  return static_cast<double>(*value);
}

TdxResult<const std::uint8_t*> BodyReader::read_bytes(std::size_t n) {
  if (auto ok = need(n); !ok) return tdx_err(std::move(ok).error());
  // The pointer is taken before the position moves, and it points into the body itself, so callers
  // copy out what they want to keep.
  const std::uint8_t* start = bytes_.data() + pos_;
  pos_ += n;
  return start;
}

TdxResult<Unit> BodyReader::skip(std::size_t n) {
  if (auto ok = need(n); !ok) return tdx_err(std::move(ok).error());
  pos_ += n;
  return Unit{};
}

// ---- values ----

TdxResult<std::int64_t> read_price(BodyReader& reader) {
  // The first byte holds a continuation bit (0x80), a sign bit (0x40) and the six lowest value
  // bits; each later byte adds seven higher bits under its own continuation bit. So 41 is -1, 80
  // 01 is 0 + (1 << 6) = 64, and C1 01 is -65. A varint that is cut short has already consumed its
  // earlier bytes, so the reader can't be used to retry it.
  auto first = reader.read_u8();
  if (!first) return tdx_err(std::move(first).error());
  const std::uint8_t b0 = *first;
  std::uint64_t magnitude = b0 & 0x3F;
  const bool negative = (b0 & 0x40) != 0;
  bool more = (b0 & 0x80) != 0;
  unsigned shift = 6;
  int used = 1;
  while (more) {
    auto next = reader.read_u8();
    if (!next) return tdx_err(std::move(next).error());
    ++used;
    // Shifts run 6, 13, …, 62: the tenth byte keeps only its two low bits.
    magnitude |= static_cast<std::uint64_t>(*next & 0x7F) << shift;
    shift += 7;
    more = (*next & 0x80) != 0;
    // Without this stop an eleventh byte would be shifted by 69, which is undefined for a 64-bit
    // value.
    if (more && used == 10) return tdx_err(TdxError::decode("varint is too long"));
  }
  // Negating by unsigned subtraction stays defined even for a magnitude of 2^63 or more, which has
  // no positive int64 counterpart.
  const std::uint64_t value = negative ? std::uint64_t{0} - magnitude : magnitude;
  return static_cast<std::int64_t>(value);
}

// Both encodings take four bytes, which is why kMinBarBytes and the fixed record sizes hold for
// every period. Nothing is rejected here: a month of 0 or 20 comes back as it was read, so callers
// that need a real date must check it.
TdxResult<TdxDateTime> parse_bar_datetime(BodyReader& reader, TdxPeriod period) {
  TdxDateTime out;
  if (period_is_intraday(period)) {
    auto date = reader.read_u16();
    if (!date) return tdx_err(std::move(date).error());
    auto minutes = reader.read_u16();
    if (!minutes) return tdx_err(std::move(minutes).error());
    const unsigned d = *date;
    const unsigned m = *minutes;
    // The top five bits count years from 2004 and the low eleven hold month * 100 + day. For 41573
    // the parts are 20 and 613, giving 2024-06-13; the second u16 holds minutes since midnight, so
    // 570 is 09:30.
    out.date.year = static_cast<std::uint16_t>(2004 + (d >> 11));
    out.date.month = static_cast<std::uint8_t>((d & 0x7FF) / 100);
    out.date.day = static_cast<std::uint8_t>((d & 0x7FF) % 100);
    // An hour past 255 stays out of range instead of wrapping into a
    // plausible one.
    out.hour = saturate_u8(m / 60);
    out.minute = static_cast<std::uint8_t>(m % 60);
    return out;
  }
  auto packed = reader.read_u32();
  if (!packed) return tdx_err(std::move(packed).error());
  const std::uint32_t n = *packed;
  // Likewise a year past 65535 is held at 65535, never wrapped.
  out.date.year = static_cast<std::uint16_t>(std::min<std::uint32_t>(n / 10000, 0xFFFF));
  // For 20240613 the division gives 202406, whose last two digits are the month 6.
  out.date.month = static_cast<std::uint8_t>((n / 100) % 100);
  out.date.day = static_cast<std::uint8_t>(n % 100);
  out.hour = 15;
  out.minute = 0;
  return out;
}

double f32_to_f64_decimal(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, value);
  if (written.ec != std::errc{}) return static_cast<double>(value);
  double parsed = 0.0;
  const auto read = std::from_chars(text, written.ptr, parsed);
  if (read.ec != std::errc{} || read.ptr != written.ptr) return static_cast<double>(value);
  return parsed;
}

// ---- request bodies ----

void push_byte(Bytes& body, std::uint8_t value) { body.push_back(value); }

// The market takes one byte here and in the quotes request, but two in the bars, transactions and
// security requests, so the layouts can't share a common prefix.
void encode_ex_rights_request(Bytes& body, std::uint8_t market, const SecurityCode& code) {
  body.reserve(body.size() + 9);
  put_u16(body, 1);
  body.push_back(market);
  put_code(body, code);
}

TdxResult<Unit> BarsRequest::encode(Bytes& body) const { return encode_bars_request(body, *this); }

TdxResult<Unit> encode_bars_request(Bytes& body, const BarsRequest& request) {
  // Checked before anything is appended, so a refused request leaves the body as it was.
  if (request.count < 1 || request.count > kMaxBarCount) {
    return tdx_err(TdxError::invalid_argument("bar count must be 1..=" + std::to_string(kMaxBarCount) + ", got " +
                                              std::to_string(request.count)));
  }
  // The fixed fields add up to 2 + 6 + 5 * 2 + 4 + 4 = 26, counting the u16 fields after the code
  // together; a field added or dropped below must change this number too.
  body.reserve(body.size() + 26);
  put_u16(body, request.market);
  put_code(body, request.code);
  put_u16(body, period_category(request.period));
  put_u16(body, 1);
  put_u16(body, request.start);
  put_u16(body, request.count);
  put_u32(body, 0);
  put_u32(body, 0);
  put_u16(body, 0);
  return Unit{};
}

TdxResult<Unit> encode_quotes_request(Bytes& body, std::span<const QuoteTarget> securities) {
  // The upper bound also keeps the u16 cast of the size below from losing bits; 65536 targets
  // would otherwise be announced as 0.
  if (securities.empty() || securities.size() > kMaxQuoteSecurities) {
    return tdx_err(TdxError::invalid_argument("quote request needs 1..=65535 securities, got " +
                                              std::to_string(securities.size())));
  }
  body.reserve(body.size() + 10 + 7 * securities.size());
  put_u16(body, 5);
  put_u32(body, 0);
  put_u16(body, 0);
  put_u16(body, static_cast<std::uint16_t>(securities.size()));
  for (const auto& [market, code] : securities) {
    body.push_back(market);
    put_code(body, code);
  }
  return Unit{};
}

TdxResult<Unit> encode_transactions_request(Bytes& body, const TransactionsRequest& request) {
  // Only zero is refused. Unlike the bars request there is no upper limit beyond what a u16 can
  // hold.
  if (request.count == 0) {
    return tdx_err(TdxError::invalid_argument("transaction request count must be positive"));
  }
  body.reserve(body.size() + 12);
  put_u16(body, request.market);
  put_code(body, request.code);
  put_u16(body, request.start);
  put_u16(body, request.count);
  return Unit{};
}

void encode_security_count_request(Bytes& body, std::uint8_t market) {
  body.reserve(body.size() + 6);
  put_u16(body, market);
  put_u32(body, kSecurityCountTail);
}

void encode_security_list_request(Bytes& body, std::uint8_t market, std::uint16_t start) {
  body.reserve(body.size() + 4);
  put_u16(body, market);
  put_u16(body, start);
}

// ---- reply parsers ----

TdxResult<ExRightsRecord> parse_ex_rights_record(BodyReader& reader) {
  // The 8 skipped bytes, the 4-byte date, the category and four singles make up
  // kExRightsRecordSize. Borrowing the Day period selects the yyyymmdd form; the 15:00 that comes
  // with it is dropped, as only the date is kept.
  if (auto ok = reader.skip(8); !ok) return tdx_err(std::move(ok).error());
  auto date = parse_bar_datetime(reader, TdxPeriod::Day);
  if (!date) return tdx_err(std::move(date).error());
  auto category = reader.read_u8();
  if (!category) return tdx_err(std::move(category).error());
  float singles[4];
  for (float& single : singles) {
    auto value = reader.read_f32_raw();
    if (!value) return tdx_err(std::move(value).error());
    single = *value;
  }
  ExRightsRecord record;
  record.date = date->date;
  record.category = *category;
  // All four singles are read before the category is looked at, so every record uses the same
  // number of bytes whichever values it keeps. Categories 1, 11 and 12 go through the decimal text
  // step, while the others are stored straight from the single.
  switch (record.category) {
    case 1:
      record.tag = ExRightsTag::Dividend;
      record.value1 = f32_to_f64_decimal(singles[0]);
      record.value2 = f32_to_f64_decimal(singles[1]);
      record.value3 = f32_to_f64_decimal(singles[2]);
      record.value4 = f32_to_f64_decimal(singles[3]);
      break;
    case 11:
    case 12:
      record.tag = ExRightsTag::Ratio;
      // The one value kept for these categories is the third single; the other three are read and
      // ignored.
      record.value1 = f32_to_f64_decimal(singles[2]);
      break;
    case 13:
    case 14:
      record.tag = ExRightsTag::Pair;
      record.value1 = singles[0];
      record.value2 = singles[2];
      break;
    default:
      record.tag = ExRightsTag::Other;
      record.value1 = singles[0];
      record.value2 = singles[1];
      record.value3 = singles[2];
      record.value4 = singles[3];
      break;
  }
  return record;
}

TdxResult<std::vector<ExRightsRecord>> parse_ex_rights(std::span<const std::uint8_t> body) {
  std::vector<ExRightsRecord> records;
  // From 11 bytes on, the 9 skipped bytes and the u16 count are certain to fit, so a longer body
  // can fail only inside a record.
  if (body.size() <= 10) return records;
  BodyReader reader(body);
  if (auto ok = reader.skip(9); !ok) return tdx_err(std::move(ok).error());
  auto count = reader.read_u16();
  if (!count) return tdx_err(std::move(count).error());
  records.reserve(reserve_for(*count, reader.remaining(), kExRightsRecordSize));
  for (std::uint16_t i = 0; i < *count; ++i) {
    auto record = parse_ex_rights_record(reader);
    if (!record) return tdx_err(std::move(record).error());
    records.push_back(*record);
  }
  return records;
}

// The wire order is open, close, high, low, with open relative to the previous close and the other
// three relative to this open. With base 10000 and deltas 50, -20, 30, -40 the bar is open 10.05,
// close 10.03, high 10.08, low 10.01, and base becomes 10030.
TdxResult<TdxBar> parse_bar(BodyReader& reader, TdxPeriod period, std::int64_t& base) {
  auto datetime = parse_bar_datetime(reader, period);
  if (!datetime) return tdx_err(std::move(datetime).error());
  std::int64_t deltas[4];
  for (std::int64_t& delta : deltas) {
    auto value = read_price(reader);
    if (!value) return tdx_err(std::move(value).error());
    delta = *value;
  }
  auto volume = reader.read_f32();
  if (!volume) return tdx_err(std::move(volume).error());
  auto amount = reader.read_f32();
  if (!amount) return tdx_err(std::move(amount).error());
  const std::int64_t open = wrapping_add(base, deltas[0]);
  const std::int64_t close = wrapping_add(open, deltas[1]);
  const std::int64_t high = wrapping_add(open, deltas[2]);
  const std::int64_t low = wrapping_add(open, deltas[3]);
  // Set only after all reads have succeeded, so a failed bar leaves base alone. The next bar's
  // open builds on this close, so skipping a bar would shift all later prices.
  base = close;
  TdxBar bar;
  bar.open = static_cast<double>(open) / 1000.0;
  bar.high = static_cast<double>(high) / 1000.0;
  bar.low = static_cast<double>(low) / 1000.0;
  bar.close = static_cast<double>(close) / 1000.0;
  bar.volume = *volume;
  bar.amount = *amount;
  bar.datetime = *datetime;
  return bar;
}

TdxResult<TdxBarWide> parse_bar_wide(BodyReader& reader, TdxPeriod period, std::int64_t& base) {
  // The wide form is a plain bar followed by two u16 values. parse_bar has already moved base on
  // by the time these are read, so base is changed even when one of them is missing.
  auto bar = parse_bar(reader, period, base);
  if (!bar) return tdx_err(std::move(bar).error());
  auto extra1 = reader.read_u16();
  if (!extra1) return tdx_err(std::move(extra1).error());
  auto extra2 = reader.read_u16();
  if (!extra2) return tdx_err(std::move(extra2).error());
  return TdxBarWide{*bar, *extra1, *extra2};
}

namespace {

// Shared by both bar layouts; parse_one decides the record type and how many bytes it takes. base
// starts at 0, so the first bar's open delta is its full price. Bytes after the last declared
// record are ignored.
template <typename Record, typename ParseOne>
TdxResult<std::vector<Record>> parse_bar_list(std::span<const std::uint8_t> body, std::size_t min_bytes,
                                              ParseOne parse_one) {
  BodyReader reader(body);
  auto count = reader.read_u16();
  if (!count) return tdx_err(std::move(count).error());
  std::vector<Record> records;
  records.reserve(reserve_for(*count, reader.remaining(), min_bytes));
  std::int64_t base = 0;
  for (std::uint16_t i = 0; i < *count; ++i) {
    auto record = parse_one(reader, base);
    if (!record) return tdx_err(std::move(record).error());
    records.push_back(*record);
  }
  return records;
}

}  // namespace

TdxResult<std::vector<TdxBar>> parse_bars(std::span<const std::uint8_t> body, TdxPeriod period) {
  return parse_bar_list<TdxBar>(
      body, kMinBarBytes, [period](BodyReader& reader, std::int64_t& base) { return parse_bar(reader, period, base); });
}

TdxResult<std::vector<TdxBarWide>> parse_bars_wide(std::span<const std::uint8_t> body, TdxPeriod period) {
  // The 4 extra bytes are the two u16 values that end each wide bar.
  return parse_bar_list<TdxBarWide>(body, kMinBarBytes + 4, [period](BodyReader& reader, std::int64_t& base) {
    return parse_bar_wide(reader, period, base);
  });
}

TdxResult<TdxQuote> parse_quote(BodyReader& reader) {
  TdxQuote quote;
  // The first short read wins; every later read is skipped, so the record
  // is still decoded in one pass without an early return per field.
  std::optional<TdxError> failure;
  // Leaves out unchanged once something has failed. Carrying on instead would be wrong, as a
  // one-byte varint could still succeed after a four-byte read ran short, and would then be taken
  // from the wrong place.
  auto varint = [&](std::int64_t& out) {
    if (failure) return;
    auto value = read_price(reader);
    if (value) {
      out = *value;
    } else {
      failure = std::move(value).error();
    }
  };
  // Offsets count from quote.price, so that field has to be decoded before the first call. With a
  // price of 10500, a delta of -20 gives 10480. After a failure the result means nothing, but the
  // quote is then dropped.
  auto relative = [&](std::int64_t& out) {
    std::int64_t delta = 0;
    varint(delta);
    out = wrapping_add(quote.price, delta);
  };
  auto skip = [&](std::size_t n) {
    if (failure) return;
    if (auto skipped = reader.skip(n); !skipped) failure = std::move(skipped).error();
  };

  auto market = reader.read_u8();
  if (!market) return tdx_err(std::move(market).error());
  quote.market = *market;
  auto code = reader.read_bytes(6);
  if (!code) return tdx_err(std::move(code).error());
  quote.code = SecurityCode::from_wire(*code);
  skip(2);
  std::int64_t unused = 0;
  varint(quote.price);
  relative(quote.last_close);
  relative(quote.open);
  relative(quote.high);
  relative(quote.low);
  varint(unused);
  varint(unused);
  varint(quote.volume);
  varint(unused);
  // The amount is a single rather than a varint, so it needs its own guard to respect an earlier
  // failure.
  if (!failure) {
    auto amount = reader.read_f32();
    if (amount) {
      quote.amount = *amount;
    } else {
      failure = std::move(amount).error();
    }
  }
  // Unused varints still have to be decoded, since their length is known only from their
  // continuation bits.
  for (int i = 0; i < 4; ++i) varint(unused);
  for (std::size_t level = 0; level < 5; ++level) {
    // Each level interleaves the sides: bid price, ask price, bid volume, ask volume. Prices stay
    // integers here, without the division by 1000 that bars get.
    relative(quote.bids[level].price);
    relative(quote.asks[level].price);
    varint(quote.bids[level].volume);
    varint(quote.asks[level].volume);
  }
  skip(2);
  for (int i = 0; i < 4; ++i) varint(unused);
  skip(2);
  skip(2);
  if (failure) return tdx_err(std::move(*failure));
  return quote;
}

TdxResult<std::vector<TdxQuote>> parse_quotes(std::span<const std::uint8_t> body) {
  BodyReader reader(body);
  // Two bytes come before the record count in this reply, unlike the bar, transaction and security
  // list replies.
  if (auto ok = reader.skip(2); !ok) return tdx_err(std::move(ok).error());
  auto count = reader.read_u16();
  if (!count) return tdx_err(std::move(count).error());
  std::vector<TdxQuote> quotes;
  quotes.reserve(reserve_for(*count, reader.remaining(), kMinQuoteBytes));
  for (std::uint16_t i = 0; i < *count; ++i) {
    auto quote = parse_quote(reader);
    if (!quote) return tdx_err(std::move(quote).error());
    quotes.push_back(*quote);
  }
  return quotes;
}

TdxResult<std::uint16_t> parse_security_count(std::span<const std::uint8_t> body) {
  BodyReader reader(body);
  // Only the first two bytes matter; a shorter body gives the reader's own error.
  return reader.read_u16();
}

TdxResult<TdxSecurity> parse_security(BodyReader& reader) {
  TdxSecurity security;
  auto code = reader.read_bytes(6);
  if (!code) return tdx_err(std::move(code).error());
  security.code = SecurityCode::from_wire(*code);
  auto volume_unit = reader.read_u16();
  if (!volume_unit) return tdx_err(std::move(volume_unit).error());
  security.volume_unit = *volume_unit;
  auto name = reader.read_bytes(kSecurityNameBytes);
  if (!name) return tdx_err(std::move(name).error());
  const auto* text = reinterpret_cast<const char*>(*name);
  // The name ends at its first zero byte, or fills all 8 bytes when there is none, so no
  // terminator is required. The bytes are taken over without any character set conversion.
  security.name.assign(text, std::find(text, text + kSecurityNameBytes, '\0'));
  if (auto unused = reader.skip(4); !unused) return tdx_err(std::move(unused).error());
  auto decimal_point = reader.read_u8();
  if (!decimal_point) return tdx_err(std::move(decimal_point).error());
  security.decimal_point = *decimal_point;
  // The previous close (in the host's packed form) and 4 more bytes.
  if (auto unused = reader.skip(8); !unused) return tdx_err(std::move(unused).error());
  return security;
}

TdxResult<std::vector<TdxSecurity>> parse_security_list(std::span<const std::uint8_t> body) {
  BodyReader reader(body);
  auto count = reader.read_u16();
  if (!count) return tdx_err(std::move(count).error());
  if (*count > kSecurityListPage) {
    return tdx_err(TdxError::decode("security list page declares " + std::to_string(*count) + " records, at most " +
                                    std::to_string(kSecurityListPage)));
  }
  std::vector<TdxSecurity> securities;
  securities.reserve(reserve_for(*count, reader.remaining(), kSecurityRecordSize));
  for (std::uint16_t i = 0; i < *count; ++i) {
    auto security = parse_security(reader);
    if (!security) return tdx_err(std::move(security).error());
    // Moved rather than copied because each entry owns its name text.
    securities.push_back(std::move(*security));
  }
  return securities;
}

TdxResult<std::vector<TdxTrade>> parse_transactions(std::span<const std::uint8_t> body) {
  BodyReader reader(body);
  auto count = reader.read_u16();
  if (!count) return tdx_err(std::move(count).error());
  std::vector<TdxTrade> trades;
  trades.reserve(reserve_for(*count, reader.remaining(), kMinTradeBytes));
  std::int64_t price = 0;
  for (std::uint16_t i = 0; i < *count; ++i) {
    TdxTrade trade;
    auto minute = reader.read_u16();
    if (!minute) return tdx_err(std::move(minute).error());
    trade.minute = *minute;
    auto delta = read_price(reader);
    if (!delta) return tdx_err(std::move(delta).error());
    // Each price is a delta on the row before, starting from 0: deltas 10500 and -10 give 10500
    // and 10490. A row can therefore not be decoded without all those before it.
    price = wrapping_add(price, *delta);
    trade.price = price;
    auto volume = read_price(reader);
    if (!volume) return tdx_err(std::move(volume).error());
    trade.volume = *volume;
    auto rows = read_price(reader);
    if (!rows) return tdx_err(std::move(rows).error());
    trade.count = *rows;
    auto side = reader.read_u8();
    if (!side) return tdx_err(std::move(side).error());
    trade.side = *side;
    auto flag = reader.read_u8();
    if (!flag) return tdx_err(std::move(flag).error());
    trade.flag = *flag;
    // Minute 1439 is 23:59. Since the price is cumulative, a bad delta would also spoil the rows
    // after it, so one refused row fails the whole reply instead of being left out.
    if (trade.minute > 1439 || trade.price <= 0 || trade.volume < 0 || trade.count < 0) {
      return tdx_err(TdxError::decode(
          "invalid transaction row minute=" + std::to_string(trade.minute) + " price=" + std::to_string(trade.price) +
          " volume=" + std::to_string(trade.volume) + " count=" + std::to_string(trade.count)));
    }
    trades.push_back(trade);
  }
  return trades;
}

}  // namespace corvane_tdx::wire
