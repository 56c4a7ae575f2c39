// The connection client: the setup exchange and sequence numbers on the
// wire, host texts, every failure a host can cause and what it leaves of the
// client (broken or still usable), deadlines on silent, slow and trickling
// hosts, and the records it brings back from the fake host.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "corvane_tdx/client/tdx_client.h"
#include "fakes/fake_tdx_server.h"
#include "scripted_peer.h"
#include "test_bytes.h"

namespace corvane_tdx {
namespace {

using namespace std::chrono_literals;
using corvane_zozi_lib::fakes::FakeTdxOptions;
using corvane_zozi_lib::fakes::FakeTdxServer;
using corvane_zozi_lib::fakes::TdxBehaviour;
using corvane_zozi_lib::fakes::TdxRule;
using test::hex;
using test::ScriptedPeer;

// Short enough to keep the suite fast, long enough for a loaded machine to
// answer a loopback request in time.
constexpr auto kTimeout = 400ms;

// Most tests set only the behaviour and the command. The delay, piece and times arguments shape
// the delayed and trickled replies, where piece is the number of bytes sent at a time.
TdxRule rule(TdxBehaviour behaviour, std::optional<std::uint16_t> command = std::nullopt,
             std::chrono::milliseconds delay = 0ms, std::size_t piece = 1, std::size_t times = 0) {
  TdxRule out;
  out.behaviour = behaviour;
  out.command = command;
  out.delay = delay;
  out.piece = piece;
  out.times = times;
  return out;
}

// The parse result is dereferenced without a check, so pass only texts that SecurityCode::parse
// accepts.
SecurityCode code(std::string_view text) { return *SecurityCode::parse(text); }

// The count is passed on unchecked on purpose of the argument tests, which need 0 and 801 to reach
// the client. Code and market belong together: a caller that changes one has to keep the pair
// valid.
wire::BarsRequest daily_bars(std::uint16_t count, std::uint16_t start = 0) {
  wire::BarsRequest request;
  request.code = code("600000");
  request.market = kMarketShanghai;
  request.period = TdxPeriod::Day;
  request.start = start;
  request.count = count;
  return request;
}

std::unique_ptr<FakeTdxServer> start_fake(FakeTdxOptions options = {}) {
  auto fake = FakeTdxServer::start(std::move(options));
  // Non-fatal because this function returns a value, which rules out ASSERT_TRUE. The caller owns
  // the fake and must keep it alive for as long as its client or its data is in use.
  EXPECT_TRUE(fake.ok());
  return std::move(fake).value();
}

// Request sequence numbers the fake has seen, in order.
std::vector<std::uint32_t> sequences(const FakeTdxServer& fake) {
  std::vector<std::uint32_t> out;
  // The two setup requests are included, so a fresh client that has made one call gives 1, 2, 3.
  for (const auto& request : fake.requests()) out.push_back(request.sequence);
  return out;
}

// ---- setup exchange and sequence numbers ----

TEST(ClientSetup, SendsBothSetupFramesThenNumbersRequestsFromThree) {
  // Replies: the 16-byte header (magic 7654321) with an empty body.
  const auto setup_reply = [](std::uint8_t sequence) {
    auto header = hex("B1CB7400 1C 00000000 00 0D00 0000 0000");
    // The sequence is a little-endian 32-bit number starting at offset 5, after four magic bytes
    // and one more byte, so setting its low byte is enough for small numbers.
    header[5] = sequence;
    return header;
  };
  // Filled by the peer's script through references, so they are declared ahead of the peer and
  // read only after join.
  std::vector<std::uint8_t> first, second, data;
  ScriptedPeer peer([&](ScriptedPeer& p) {
    // A setup request is 13 bytes: a 12-byte header and a one-byte body.
    first = p.read(13);
    p.write(setup_reply(1));
    second = p.read(13);
    p.write(setup_reply(2));
    data = p.read(24);  // a transactions request: 12 + 12 bytes
    // The body is a two-byte count of zero, which is a valid answer and must come back as an empty
    // list, not as an error.
    p.write(hex("B1CB7400 1C 03000000 00 C50F 0200 0200 | 0000"));
  });
  auto client = Client::connect(peer.host(), kTimeout);
  ASSERT_TRUE(client.ok()) << client.error().fmt();
  // Setup has used sequences 1 and 2, so the first command goes out as 3.
  EXPECT_EQ(client->next_sequence(), 3u);
  wire::TransactionsRequest request{code("600000"), 0, 10, kMarketShanghai};
  auto trades = client->get_transactions(request);
  ASSERT_TRUE(trades.ok()) << trades.error().fmt();
  EXPECT_TRUE(trades->empty());
  // Waits for the script to end; only then are the recorded bytes complete and ready to compare.
  peer.join();
  // The two equal length fields count the body plus the two command bytes: 1 + 2 = 3 here, and 12
  // + 2 = 14 (0E00) in the transactions request below.
  EXPECT_EQ(first, hex("0C 01000000 01 0300 0300 0D00 | 01"));
  EXPECT_EQ(second, hex("0C 02000000 01 0300 0300 0D00 | 02"));
  // The body holds, in little-endian order, market 1, the six ASCII digits of 600000, start 0 and
  // count 10.
  EXPECT_EQ(data, hex("0C 03000000 01 0E00 0E00 C50F | 0100 363030303030 0000 0A00"));
  EXPECT_EQ(client->next_sequence(), 4u);
}

TEST(ClientSetup, SetupAnsweredWithAnotherSequenceFailsAndClosesTheSocket) {
  bool closed = false;
  ScriptedPeer peer([&](ScriptedPeer& p) {
    p.read(13);
    p.write(hex("B1CB7400 1C 00000000 00 0D00 0000 0000"));  // sequence 0 for request 1
    // Records whether the client hung up after the mismatch; a failed connect returns no client,
    // so nothing else would be left to close the socket.
    closed = p.client_closed();
  });
  auto client = Client::connect(peer.host(), kTimeout);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error(), TdxError::frame("response for sequence 0 command 0x000d does not match request 1 0x000d"));
  // The script sets closed, so it has to finish before the flag is read.
  peer.join();
  EXPECT_TRUE(closed);
}

TEST(ClientSetup, HostThatNeverAnswersSetupFailsWithTimeout) {
  auto fake = start_fake();
  // Limited to the setup command, so the wait for the very first reply is the one that runs out.
  fake->add_rule(rule(TdxBehaviour::silent, wire::kCmdSetup));
  auto client = Client::connect(fake->host(), kTimeout);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().kind(), TdxError::Kind::Io);
  // Comparing with std::errc matches the portable condition, so the check does not depend on the
  // platform's own error number.
  EXPECT_TRUE(client.error().io_code() == std::errc::timed_out);
}

// ---- host texts and connecting ----

TEST(ClientConnect, RejectsHostTextsThatDoNotResolve) {
  // In order: no port, an empty port, no host, a port that is not a number, a port above 65535, an
  // unclosed bracket, no colon after the bracket, and a name under .invalid, a domain reserved so
  // that it does not resolve.
  const std::string bad_hosts[] = {"127.0.0.1",       "127.0.0.1:", ":7709",     "127.0.0.1:port",
                                   "127.0.0.1:70000", "[::1",       "[::1]7709", "no-such-host.invalid:7709"};
  for (const auto& host : bad_hosts) {
    auto client = Client::connect(host, kTimeout);
    ASSERT_FALSE(client.ok()) << host;
    EXPECT_EQ(client.error().kind(), TdxError::Kind::InvalidArgument) << host;
    // rfind with position 0 tests for a prefix. The rest of the message is left open because its
    // wording depends on what was wrong with the host.
    EXPECT_EQ(client.error().text().rfind("invalid host " + host + ": ", 0), 0u) << client.error().text();
  }
}

TEST(ClientConnect, ResolvesAddressesWithPort) {
  // An IPv6 address needs brackets so that its own colons are not taken for the one before the
  // port. Only resolution is tested, so nothing has to listen on these ports.
  for (std::string host : {"127.0.0.1:7709", "[::1]:80", "localhost:7709"}) {
    auto addresses = wire::resolve_host(host);
    ASSERT_TRUE(addresses.ok()) << host << ": " << addresses.error().fmt();
    EXPECT_FALSE(addresses->empty()) << host;
  }
}

TEST(ClientConnect, RefusedConnectionIsAnIoError) {
  FakeTdxOptions options;
  // The host text is still well formed, so the failure has to come from the connect step, and the
  // "io: connect: " prefix below confirms it.
  options.refusing = true;
  auto fake = start_fake(std::move(options));
  auto client = Client::connect(fake->host(), kTimeout);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().kind(), TdxError::Kind::Io);
  EXPECT_TRUE(client.error().io_code() == std::errc::connection_refused);
  EXPECT_EQ(client.error().fmt().rfind("io: connect: ", 0), 0u) << client.error().fmt();
}

// ---- failed round trips ----

struct RoundTripFault {
  TdxBehaviour behaviour;
  TdxError::Kind kind;
  // Only the start is compared, since some messages go on with byte counts or zlib details.
  std::string text_start;  // of TdxError::text()
};

// The faults fall into two kinds: Io when bytes stop coming or the peer closes, and Frame when
// bytes arrive but do not fit the request. A huge announced size ends as a timeout because the
// client keeps waiting for bytes that are not sent. After either kind the stream position can't be
// relied on, so the client has to refuse further commands.
TEST(ClientRoundTrip, EveryFaultBreaksTheClientAndNothingMoreIsSent) {
  const RoundTripFault faults[] = {
      {TdxBehaviour::silent, TdxError::Kind::Io, "read timed out"},
      {TdxBehaviour::close, TdxError::Kind::Io, "connection closed by peer after 0 of 16 header bytes"},
      {TdxBehaviour::close_mid_body, TdxError::Kind::Io, "connection closed by peer after "},
      {TdxBehaviour::huge_wire_size, TdxError::Kind::Io, "read timed out"},
      {TdxBehaviour::bad_magic, TdxError::Kind::Frame, "unexpected response magic 0x00000012"},
      {TdxBehaviour::wrong_sequence, TdxError::Kind::Frame,
       "response for sequence 2 command 0x052d does not match request 3 0x052d"},
      {TdxBehaviour::wrong_command, TdxError::Kind::Frame,
       "response for sequence 3 command 0x053e does not match request 3 0x052d"},
      {TdxBehaviour::wrong_sizes, TdxError::Kind::Frame, "decompressed "},
      {TdxBehaviour::damaged_zlib, TdxError::Kind::Frame, "zlib: "},
  };
  for (const auto& fault : faults) {
    const std::string name(corvane_zozi_lib::fakes::tdx_behaviour_name(fault.behaviour));
    // A new fake and client for each fault, as the client is broken once its round trip has
    // failed.
    auto fake = start_fake();
    // Tied to the bars command so that setup goes through normally and the fault strikes request
    // 3.
    fake->add_rule(rule(fault.behaviour, wire::kCmdBars));
    auto client = Client::connect(fake->host(), kTimeout);
    ASSERT_TRUE(client.ok()) << name << ": " << client.error().fmt();

    auto bars = client->get_bars(daily_bars(20));
    ASSERT_FALSE(bars.ok()) << name;
    EXPECT_EQ(bars.error().kind(), fault.kind) << name << ": " << bars.error().fmt();
    EXPECT_EQ(bars.error().text().rfind(fault.text_start, 0), 0u) << name << ": " << bars.error().text();
    EXPECT_TRUE(client->broken()) << name;

    // Counted before the second call, so that the comparison below shows whether that call reached
    // the host.
    const std::size_t seen = fake->requests().size();
    auto again = client->get_quotes(std::vector<wire::QuoteTarget>{{kMarketShanghai, code("600000")}});
    ASSERT_FALSE(again.ok()) << name;
    EXPECT_EQ(again.error(), TdxError::broken()) << name;
    EXPECT_EQ(again.error().fmt(), "connection is broken by an earlier error");
    // Setup took 1 and 2 and the failed bars request took 3; the refused quotes call must not use
    // up a number.
    EXPECT_EQ(client->next_sequence(), 4u) << name;
    EXPECT_EQ(fake->requests().size(), seen) << name;
    EXPECT_TRUE(fake->violations().empty()) << name;
  }
}

TEST(ClientRoundTrip, StaleReplyAfterATimeoutNeverPassesForTheNextAnswer) {
  constexpr auto timeout = 200ms;
  auto fake = start_fake();
  // The reply to sequence 3 comes after the client gave up on it but before
  // the next request's own wait ends.
  fake->add_rule(rule(TdxBehaviour::delay, wire::kCmdBars, 300ms, 1, 1));
  auto client = Client::connect(fake->host(), timeout);
  ASSERT_TRUE(client.ok()) << client.error().fmt();

  auto late = client->get_bars(daily_bars(5));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().io_code() == std::errc::timed_out);
  EXPECT_TRUE(client->broken());

  // The command operations refuse to read on; the raw round trip shows what
  // they protect against: the late reply pairs with nothing.
  EXPECT_EQ(client->get_bars(daily_bars(5)).error(), TdxError::broken());
  Bytes body;
  ASSERT_TRUE(wire::encode_bars_request(body, daily_bars(5)).ok());
  // The raw round trip does not check the broken flag, so it sends request 4 and then reads the
  // late reply to request 3. The sequence comparison is what stops old bars from being taken for
  // the new answer.
  auto raw = client->request(wire::kCmdBars, body);
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error(), TdxError::frame("response for sequence 3 command 0x052d does not match request 4 0x052d"));
}

TEST(ClientRoundTrip, SlowReplyWithinTheTimeoutIsServed) {
  auto fake = start_fake();
  fake->add_rule(rule(TdxBehaviour::delay, wire::kCmdBars, 50ms));
  auto client = Client::connect(fake->host(), kTimeout);
  ASSERT_TRUE(client.ok());
  auto bars = client->get_bars(daily_bars(3));
  ASSERT_TRUE(bars.ok()) << bars.error().fmt();
  EXPECT_EQ(bars->size(), 3u);
}

TEST(ClientRoundTrip, TricklingReplyIsReassembledFromShortReads) {
  auto fake = start_fake();
  // Pieces of 3 bytes do not divide the 16-byte header evenly, so the client has to join short
  // reads and cope with a piece that may span header and body.
  fake->add_rule(rule(TdxBehaviour::trickle, std::nullopt, 1ms, 3));
  // A second fake without rules gives the expected bars; the comparison relies on both fakes
  // serving the same data.
  auto reference = start_fake();
  auto client = Client::connect(fake->host(), kTimeout);
  auto plain = Client::connect(reference->host(), kTimeout);
  ASSERT_TRUE(client.ok() && plain.ok());
  auto trickled = client->get_bars(daily_bars(4));
  ASSERT_TRUE(trickled.ok()) << trickled.error().fmt();
  EXPECT_EQ(*trickled, *plain->get_bars(daily_bars(4)));
  EXPECT_FALSE(client->broken());
}

TEST(ClientRoundTrip, TrickleSlowerThanTheTimeoutFails) {
  constexpr auto timeout = 100ms;
  auto fake = start_fake();
  // The 16-byte header alone needs two pieces of 8, and the 300ms between them is well over the
  // 100ms timeout.
  fake->add_rule(rule(TdxBehaviour::trickle, std::nullopt, 300ms, 8));
  auto client = Client::connect(fake->host(), timeout);
  ASSERT_TRUE(client.ok());
  auto bars = client->get_bars(daily_bars(1));
  ASSERT_FALSE(bars.ok());
  EXPECT_TRUE(bars.error().io_code() == std::errc::timed_out);
  EXPECT_TRUE(client->broken());
}

TEST(ClientRoundTrip, TrickleThatKeepsEachReadInTimeStillEndsAtTheRoundTripLimit) {
  // Every byte comes well inside the per-read timeout, but the whole reply
  // would take several times the round-trip limit.
  constexpr auto timeout = 80ms;
  auto fake = start_fake();
  // At 15ms a byte the header alone takes about 240ms, three times the timeout, although no single
  // wait comes near 80ms. A deadline restarted on each read would let this reply through.
  fake->add_rule(rule(TdxBehaviour::trickle, std::nullopt, 15ms, 1));
  auto client = Client::connect(fake->host(), timeout);
  ASSERT_TRUE(client.ok());
  auto bars = client->get_bars(daily_bars(4));
  ASSERT_FALSE(bars.ok());
  EXPECT_TRUE(bars.error().io_code() == std::errc::timed_out);
  EXPECT_TRUE(client->broken());
}

// ---- failures that leave the client usable ----

TEST(ClientArguments, RejectedArgumentsSendNothingAndKeepTheClient) {
  auto fake = start_fake();
  auto client = Client::connect(fake->host(), kTimeout);
  ASSERT_TRUE(client.ok());

  // Generic because the calls return different result types. A failed ASSERT leaves only this
  // lambda, so the remaining calls are still checked.
  const auto expect_invalid = [&](const auto& result, std::string_view text) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), TdxError::invalid_argument(std::string(text)));
  };
  expect_invalid(client->get_bars(daily_bars(0)), "bar count must be 1..=800, got 0");
  expect_invalid(client->get_bars_wide(daily_bars(801)), "bar count must be 1..=800, got 801");
  expect_invalid(client->get_quotes({}), "quote request needs 1..=65535 securities, got 0");
  expect_invalid(client->get_transactions(wire::TransactionsRequest{code("600000"), 0, 0, kMarketShanghai}),
                 "transaction request count must be positive");
  EXPECT_FALSE(client->broken());
  // Arguments are checked before a sequence number is taken, so the next valid call still goes out
  // as 3.
  EXPECT_EQ(client->next_sequence(), 3u);

  auto bars = client->get_bars(daily_bars(2));
  ASSERT_TRUE(bars.ok()) << bars.error().fmt();
  // The host saw the two setup requests and the one valid call, and nothing of the four rejected
  // ones.
  EXPECT_EQ(sequences(*fake), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(ClientArguments, BodyTooLargeForAFrameFailsTheRoundTrip) {
  auto fake = start_fake();
  auto client = Client::connect(fake->host(), kTimeout);
  ASSERT_TRUE(client.ok());
  // 10 + 7 * 9361 = 65537 bytes: accepted by the quotes encoder, too long to frame.
  std::vector<wire::QuoteTarget> many(9361, {kMarketShanghai, code("600000")});
  auto quotes = client->get_quotes(many);
  ASSERT_FALSE(quotes.ok());
  EXPECT_EQ(quotes.error(), TdxError::invalid_argument("request body is too large: 65537 bytes"));
  // Unlike the arguments rejected above, this failure comes after the encoder, inside the round
  // trip. It breaks the client and uses up sequence 3, even though no byte of the request reached
  // the host.
  EXPECT_TRUE(client->broken());
  EXPECT_EQ(client->next_sequence(), 4u);
  EXPECT_EQ(fake->requests().size(), 2u);  // the setup requests only
}

TEST(ClientArguments, ReplyThatDoesNotParseKeepsTheStreamAligned) {
  ScriptedPeer peer([](ScriptedPeer& p) {
    for (std::uint8_t sequence : {1, 2}) {
      p.read(13);
      auto header = hex("B1CB7400 1C 00000000 00 0D00 0000 0000");
      header[5] = sequence;
      p.write(header);
    }
    p.read(38);  // bars: 12 + 26
    // A count of 65535 bars in a 2-byte body.
    p.write(hex("B1CB7400 1C 03000000 00 2D05 0200 0200 | FFFF"));
    auto next = p.read(24);
    // Answers only a complete request whose sequence byte is 4, so the second call succeeds only
    // if the client went on numbering after the decode error.
    if (next.size() == 24 && next[1] == 4) p.write(hex("B1CB7400 1C 04000000 00 C50F 0200 0200 | 0000"));
  });
  auto client = Client::connect(peer.host(), kTimeout);
  ASSERT_TRUE(client.ok()) << client.error().fmt();
  auto bars = client->get_bars(daily_bars(1));
  ASSERT_FALSE(bars.ok());
  // Decode marks a well-framed reply with unusable content, which is why the client stays usable,
  // unlike after Io and Frame errors.
  EXPECT_EQ(bars.error().kind(), TdxError::Kind::Decode);
  EXPECT_FALSE(client->broken());
  auto trades = client->get_transactions(wire::TransactionsRequest{code("600000"), 0, 5, kMarketShanghai});
  ASSERT_TRUE(trades.ok()) << trades.error().fmt();
  EXPECT_EQ(client->next_sequence(), 5u);
}

// ---- records from the fake host ----

TEST(ClientCommands, EveryCommandBringsBackTheFakeDataSet) {
  auto fake = start_fake();
  auto client = Client::connect(fake->host(), kTimeout);
  ASSERT_TRUE(client.ok());
  const auto& data = fake->data();
  // Both pointers refer to data held by the fake, so they are valid only while it lives; the check
  // below stops the test if either security is missing.
  const auto* stock = data.find(kMarketShanghai, "600000");
  const auto* index = data.find(kMarketShanghai, "000001");
  ASSERT_TRUE(stock && index);

  // Ten bars from start 5, so a start that was ignored would shift the closes and days compared
  // below.
  auto bars = client->get_bars(daily_bars(10, 5));
  ASSERT_TRUE(bars.ok()) << bars.error().fmt();
  auto expected = data.bars(*stock, 5, 5, 10);
  ASSERT_EQ(bars->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The fake keeps prices as whole thousandths while the client returns doubles: a stored 10250
    // must come back as 10.25.
    EXPECT_DOUBLE_EQ((*bars)[i].close, static_cast<double>(expected[i].close) / 1000.0);
    EXPECT_EQ((*bars)[i].datetime.date.day, expected[i].date.day);
  }

  wire::BarsRequest wide = daily_bars(3);
  wide.code = code("000001");
  auto wide_bars = client->get_bars_wide(wide);
  ASSERT_TRUE(wide_bars.ok()) << wide_bars.error().fmt();
  ASSERT_EQ(wide_bars->size(), 3u);
  // Checks a field of the wide record on the last of the three bars, so an earlier bar decoded at
  // the wrong length would show up here.
  EXPECT_EQ((*wide_bars)[2].extra1, data.bars(*index, 5, 0, 3)[2].extra1);

  auto quotes = client->get_quotes(std::vector<wire::QuoteTarget>{{kMarketShanghai, code("600000")}});
  ASSERT_TRUE(quotes.ok()) << quotes.error().fmt();
  ASSERT_EQ(quotes->size(), 1u);
  EXPECT_EQ((*quotes)[0].price, data.quote(*stock).price);

  auto trades = client->get_transactions(wire::TransactionsRequest{code("600000"), 0, 30, kMarketShanghai});
  ASSERT_TRUE(trades.ok()) << trades.error().fmt();
  EXPECT_EQ(trades->size(), 30u);
  // With start 0 the page must end on the same trade as the fake's full list.
  EXPECT_EQ(trades->back().price, data.trades(*stock).back().price);

  auto ex_rights = client->get_ex_rights(kMarketShanghai, code("600000"));
  ASSERT_TRUE(ex_rights.ok()) << ex_rights.error().fmt();
  EXPECT_EQ(ex_rights->size(), data.ex_rights(*stock).size());

  // Five commands after setup: 3 + 5 = 8.
  EXPECT_EQ(client->next_sequence(), 8u);
  EXPECT_TRUE(fake->violations().empty());
}

TEST(ClientCommands, SecurityListsPageThroughEveryMarket) {
  FakeTdxOptions options;
  // A small page forces several requests for longer lists: seven securities would be fetched from
  // starts 0, 3 and 6.
  options.list_page = 3;
  auto fake = start_fake(options);
  auto client = Client::connect(fake->host(), kTimeout);
  ASSERT_TRUE(client.ok());
  for (std::uint8_t market : {kMarketShenzhen, kMarketShanghai, kMarketBeijing}) {
    const auto expected = fake->data().listings(market);
    auto count = client->get_security_count(market);
    ASSERT_TRUE(count.ok()) << count.error().fmt();
    ASSERT_EQ(*count, expected.size());
    std::vector<TdxSecurity> listed;
    // The next start is the number of securities received so far, not a fixed step, so short pages
    // leave no gaps. The check for an empty page inside the loop also keeps it from running
    // forever.
    for (std::uint16_t start = 0; start < *count; start = static_cast<std::uint16_t>(listed.size())) {
      auto page = client->get_security_list(market, start);
      ASSERT_TRUE(page.ok()) << page.error().fmt();
      ASSERT_FALSE(page->empty());
      ASSERT_LE(page->size(), 3u);
      listed.insert(listed.end(), page->begin(), page->end());
    }
    ASSERT_EQ(listed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(listed[i].code.text(), expected[i].code);
      // Names are compared as raw GBK bytes; decoding to readable text is a separate step, checked
      // a few lines down.
      EXPECT_EQ(listed[i].name, expected[i].name_gbk);
      EXPECT_EQ(listed[i].volume_unit, expected[i].volume_unit);
      EXPECT_EQ(listed[i].decimal_point, expected[i].decimal_point);
      EXPECT_TRUE(wire::decode_security_name(listed[i].name).ok()) << expected[i].code;
    }
    // A start equal to the count is just past the last security and must give an empty page, not
    // an error.
    auto past_end = client->get_security_list(market, *count);
    ASSERT_TRUE(past_end.ok());
    EXPECT_TRUE(past_end->empty());
  }
  auto pufa = wire::decode_security_name(fake->data().listings(kMarketShanghai)[2].name_gbk);
  ASSERT_TRUE(pufa.ok());
  EXPECT_EQ(*pufa, "浦发银行");

  // Added while the client is already connected, so it changes the replies on the open connection.
  // An empty reply to the count request has to read as zero.
  fake->add_rule(rule(TdxBehaviour::empty, wire::kCmdSecurityCount));
  auto none = client->get_security_count(kMarketShanghai);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(fake->violations().empty());
}

TEST(ClientCommands, MovedClientKeepsItsConnectionAndSequence) {
  auto fake = start_fake();
  auto connected = Client::connect(fake->host(), kTimeout);
  ASSERT_TRUE(connected.ok());
  Client first = std::move(connected).value();
  ASSERT_TRUE(first.get_bars(daily_bars(1)).ok());
  // From here on second owns the connection, and first must not be used again.
  Client second = std::move(first);
  auto bars = second.get_bars(daily_bars(1));
  ASSERT_TRUE(bars.ok()) << bars.error().fmt();
  // The sequence runs on across the move: 3 was sent by first and 4 by second. Together with the
  // single connection below, this shows that moving neither reconnects nor repeats the setup.
  EXPECT_EQ(sequences(*fake), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(fake->connection_count(), 1u);
}

}  // namespace
}  // namespace corvane_tdx
