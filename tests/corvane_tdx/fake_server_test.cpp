// The fake TDX host against the codec: its replies decode into the data set
// it describes, it refuses requests that break the protocol, and each
// scripted behaviour produces the failure it is meant to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "fakes/fake_tdx_server.h"
#include "test_bytes.h"
#include "corvane_tdx/wire/tdx_wire.h"

namespace corvane_tdx::wire {
namespace {

using corvane_zozi_lib::fakes::FakeTdxData;
using corvane_zozi_lib::fakes::FakeTdxOptions;
using corvane_zozi_lib::fakes::FakeTdxServer;
using corvane_zozi_lib::fakes::TdxBehaviour;
using corvane_zozi_lib::fakes::TdxRule;
using test::hex;

// For literals known to be valid, six ASCII letters or digits: the result is dereferenced without
// looking at ok().
SecurityCode code(std::string_view text) { return *SecurityCode::parse(text); }

// A bare client over one socket: frames go out through the codec, replies
// come back through it, with nothing of the connection client in between.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};  // only a guard against a hung test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A refused connection is kept as a number rather than reported here, because one test wants
    // ECONNREFUSED. errno is read at once, before another call can change it.
    connect_errno_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  }
  ~RawClient() { ::close(fd_); }

  int connect_errno() const { return connect_errno_; }

  void send_bytes(const Bytes& bytes) {
    // MSG_NOSIGNAL turns a write to a connection the host has already closed into a failed
    // assertion; without it SIGPIPE would end the whole test program. A failed ASSERT leaves only
    // this function, so the caller goes on.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Takes the sequence from the caller and leaves next_sequence_ alone. After handshake() has used
  // 1 and 2, a test that sends by hand passes 3 or more itself.
  void send_request(std::uint32_t sequence, std::uint16_t command, const Bytes& body) {
    auto frame = encode_frame(kFrameMarker, sequence, command, body);
    ASSERT_TRUE(frame.ok());
    send_bytes(*frame);
  }

  // Exactly n bytes, or fewer when the peer closes first.
  Bytes read_bytes(std::size_t n) {
    Bytes out(n);
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::recv(fd_, out.data() + done, n - done, 0);
      // recv gives 0 once the peer has closed and -1 on an error, including the five-second
      // timeout. Both end the loop, and the caller sees them as a short result.
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return out;
  }

  // True when the peer closed without sending anything more.
  bool peer_closed() { return read_bytes(1).empty(); }
  // Closes only the sending half: the host sees the end of the requests while this side can still
  // read.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // One round trip: the header, wire_size bytes of body, pairing, decoding.
  TdxResult<Bytes> round_trip(std::uint16_t command, const Bytes& body) {
    // A sequence number is used up even if the trip then fails. The body is read in full before
    // the pairing check, so a mismatched reply leaves the stream at the start of the next frame,
    // and the mismatch is reported before any attempt to decompress. A header or body cut short
    // comes back as an Io error with connection_reset.
    const std::uint32_t sequence = next_sequence_++;
    send_request(sequence, command, body);
    const Bytes head = read_bytes(kResponseHeaderSize);
    if (head.size() != kResponseHeaderSize) {
      return tdx_err(TdxError::io(std::make_error_code(std::errc::connection_reset)));
    }
    // The span has a fixed length of 16, which its constructor does not compare with the data
    // behind it, so the size test above has to come first.
    auto header = parse_response_header(std::span<const std::uint8_t, 16>(head.data(), 16));
    if (!header) return tdx_err(header.error());
    // Stored before the body is read and decoded, so last_header() still describes the reply when
    // a later step fails; the wrong_sizes case reads plain_size that way.
    last_header_ = *header;
    Bytes payload = read_bytes(header->wire_size);
    if (payload.size() != header->wire_size) {
      return tdx_err(TdxError::io(std::make_error_code(std::errc::connection_reset)));
    }
    if (auto mismatch = pairing_error(*header, sequence, command)) return tdx_err(*mismatch);
    return decode_body(*header, std::move(payload));
  }

  // Sends setup bytes 1 and 2 as sequences 1 and 2, which the host demands before other commands.
  // It must be the first exchange on a new client, and it leaves 3 as the next sequence.
  void handshake() {
    for (std::uint8_t byte : {1, 2}) {
      Bytes body;
      push_byte(body, byte);
      auto reply = round_trip(kCmdSetup, body);
      ASSERT_TRUE(reply.ok()) << reply.error().fmt();
    }
  }

  // start counts the bars to skip back from the newest, and the page comes back oldest first. The
  // period is needed twice: for the category in the request and for the date encoding when the
  // reply is parsed.
  TdxResult<std::vector<TdxBar>> bars(std::uint8_t market, std::string_view c, TdxPeriod period, std::uint16_t start,
                                      std::uint16_t count) {
    Bytes body;
    EXPECT_TRUE(encode_bars_request(body, {code(c), start, count, period, market}).ok());
    auto reply = round_trip(kCmdBars, body);
    if (!reply) return tdx_err(reply.error());
    return parse_bars(*reply, period);
  }

  // The result can be shorter than targets, since the host sends no record for a code it does not
  // know. Index i of the result need not belong to target i.
  TdxResult<std::vector<TdxQuote>> quotes(const std::vector<QuoteTarget>& targets) {
    Bytes body;
    EXPECT_TRUE(encode_quotes_request(body, targets).ok());
    auto reply = round_trip(kCmdQuotes, body);
    if (!reply) return tdx_err(reply.error());
    return parse_quotes(*reply);
  }

  const ResponseHeader& last_header() const { return last_header_; }
  std::uint32_t next_sequence() const { return next_sequence_; }

 private:
  int fd_ = -1;
  int connect_errno_ = 0;
  // The host insists on 1 for the first setup request of a connection.
  std::uint32_t next_sequence_ = 1;
  ResponseHeader last_header_;
};

// Starts a new host for each test, so rules, recorded requests and violations do not carry over
// from one test to the next.
class FakeTdxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeTdxServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(started).value();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped at its assertion, and then there is no
    // server to stop.
    if (server_) server_->stop();
  }
  std::unique_ptr<FakeTdxServer> server_;
};

TEST_F(FakeTdxTest, DailyBarsPageFromTheNewestBackwards) {
  RawClient client(server_->port());
  ASSERT_EQ(client.connect_errno(), 0);
  client.handshake();
  auto newest = client.bars(1, "600000", TdxPeriod::Day, 0, 300);
  ASSERT_TRUE(newest.ok()) << newest.error().fmt();
  ASSERT_EQ(newest->size(), 300u);
  EXPECT_NE(client.last_header().wire_size, client.last_header().plain_size);  // came compressed
  EXPECT_EQ(newest->back().datetime, (TdxDateTime{{2024, 12, 31}, 15, 0}));
  for (std::size_t i = 1; i < newest->size(); ++i) {
    const TdxBar& a = (*newest)[i - 1];
    const TdxBar& b = (*newest)[i];
    // tie compares year, then month, then day, so the dates must rise strictly, with no repeats.
    EXPECT_LT(std::tie(a.datetime.date.year, a.datetime.date.month, a.datetime.date.day),
              std::tie(b.datetime.date.year, b.datetime.date.month, b.datetime.date.day));
    EXPECT_EQ(b.open, a.close);  // the path runs on overnight
  }
  for (const TdxBar& bar : *newest) {
    EXPECT_GT(bar.low, 0.0);
    EXPECT_LE(bar.low, std::min(bar.open, bar.close));
    EXPECT_GE(bar.high, std::max(bar.open, bar.close));
    EXPECT_GT(bar.volume, 0.0);
  }

  // 1200 days: a full page of 800 skipping 300, then the 100 that are left.
  auto middle = client.bars(1, "600000", TdxPeriod::Day, 300, 800);
  ASSERT_TRUE(middle.ok());
  ASSERT_EQ(middle->size(), 800u);
  auto oldest = client.bars(1, "600000", TdxPeriod::Day, 1100, 800);
  ASSERT_TRUE(oldest.ok());
  ASSERT_EQ(oldest->size(), 100u);
  EXPECT_EQ(oldest->front().datetime.date, (TdxDate{2020, 5, 27}));
  // The pages meet without a gap or overlap: the last close of the older page is the first open of
  // the newer one, as between neighbours inside a page.
  EXPECT_EQ(middle->back().close, newest->front().open);
  EXPECT_EQ(oldest->back().close, middle->front().open);
  // A start equal to the number of bars is a success with an empty list, not an error, so a client
  // paging backwards can take it as the end of the history.
  auto past_the_end = client.bars(1, "600000", TdxPeriod::Day, 1200, 10);
  ASSERT_TRUE(past_the_end.ok());
  EXPECT_TRUE(past_the_end->empty());
  EXPECT_TRUE(server_->violations().empty());
}

TEST_F(FakeTdxTest, SixtyMinuteBarsAddUpToTheDay) {
  RawClient client(server_->port());
  client.handshake();
  // Ten days of four bars each make 40, and both lists run oldest first, so day d owns hours d * 4
  // to d * 4 + 3.
  auto hours = client.bars(1, "600000", TdxPeriod::Minute60, 0, 40);
  auto days = client.bars(1, "600000", TdxPeriod::Day, 0, 10);
  ASSERT_TRUE(hours.ok() && days.ok());
  ASSERT_EQ(hours->size(), 40u);
  // Bars are stamped with the minute they end; the step from 11:30 to 14:00 spans the midday
  // break.
  const std::pair<int, int> stamps[4] = {{10, 30}, {11, 30}, {14, 0}, {15, 0}};
  for (std::size_t d = 0; d < 10; ++d) {
    const TdxBar& day = (*days)[d];
    double high = 0, low = 1e300, volume = 0;
    for (std::size_t h = 0; h < 4; ++h) {
      const TdxBar& hour = (*hours)[d * 4 + h];
      EXPECT_EQ(hour.datetime.date, day.datetime.date);
      EXPECT_EQ(hour.datetime.hour, stamps[h].first);
      EXPECT_EQ(hour.datetime.minute, stamps[h].second);
      high = std::max(high, hour.high);
      low = std::min(low, hour.low);
      volume += hour.volume;
    }
    EXPECT_EQ(day.open, (*hours)[d * 4].open);
    EXPECT_EQ(day.close, (*hours)[d * 4 + 3].close);
    EXPECT_EQ(day.high, high);
    EXPECT_EQ(day.low, low);
    EXPECT_EQ(day.volume * 100, volume);  // lots against shares
  }
}

TEST_F(FakeTdxTest, EveryPeriodOfEverySecurityDecodes) {
  RawClient client(server_->port());
  client.handshake();
  for (const auto& security : server_->data().securities()) {
    for (std::uint8_t p = 0; p < 8; ++p) {
      const TdxPeriod period = *period_from_byte(p);
      Bytes body;
      ASSERT_TRUE(encode_bars_request(body, {code(security.code), 0, 800, period, security.market}).ok());
      auto reply = client.round_trip(kCmdBars, body);
      ASSERT_TRUE(reply.ok()) << reply.error().fmt();
      // Minute periods have more than 800 bars and fill the page; monthly bars are fewer and all
      // of them come back.
      const std::size_t expected = std::min<std::size_t>(800, server_->data().bar_count(p));
      // The request is built the same way for a wide security and the parser is not told, so the
      // caller has to pick parse_bars_wide from what it knows of the security.
      if (security.wide()) {
        auto wide = parse_bars_wide(*reply, period);
        ASSERT_TRUE(wide.ok()) << wide.error().fmt();
        EXPECT_EQ(wide->size(), expected);
      } else {
        auto bars = parse_bars(*reply, period);
        ASSERT_TRUE(bars.ok()) << bars.error().fmt();
        EXPECT_EQ(bars->size(), expected);
        // Packed minute dates and daily dates both land in the calendar.
        EXPECT_EQ(bars->back().datetime.date, (TdxDate{2024, 12, 31})) << security.code << " " << int(p);
      }
    }
  }
}

TEST_F(FakeTdxTest, QuotesExRightsAndTrades) {
  RawClient client(server_->port());
  client.handshake();
  // 999999 is there to be unknown. With its record left out, the fourth target, 510300, sits at
  // index 2 of the reply.
  auto quotes = client.quotes({{1, code("600000")}, {0, code("000001")}, {1, code("999999")}, {1, code("510300")}});
  ASSERT_TRUE(quotes.ok()) << quotes.error().fmt();
  ASSERT_EQ(quotes->size(), 3u);  // the unknown code gets no record
  auto daily = client.bars(1, "600000", TdxPeriod::Day, 0, 2);
  ASSERT_TRUE(daily.ok());
  const TdxQuote& q = (*quotes)[0];
  EXPECT_EQ(q.market, 1);
  EXPECT_EQ(q.code.text(), "600000");
  // Quote prices of this stock are whole hundredths, while bar prices are decimals. The two daily
  // bars run oldest first, so index 1 is the latest day and index 0 gives the previous close.
  EXPECT_EQ(static_cast<double>(q.price) / 100.0, (*daily)[1].close);
  EXPECT_EQ(static_cast<double>(q.last_close) / 100.0, (*daily)[0].close);
  EXPECT_EQ(static_cast<double>(q.high) / 100.0, (*daily)[1].high);
  // The levels move away from the price one unit at a time, so the first bid is one below it and
  // the fifth ask, index 4, is five above.
  EXPECT_EQ(q.bids[0].price, q.price - 1);
  EXPECT_EQ(q.asks[4].price, q.price + 5);
  EXPECT_GT(q.bids[4].volume, 0);
  EXPECT_EQ((*quotes)[1].market, 0);
  EXPECT_EQ((*quotes)[2].code.text(), "510300");
  EXPECT_EQ((*quotes)[2].asks[0].price, (*quotes)[2].price + 1);  // thousandths

  Bytes ex_body;
  encode_ex_rights_request(ex_body, 1, code("600000"));
  auto ex_reply = client.round_trip(kCmdExRights, ex_body);
  ASSERT_TRUE(ex_reply.ok());
  auto records = parse_ex_rights(*ex_reply);
  ASSERT_TRUE(records.ok()) << records.error().fmt();
  ASSERT_EQ(records->size(), 6u);
  EXPECT_EQ((*records)[0].tag, ExRightsTag::Dividend);
  EXPECT_EQ((*records)[0].value1, 3.0);
  EXPECT_EQ((*records)[1].value3, 3.0);
  EXPECT_EQ((*records)[2].tag, ExRightsTag::Pair);
  EXPECT_EQ((*records)[3].tag, ExRightsTag::Ratio);
  EXPECT_EQ((*records)[3].value1, 1.1);
  EXPECT_EQ((*records)[4].value2, 5.0);
  EXPECT_EQ((*records)[4].value4, 3.0);
  EXPECT_EQ((*records)[5].value1, 1.5);
  Bytes none_body;
  encode_ex_rights_request(none_body, 2, code("830799"));
  // A security without ex-rights records gets a good reply that parses to an empty list.
  auto none = client.round_trip(kCmdExRights, none_body);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(parse_ex_rights(*none)->empty());

  Bytes trades_body;
  ASSERT_TRUE(encode_transactions_request(trades_body, {code("600000"), 0, 800, 1}).ok());
  auto trades_reply = client.round_trip(kCmdTransactions, trades_body);
  ASSERT_TRUE(trades_reply.ok());
  auto trades = parse_transactions(*trades_reply);
  ASSERT_TRUE(trades.ok()) << trades.error().fmt();
  ASSERT_EQ(trades->size(), FakeTdxData::kTradesPerSecurity);
  // Minutes since midnight: 570 is 09:30 and 899 is 14:59.
  EXPECT_EQ(trades->front().minute, 570);
  EXPECT_EQ(trades->back().minute, 899);
  Bytes last_ten;
  // As with bars, start 0 means the newest end. Asking for 10 gives the last ten trades, still in
  // time order, so they match the tail of the full list.
  ASSERT_TRUE(encode_transactions_request(last_ten, {code("600000"), 0, 10, 1}).ok());
  auto ten = parse_transactions(*client.round_trip(kCmdTransactions, last_ten));
  ASSERT_TRUE(ten.ok());
  ASSERT_EQ(ten->size(), 10u);
  EXPECT_EQ(ten->back(), trades->back());
  EXPECT_EQ(ten->front(), (*trades)[trades->size() - 10]);
  EXPECT_TRUE(server_->violations().empty());
}

TEST_F(FakeTdxTest, RecordsWhatItReceives) {
  RawClient client(server_->port());
  client.handshake();
  ASSERT_TRUE(client.bars(1, "600000", TdxPeriod::Day, 0, 300).ok());
  const auto requests = server_->requests();
  // The handshake accounts for two of the three, so the bars request is at index 2 with sequence
  // 3.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].sequence, 1u);
  EXPECT_EQ(requests[0].body, hex("01"));
  EXPECT_EQ(requests[1].sequence, 2u);
  EXPECT_EQ(requests[2].sequence, 3u);
  EXPECT_EQ(requests[2].command, kCmdBars);
  EXPECT_EQ(requests[2].body, hex("0100 363030303030 0900 0100 0000 2C01 00000000 00000000 0000"));
  EXPECT_EQ(server_->connection_count(), 1u);
}

TEST_F(FakeTdxTest, RefusesRequestsThatBreakTheProtocol) {
  const Bytes setup1 = hex("0C 01000000 01 0300 0300 0D00 01");
  const Bytes setup2 = hex("0C 02000000 01 0300 0300 0D00 02");
  // Puts both valid setup frames in front, so the host meets the last frame with the handshake
  // done and 2 as the highest sequence seen. All three go out in a single send, so the host has to
  // cut the stream into frames itself.
  auto after_setup = [&](const char* frame) { return test::concat({setup1, setup2, hex(frame)}); };
  struct Case {
    const char* name;
    Bytes bytes;
    const char* violation;
  };
  // The frames are written out by hand, so their length fields must be kept in step: they hold the
  // body size plus two for the command. In the "bars body size" row 1B is 27, hence 25 bytes of
  // body. In the "quotes count" row 13 is 19, hence 17 bytes where two securities need 10 + 2 * 7
  // = 24.
  const Case cases[] = {
      {"marker", hex("0D 01000000 01 0300 0300 0D00 01"), "request marker 0x0d is not 0x0c"},
      {"byte 5", hex("0C 01000000 02 0300 0300 0D00 01"), "request byte 5 is 0x02, not 0x01"},
      {"lengths differ", hex("0C 01000000 01 0300 0400 0D00 01"), "request length fields differ: 3 and 4"},
      {"no setup first", hex("0C 01000000 01 0E00 0E00 C50F 0100 363030303030 0000 0A00"),
       "expected setup request 1 with sequence 1, got command 0x0fc5 sequence 1"},
      {"setup sequence", hex("0C 05000000 01 0300 0300 0D00 01"),
       "expected setup request 1 with sequence 1, got command 0x000d sequence 5"},
      {"setup byte", hex("0C 01000000 01 0300 0300 0D00 02"), "setup request 1 body must be the single byte 0x01"},
      {"sequence goes back", after_setup("0C 02000000 01 0E00 0E00 C50F 0100 363030303030 0000 0A00"),
       "sequence 2 does not rise above 2"},
      {"third setup", after_setup("0C 03000000 01 0300 0300 0D00 01"), "setup request after the handshake"},
      {"unknown command", after_setup("0C 03000000 01 0200 0200 0100"), "unknown command 0x0001"},
      {"bars count 0",
       after_setup("0C 03000000 01 1C00 1C00 2D05 0100 363030303030 0900 0100 0000 0000 00000000 00000000 0000"),
       "bars count 0 is outside 1..=800"},
      {"bars count 801",
       after_setup("0C 03000000 01 1C00 1C00 2D05 0100 363030303030 0900 0100 0000 2103 00000000 00000000 0000"),
       "bars count 801 is outside 1..=800"},
      {"bars category",
       after_setup("0C 03000000 01 1C00 1C00 2D05 0100 363030303030 0400 0100 0000 0100 00000000 00000000 0000"),
       "bars category 4 is not a period's"},
      {"bars tail",
       after_setup("0C 03000000 01 1C00 1C00 2D05 0100 363030303030 0900 0100 0000 0100 00000000 00000001 0000"),
       "bars body bytes 16..25 are not zero"},
      {"bars body size",
       after_setup("0C 03000000 01 1B00 1B00 2D05 0100 363030303030 0900 0100 0000 0100 00000000 00000000 00"),
       "command 0x052d body is 25 bytes, expected 26"},
      {"market 3", after_setup("0C 03000000 01 0E00 0E00 C50F 0300 363030303030 0000 0A00"),
       "market 3 is not 0, 1 or 2"},
      {"code", after_setup("0C 03000000 01 0E00 0E00 C50F 0100 3630302D3030 0000 0A00"),
       "code bytes are not 6 ASCII letters or digits"},
      {"transactions count 0", after_setup("0C 03000000 01 0E00 0E00 C50F 0100 363030303030 0000 0000"),
       "transactions count 0"},
      {"quotes none", after_setup("0C 03000000 01 0C00 0C00 3E05 0500 00000000 0000 0000"),
       "quotes request for 0 securities"},
      {"quotes count", after_setup("0C 03000000 01 1300 1300 3E05 0500 00000000 0000 0200 01 363030303030"),
       "command 0x053e body is 17 bytes, expected 24"},
      {"ex-rights head", after_setup("0C 03000000 01 0B00 0B00 0F00 0200 01 363030303030"),
       "ex-rights body starts with 2, expected 1"},
      {"security count tail", after_setup("0C 03000000 01 0800 0800 4E04 0100 00000000"),
       "security count tail is 0x00000000"},
      {"security list market", after_setup("0C 03000000 01 0600 0600 5004 0300 0000"), "market 3 is not 0, 1 or 2"},
      {"security list size", after_setup("0C 03000000 01 0800 0800 5004 0100 0000 0000"),
       "command 0x0450 body is 6 bytes, expected 4"},
  };
  for (const Case& c : cases) {
    // The server is shared by the rows and its list of violations grows, so each row checks that
    // exactly one was added and looks at the last.
    const std::size_t before = server_->violations().size();
    RawClient client(server_->port());
    client.send_bytes(c.bytes);
    // Setup replies may come first; after the bad request the host hangs up.
    Bytes rest = client.read_bytes(1 << 16);
    // Taken only after reading to the end of the connection, so that the host has had the bad
    // frame and hung up on it.
    const auto violations = server_->violations();
    ASSERT_EQ(violations.size(), before + 1) << c.name;
    EXPECT_NE(violations.back().find(c.violation), std::string::npos) << c.name << ": " << violations.back();
  }
}

TEST_F(FakeTdxTest, SequencesMaySkipButNotRepeat) {
  RawClient client(server_->port());
  client.handshake();
  Bytes body;
  ASSERT_TRUE(encode_transactions_request(body, {code("600000"), 0, 5, 1}).ok());
  client.send_request(7, kCmdTransactions, body);  // 3 to 6 used up elsewhere
  const Bytes head = client.read_bytes(16);
  ASSERT_EQ(head.size(), 16u);
  EXPECT_EQ(parse_response_header(std::span<const std::uint8_t, 16>(head.data(), 16))->sequence, 7u);
  EXPECT_TRUE(server_->violations().empty());
}

TEST_F(FakeTdxTest, ScriptedFaultsReachTheCodecAsTheirErrors) {
  struct Case {
    TdxBehaviour behaviour;
    const char* text;  // the error a round trip for daily bars ends in
  };
  // The first three are caught from the header: the magic while parsing, then sequence and command
  // in the pairing check. The fourth gets past both and fails in decompression, which takes a
  // compressed reply; 300 daily bars give one.
  const Case cases[] = {
      {TdxBehaviour::bad_magic, "frame: unexpected response magic 0x00000012"},
      {TdxBehaviour::wrong_sequence, "frame: response for sequence 2 command 0x052d does not match request 3 0x052d"},
      {TdxBehaviour::wrong_command, "frame: response for sequence 3 command 0x053e does not match request 3 0x052d"},
      {TdxBehaviour::damaged_zlib, "frame: zlib: corrupt deflate stream"},
  };
  for (const Case& c : cases) {
    server_->clear_rules();
    // Limiting the rule to kCmdBars lets the handshake through undisturbed. Rules stay in force
    // until cleared, hence the call above.
    server_->add_rule({c.behaviour, kCmdBars});
    RawClient client(server_->port());
    client.handshake();
    auto bars = client.bars(1, "600000", TdxPeriod::Day, 0, 300);
    ASSERT_FALSE(bars.ok()) << tdx_behaviour_name(c.behaviour);
    EXPECT_EQ(bars.error().fmt(), c.text) << tdx_behaviour_name(c.behaviour);
  }

  server_->clear_rules();
  server_->add_rule({TdxBehaviour::wrong_sizes, kCmdBars});
  RawClient client(server_->port());
  client.handshake();
  auto bars = client.bars(1, "600000", TdxPeriod::Day, 0, 10);
  ASSERT_FALSE(bars.ok());
  // Read from the header the client kept, since the size depends on the generated data. The
  // expected text says that the body inflates to one byte less than the header declares.
  const std::size_t plain = client.last_header().plain_size;
  EXPECT_EQ(bars.error().fmt(),
            "frame: decompressed " + std::to_string(plain - 1) + " bytes, header declared " + std::to_string(plain));
}

TEST_F(FakeTdxTest, ScriptedSilencesAndHangUps) {
  Bytes bars_body;
  ASSERT_TRUE(encode_bars_request(bars_body, {code("600000"), 0, 300, TdxPeriod::Day, 1}).ok());

  // close: the connection ends instead of a reply.
  server_->add_rule({TdxBehaviour::close, kCmdBars, 0, 1});
  {
    RawClient client(server_->port());
    client.handshake();
    client.send_request(3, kCmdBars, bars_body);
    EXPECT_TRUE(client.peer_closed());
  }
  // close-mid-body: a good header, then less than wire_size bytes.
  server_->clear_rules();
  server_->add_rule({TdxBehaviour::close_mid_body, kCmdBars, 0, 1});
  {
    RawClient client(server_->port());
    client.handshake();
    client.send_request(3, kCmdBars, bars_body);
    const Bytes head = client.read_bytes(16);
    ASSERT_EQ(head.size(), 16u);
    auto header = parse_response_header(std::span<const std::uint8_t, 16>(head.data(), 16));
    ASSERT_TRUE(header.ok());
    const Bytes body = client.read_bytes(header->wire_size);
    // Half of what the good header promised arrives before the close; round_trip would report this
    // as connection_reset.
    EXPECT_EQ(body.size(), header->wire_size / 2);
  }
  // silent and huge-wire-size: nothing (more) until the client gives up.
  for (TdxBehaviour behaviour : {TdxBehaviour::silent, TdxBehaviour::huge_wire_size}) {
    server_->clear_rules();
    server_->add_rule({behaviour, kCmdBars});
    RawClient client(server_->port());
    client.handshake();
    client.send_request(3, kCmdBars, bars_body);
    // This is how the client gives up, so that the read below can end without waiting for the
    // receive timeout.
    client.finish_sending();
    // 131072 bytes is more than a header and the largest 16-bit body together, so a body sent by
    // mistake would be seen.
    const Bytes rest = client.read_bytes(1 << 17);
    if (behaviour == TdxBehaviour::silent) {
      EXPECT_TRUE(rest.empty());
    } else {
      ASSERT_EQ(rest.size(), 16u);
      auto header = parse_response_header(std::span<const std::uint8_t, 16>(rest.data(), 16));
      ASSERT_TRUE(header.ok());
      EXPECT_EQ(header->wire_size, 65535u);
    }
  }
  // A silent setup makes the handshake itself hang.
  server_->clear_rules();
  server_->add_rule({TdxBehaviour::silent, kCmdSetup});
  RawClient client(server_->port());
  // Sent by hand because handshake() asserts that a reply arrives, and here none should.
  client.send_bytes(hex("0C 01000000 01 0300 0300 0D00 01"));
  client.finish_sending();
  EXPECT_TRUE(client.peer_closed());
}

TEST_F(FakeTdxTest, ScriptedDataChanges) {
  // The two numbers are how many matching requests to let pass and how many to act on. The three
  // bars rules therefore take the first, second and third bars request in turn, and the fourth is
  // normal. The quotes rule gives no numbers and applies from the first request.
  server_->add_rule({TdxBehaviour::empty, kCmdBars, 0, 1});
  server_->add_rule({TdxBehaviour::duplicate_times, kCmdBars, 1, 1});
  server_->add_rule({TdxBehaviour::seam_repeat, kCmdBars, 2, 1});
  server_->add_rule({TdxBehaviour::other_market, kCmdQuotes});
  RawClient client(server_->port());
  client.handshake();

  auto empty = client.bars(1, "600000", TdxPeriod::Day, 0, 300);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto duplicated = client.bars(1, "600000", TdxPeriod::Day, 0, 300);
  ASSERT_TRUE(duplicated.ok());
  EXPECT_EQ((*duplicated)[1].datetime, (*duplicated)[0].datetime);
  EXPECT_NE((*duplicated)[2].datetime, (*duplicated)[1].datetime);

  // Skips 300, so this is the page just older than the first one. Normally its last bar comes
  // right before the first page's first bar; the seam rule makes the two the same.
  auto seam = client.bars(1, "600000", TdxPeriod::Day, 300, 300);
  ASSERT_TRUE(seam.ok());
  ASSERT_EQ(seam->size(), 300u);
  auto normal_first = client.bars(1, "600000", TdxPeriod::Day, 0, 300);  // rules used up
  ASSERT_TRUE(normal_first.ok());
  EXPECT_EQ(seam->back(), normal_first->front());  // exactly the same bar at the seam
  auto normal_second = client.bars(1, "600000", TdxPeriod::Day, 300, 300);
  ASSERT_TRUE(normal_second.ok());
  EXPECT_NE(normal_second->back(), normal_first->front());

  auto quotes = client.quotes({{1, code("000001")}});
  ASSERT_TRUE(quotes.ok());
  ASSERT_EQ(quotes->size(), 1u);
  // The request named market 1 and the reply says 2, with the code unchanged, so only the market
  // field gives the swap away.
  EXPECT_EQ((*quotes)[0].market, 2);
  EXPECT_EQ((*quotes)[0].code.text(), "000001");
}

TEST_F(FakeTdxTest, DelayedAndTricklingRepliesArriveWhole) {
  // Fetched before the rules are added, so these bars are what an undisturbed host sends.
  RawClient reference(server_->port());
  reference.handshake();
  auto expected = reference.bars(1, "600000", TdxPeriod::Day, 0, 50);
  ASSERT_TRUE(expected.ok());

  server_->add_rule({TdxBehaviour::delay, kCmdBars, 0, 1, std::chrono::milliseconds(20)});
  server_->add_rule({TdxBehaviour::trickle, std::nullopt, 1, 1, std::chrono::milliseconds(0), 3});
  server_->add_rule({TdxBehaviour::trickle, kCmdSetup, 0, 0, std::chrono::milliseconds(0), 1});
  RawClient client(server_->port());
  client.handshake();  // every setup byte by byte
  auto delayed = client.bars(1, "600000", TdxPeriod::Day, 0, 50);
  ASSERT_TRUE(delayed.ok()) << delayed.error().fmt();
  EXPECT_EQ(*delayed, *expected);
  auto trickled = client.bars(1, "600000", TdxPeriod::Day, 0, 50);
  // read_bytes goes on until it has the count it wants, so a reply that arrives in pieces gives
  // the same bars.
  ASSERT_TRUE(trickled.ok()) << trickled.error().fmt();
  EXPECT_EQ(*trickled, *expected);
}

TEST_F(FakeTdxTest, RefusingKeepsThePortAndListensAgain) {
  ASSERT_TRUE(server_->set_refusing(true).ok());
  {
    RawClient client(server_->port());
    EXPECT_EQ(client.connect_errno(), ECONNREFUSED);
  }
  ASSERT_TRUE(server_->set_refusing(false).ok());
  RawClient client(server_->port());
  ASSERT_EQ(client.connect_errno(), 0);
  // Connecting shows only that the port listens; the handshake shows that requests are answered
  // again.
  client.handshake();
}

TEST(FakeTdxData, DaysAreClampedAndBarCountsFollowTheCalendar) {
  const FakeTdxData small(3);
  EXPECT_EQ(small.days(), 3u);
  EXPECT_EQ(small.dates().back(), (corvane_zozi_lib::fakes::FakeDate{2024, 12, 31}));
  // 31 December 2024 is a Tuesday, so the three trading days are the 31st, the 30th and Friday the
  // 27th. That spreads them over two weeks but one month.
  EXPECT_EQ(small.dates().front(), (corvane_zozi_lib::fakes::FakeDate{2024, 12, 27}));  // over a weekend
  // A day has 240 one-minute bars and four sixty-minute bars, here times three.
  EXPECT_EQ(small.bar_count(0), 720u);
  EXPECT_EQ(small.bar_count(4), 12u);
  EXPECT_EQ(small.bar_count(6), 2u);
  EXPECT_EQ(small.bar_count(7), 1u);
  EXPECT_EQ(FakeTdxData(0).days(), 1u);
  EXPECT_EQ(FakeTdxData(100000).days(), FakeTdxData::kMaxDays);
}

// The program: first line of standard output is the port; SIGTERM ends it
// with status 0 when nothing broke the protocol.
TEST(FakeTdxProgram, PrintsItsPortAndServes) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, and the child drops its copy of
  // the read end. These actions run in the child; the parent's descriptors stay as they were.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string path = FAKE_TDX_PATH;
  char days_flag[] = "--days";
  char days_value[] = "900";
  char* argv[] = {path.data(), days_flag, days_value, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // With the parent's write end closed, the loop also stops if the program exits without printing
  // a line; otherwise the read would wait for ever. Going byte by byte takes nothing past the
  // newline.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // atoi gives 0 for text that is not a number, which the next line catches.
  const int port = std::atoi(line.c_str());
  ASSERT_GT(port, 0) << line;

  {
    RawClient client(static_cast<std::uint16_t>(port));
    ASSERT_EQ(client.connect_errno(), 0);
    client.handshake();
    auto bars = client.bars(1, "600000", TdxPeriod::Day, 0, 800);
    ASSERT_TRUE(bars.ok()) << bars.error().fmt();
    EXPECT_EQ(bars->size(), 800u);
    // The 900 days asked for with --days leave 100 after the first page of 800.
    auto rest = client.bars(1, "600000", TdxPeriod::Day, 800, 800);
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(rest->size(), 100u);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  // waitpid also reaps the child. WIFEXITED is checked before the status because an exit code
  // exists only if the program ended by itself rather than being killed by the signal.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvane_tdx::wire
