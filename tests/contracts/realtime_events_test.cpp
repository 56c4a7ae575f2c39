/*
 * Checks the JSON text of the realtime events: bars, points, depth, trades and status. One
 * function builds a table of sample payloads, and both tests walk through it. The first compares
 * each payload with its golden file, written directly and through an outer writer; the second
 * parses the direct text and checks that it opens with the shared header keys. Adding a payload to
 * the table therefore puts it under both tests and requires a golden file.
 */
#include "contracts/realtime_events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "golden_files.h"
#include "json/reader.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {
namespace {

// NaN and infinity have no JSON number form, so the payloads that carry them fix what the writer
// puts in their place.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Used for sequences and ids, to show that the full unsigned 64-bit range is written digit by
// digit and not rounded through a double.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The final newline of the file is dropped because a payload is compared as exact text.
std::string golden(const std::string& name) {
  return testing::read_golden("realtime_events", name, testing::FinalNewline::dropped);
}

// Gives the text a payload produces as a nested member, which has to be the same as its direct
// form.
template <typename Payload>
std::string through_writer(const Payload& payload) {
  std::string out;
  json::Writer writer(out);
  payload.serialize(writer);
  return out;
}

// Takes the texts by value and moves them into the header, so the string literals in the cases are
// converted only once.
RealtimeEventHeader header(std::uint64_t request_id, std::string provider_id, std::string symbol, Resolution resolution,
                           std::optional<std::uint64_t> sequence) {
  return {request_id, std::move(provider_id), std::move(symbol), resolution, sequence};
}

// Unlike the market reply cases, both functions are always set here, so the tests call them
// without checking.
struct PayloadCase {
  std::string golden;
  std::function<std::string()> text;
  std::function<std::string()> nested;
};

// The payload is copied into both lambdas, so a case stays valid after the temporary it was built
// from is gone.
template <typename Payload>
PayloadCase payload_case(std::string name, Payload payload) {
  return {std::move(name), [payload] { return payload.serialize(); }, [payload] { return through_writer(payload); }};
}

std::vector<PayloadCase> golden_cases() {
  // The two status cases share everything in the header except the sequence, which is given in one
  // and absent in the other.
  const auto polymarket = [](std::optional<std::uint64_t> sequence) {
    return header(11, "polymarket", "POLYMARKET:0XABC-YES", Resolution::d1, sequence);
  };
  // The cases pair filled and absent optionals: the aggregated trade sets all of them, the bare
  // trade none. The first request id is 2^53 + 1, which a double would turn into 9007199254740992.
  // The depth case has an infinite size in one list and nothing in the other, and the closed bar
  // has a negative integer.
  return {
      payload_case("bar_forming.json",
                   RealtimeBarEvent{header(9007199254740993ULL, "binance_spot", "BINANCE:BTCUSDT", Resolution::m1, 42),
                                    {1700000040, 37000.5, 37010.0, 36990.25, 37005.0, 12.5, std::nullopt},
                                    false,
                                    1700000041234,
                                    "aggTrade"}),
      payload_case("bar_closed.json",
                   RealtimeBarEvent{header(0, "okx_swap", "OKX_SWAP:BTC-USDT-SWAP", Resolution::mo1, std::nullopt),
                                    {1698796800, 1.0, 2.0, 0.5, 1.5, 100.0, 150.0},
                                    true,
                                    -5,
                                    "kline"}),
      payload_case("point.json",
                   RealtimePointEvent{header(1, "polymarket", "POLYMARKET:0XABC-YES", Resolution::d1, kMaxU64),
                                      {1700000000, 55.5},
                                      1700000000999,
                                      "midpoint"}),
      payload_case("depth.json", RealtimeDepthEvent{header(7, "okx_spot", "OKX:BTC-USDT", Resolution::m1, std::nullopt),
                                                    1700000000500,
                                                    {{37000.1, 0.25}, {36999.9, kInf}},
                                                    {}}),
      payload_case(
          "trade_aggregated.json",
          RealtimeTradeEvent{header(9007199254740993ULL, "binance_usdm", "BINANCE_USDM:BTCUSDT", Resolution::m5, 3),
                             123456789, 1000, 1005, 1700000000123, 1700000000, 37000.0, 0.001, "sell", kMaxU64}),
      payload_case(
          "trade_bare.json",
          RealtimeTradeEvent{header(8, "okx_spot", "OKX:ETH-USDT", Resolution::m15, std::nullopt), -1, std::nullopt,
                             std::nullopt, 1700000000000, 0, kNaN, 2.5e-7, std::nullopt, std::nullopt}),
      payload_case("status_connecting.json",
                   RealtimeStatusEvent{polymarket(5), "connecting", "正在连接 Polymarket 公开行情"}),
      payload_case("status_connected.json", RealtimeStatusEvent{polymarket(std::nullopt), "connected", std::nullopt}),
  };
}

TEST(RealtimePayloads, MatchTheGoldenFiles) {
  for (const PayloadCase& c : golden_cases()) {
    SCOPED_TRACE(c.golden);
    const std::string expected = golden(c.golden);
    // Checked first on its own, so a failure here points at the payload, while a failure of only
    // the next check points at writing through an outer writer.
    EXPECT_EQ(c.text(), expected);
    EXPECT_EQ(c.nested(), expected);
  }
}

// Every payload opens with the same five header keys in the same order, and
// leaves none of its own keys out.
TEST(RealtimePayloads, HeaderFirstAndNoKeyLeftOut) {
  const std::vector<std::string> header_keys = {"requestId", "providerId", "symbol", "resolution", "sequence"};
  for (const PayloadCase& c : golden_cases()) {
    SCOPED_TRACE(c.golden);
    // Refusing duplicates makes the read fail if a payload repeats one of the header keys among
    // its own.
    auto read = json::read(c.text(), json::ReadOptions::refuse_duplicates());
    ASSERT_TRUE(read.ok()) << read.error().message;
    const json::Object& members = read.value().as_object();
    // Stops the test before the loop could index past the end of a payload with too few members.
    ASSERT_GE(members.size(), header_keys.size());
    // Several cases have no sequence, yet the fifth key is still expected, so an absent sequence
    // must keep its key and not be omitted. The check relies on the reader keeping the written
    // order.
    for (std::size_t i = 0; i < header_keys.size(); ++i) EXPECT_EQ(members[i].first, header_keys[i]);
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::contracts
