// corvane_tdx::wire: request bodies of the seven commands and the parsers of
// their replies, with the value readers they share (little-endian integers,
// IEEE singles, the signed price varint, both date encodings). Pure
// functions over bytes; safe from any thread. Arithmetic on wire values
// wraps in unsigned 64-bit, so no input can make it undefined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "corvane_tdx/wire/tdx_error.h"
#include "corvane_tdx/wire/tdx_frame.h"
#include "corvane_tdx/wire/tdx_records.h"

namespace corvane_tdx::wire {

inline constexpr std::uint16_t kMaxBarCount = 800;
inline constexpr std::size_t kMaxQuoteSecurities = 65535;
inline constexpr std::size_t kExRightsRecordSize = 29;
// Security list replies: at most this many records per page (a host answers
// a market's list in pages of 1000 from `start`), each of 29 bytes with an
// 8-byte name field.
inline constexpr std::size_t kSecurityListPage = 1000;
inline constexpr std::size_t kSecurityRecordSize = 29;
inline constexpr std::size_t kSecurityNameBytes = 8;
// The u32 that every security count request carries after the market; hosts
// expect it as it is (it reads as the date 2017-06-13).
inline constexpr std::uint32_t kSecurityCountTail = 0x0133C775;

// A reply body and a read position from 0. Every read that runs short
// fails with Decode "need N bytes at offset P, only R left" and does not
// move the position.
class BodyReader {
 public:
  explicit BodyReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  TdxResult<std::uint8_t> read_u8();
  TdxResult<std::uint16_t> read_u16();
  TdxResult<std::uint32_t> read_u32();
  // The raw single; read_f32 widens it exactly.
  TdxResult<float> read_f32_raw();
  TdxResult<double> read_f32();
  // The next n bytes, in place (valid while the body lives).
  TdxResult<const std::uint8_t*> read_bytes(std::size_t n);
  TdxResult<Unit> skip(std::size_t n);

 private:
  TdxResult<Unit> need(std::size_t n) const;

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The signed price varint: at most ten bytes; "varint is too long" when the
// tenth byte still has its continuation bit set.
TdxResult<std::int64_t> read_price(BodyReader& reader);

// A bar's date and time in the encoding of its period: the packed minute
// date for periods 0..4, yyyymmdd (at 15:00) for 5..7. Unchecked ranges.
TdxResult<TdxDateTime> parse_bar_datetime(BodyReader& reader, TdxPeriod period);

// A single through its shortest decimal text, so the single nearest 0.1
// becomes the double 0.1; non-finite values are widened exactly.
double f32_to_f64_decimal(float value);

// ---- request bodies: each appends to `body` only when it succeeds ----

void push_byte(Bytes& body, std::uint8_t value);

// 0x000F: u16 1, market, code (9 bytes).
void encode_ex_rights_request(Bytes& body, std::uint8_t market, const SecurityCode& code);

struct BarsRequest {
  SecurityCode code;
  std::uint16_t start = 0;  // how many of the newest bars to skip
  std::uint16_t count = 0;  // 1..=800
  TdxPeriod period = TdxPeriod::Day;
  std::uint8_t market = 0;

  // InvalidArgument "bar count must be 1..=800, got N".
  TdxResult<Unit> encode(Bytes& body) const;
};

// 0x052D: the 26-byte bars body.
TdxResult<Unit> encode_bars_request(Bytes& body, const BarsRequest& request);

using QuoteTarget = std::pair<std::uint8_t, SecurityCode>;  // (market, code)

// 0x053E: 10 + 7 per security. InvalidArgument
// "quote request needs 1..=65535 securities, got N".
TdxResult<Unit> encode_quotes_request(Bytes& body, std::span<const QuoteTarget> securities);

struct TransactionsRequest {
  SecurityCode code;
  std::uint16_t start = 0;  // counted back from the newest transaction
  std::uint16_t count = 0;  // must be positive
  std::uint8_t market = 0;
};

// 0x0FC5: the 12-byte body. InvalidArgument
// "transaction request count must be positive".
TdxResult<Unit> encode_transactions_request(Bytes& body, const TransactionsRequest& request);

// 0x044E: u16 market, u32 kSecurityCountTail (6 bytes).
void encode_security_count_request(Bytes& body, std::uint8_t market);

// 0x0450: u16 market, u16 start (4 bytes); start is the position in the
// market's list of the first entry wanted.
void encode_security_list_request(Bytes& body, std::uint8_t market, std::uint16_t start);

// ---- reply parsers: a list, or the first record's Decode error ----

// Bodies of 10 bytes or fewer mean no records.
TdxResult<std::vector<ExRightsRecord>> parse_ex_rights(std::span<const std::uint8_t> body);
TdxResult<ExRightsRecord> parse_ex_rights_record(BodyReader& reader);

// `base` is the running price of the reply (0 before the first bar).
TdxResult<TdxBar> parse_bar(BodyReader& reader, TdxPeriod period, std::int64_t& base);
TdxResult<TdxBarWide> parse_bar_wide(BodyReader& reader, TdxPeriod period, std::int64_t& base);
TdxResult<std::vector<TdxBar>> parse_bars(std::span<const std::uint8_t> body, TdxPeriod period);
TdxResult<std::vector<TdxBarWide>> parse_bars_wide(std::span<const std::uint8_t> body, TdxPeriod period);

TdxResult<TdxQuote> parse_quote(BodyReader& reader);
TdxResult<std::vector<TdxQuote>> parse_quotes(std::span<const std::uint8_t> body);

// The u16 number of entries in the market's security list.
TdxResult<std::uint16_t> parse_security_count(std::span<const std::uint8_t> body);

// A u16 record count, then the 29-byte records: code (6 bytes), u16 volume
// unit, name (8 bytes), 4 bytes unused, decimal point (1 byte), the previous
// close in the host's packed form and 4 more bytes (both unused). A count
// above kSecurityListPage fails with "security list page declares N
// records, at most 1000" before any record is read.
TdxResult<TdxSecurity> parse_security(BodyReader& reader);
TdxResult<std::vector<TdxSecurity>> parse_security_list(std::span<const std::uint8_t> body);

// Rows outside minute <= 1439, price > 0, volume >= 0, count >= 0 end the
// parse with "invalid transaction row minute=… price=… volume=… count=…".
TdxResult<std::vector<TdxTrade>> parse_transactions(std::span<const std::uint8_t> body);

}  // namespace corvane_tdx::wire
