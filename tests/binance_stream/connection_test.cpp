// Stream connections against the fake WebSocket and DNS servers: the
// connect sequence and its failures, TLS trust, frames, subscriptions and
// the deadline-bound name lookup.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "binance_client/dns.h"
#include "binance_client/events.h"
#include "binance_client/stream.h"
#include "fakes/fake_dns_server.h"
#include "fakes/fake_stream_server.h"
#include "fakes/test_pki.h"

namespace binance_client {
namespace {

namespace fakes = corvane_zozi_lib::fakes;
using namespace std::chrono_literals;

// One combined-stream message, with the numbers as strings the way Binance sends them. Tests
// expect the price as 42000.5, and the random-frame test borrows the text as payload bytes.
const std::string kTrade =
    R"({"stream":"btcusdt@aggTrade","data":{"e":"aggTrade","E":1704067200100,"s":"BTCUSDT","a":12,"p":"42000.5",)"
    R"("q":"0.25","f":100,"l":105,"T":1704067200050,"m":false}})";

// Runs `before`, then keeps the connection open (answering pings) until the
// server stops, collecting the client's control requests.
struct Recorder {
  // Guards `requests`, which the server's script appends to while the test reads it.
  std::mutex mutex;
  std::vector<std::string> requests;
  // Returns a copy made under the lock, so the test can inspect it while the script goes on
  // recording.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

// `before` may be null for a server that sends nothing of its own. Both arguments are captured by
// value, so the script keeps its own share of the recorder.
fakes::FakeStreamServer::Script script(std::function<void(fakes::FakeStreamSession&)> before,
                                       std::shared_ptr<Recorder> recorder = nullptr) {
  return [before, recorder](fakes::FakeStreamSession& session) {
    if (before) before(session);
    while (!session.stopping()) {
      // The 50 ms limit lets the loop notice stopping() on a quiet connection. Without a recorder
      // the client's text is still read, then dropped.
      if (auto text = session.read_text(50ms); text && recorder) {
        std::lock_guard lock(recorder->mutex);
        recorder->requests.push_back(*text);
      }
    }
  };
}

// The array has to be writable because mkstemp replaces the X's with the name it created. The file
// stays until the caller unlinks it, so tests do that at their end.
std::string write_temp(const std::string& text) {
  char path[] = "/tmp/cz-binance-ca-XXXXXX";
  const int fd = ::mkstemp(path);
  ::close(fd);
  std::ofstream(path) << text;
  return path;
}

// Points both markets at the one fake server. Without `ca_file` no extra certificate is
// configured, which is enough for plain connections and makes a TLS connection to a test
// certificate fail.
StreamConfig config_for(const fakes::FakeStreamServer& server, std::optional<std::string> ca_file = std::nullopt) {
  StreamConfig config;
  config.spot_base = server.base_url();
  config.usd_margined_base = server.base_url();
  config.trust.pem_file = std::move(ca_file);
  return config;
}

// The cell holds 1 and the stream is opened for request 1, so the request counts as current. Tests
// of cancellation use a cell with another number, or change it while connecting.
Result<MarketStream, Error> open_spot(const StreamConfig& config, std::string symbol = "btcusdt") {
  auto current = std::make_shared<RequestIdCell>(1);
  return open_spot_stream(symbol, KlineInterval::m1, current, 1, config);
}

// Records a failure and returns null when the server cannot start. Most callers dereference the
// result at once.
std::unique_ptr<fakes::FakeStreamServer> serve(fakes::FakeStreamServer::Script s,
                                               fakes::FakeStreamOptions options = {}) {
  auto server = fakes::FakeStreamServer::start(std::move(s), std::move(options));
  EXPECT_TRUE(server.ok()) << (server.ok() ? "" : server.error());
  return server ? std::move(server).value() : nullptr;
}

// One text message of `length` bytes as unmasked frames of one byte each.
std::string one_byte_fragments(std::size_t length) {
  std::string out;
  // Each frame takes three bytes: the flags with the opcode, the length and one character.
  out.reserve(length * 3);
  for (std::size_t i = 0; i < length; ++i) {
    // The first frame carries the text opcode, the following ones the continuation opcode 0, and
    // the last one the FIN bit. A length of 3 gives 01 01 78, 00 01 78, 80 01 78; a length of 1
    // gives the single frame 81 01 78.
    const bool fin = i + 1 == length;
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (i == 0 ? 0x1 : 0x0)));
    out.push_back(1);
    out.push_back('x');
  }
  return out;
}

// The first event or error, reading through idle slices for up to 10 s.
Result<StreamRead, Error> next_event(MarketStream& stream) {
  // Fifty reads at about 200 ms per idle slice make up the 10 s. If they all come back idle the
  // result is still ok but holds no event, so callers check `kind` before they use `event`.
  for (int i = 0; i < 50; ++i) {
    auto read = read_stream_event(stream);
    if (!read || read->kind == StreamRead::Kind::event) return read;
  }
  return StreamRead{};
}

TEST(BinanceStreamConnect, PlainAndTlsConnectionsCarryTheUrlAndEvents) {
  auto pki = fakes::make_test_pki_set();
  ASSERT_TRUE(pki.ok()) << pki.error();
  const std::string ca = write_temp(pki->ca_cert_pem);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    fakes::FakeStreamOptions options;
    if (tls) options.tls = pki->good;
    auto server = serve(script([](fakes::FakeStreamSession& s) { s.send_text(kTrade); }), options);
    // The CA file is passed in the TLS round alone; the plain round runs without any trust
    // setting.
    auto stream = open_spot(config_for(*server, tls ? std::optional<std::string>(ca) : std::nullopt));
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    EXPECT_EQ(stream->symbol, "BTCUSDT");
    // The streams are named in the URL, so the connection starts out subscribed without a control
    // request, and the request id is still 0.
    EXPECT_TRUE(stream->subscribed);
    EXPECT_EQ(stream->next_request_id, 0u);
    auto read = next_event(*stream);
    ASSERT_TRUE(read.ok()) << read.error().text();
    ASSERT_EQ(read->kind, StreamRead::Kind::event);
    EXPECT_EQ(std::get<AggregateTrade>(*read->event).price, 42000.5);
    // A quiet connection comes back idle after one slice and stays usable.
    const auto before = std::chrono::steady_clock::now();
    // The trade has been consumed, so this read has nothing to return. The 150 ms bound below
    // stays under the slice of about 200 ms to allow for timer slack.
    auto idle = read_stream_event(*stream);
    ASSERT_TRUE(idle.ok());
    EXPECT_EQ(idle->kind, StreamRead::Kind::idle);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
    ASSERT_EQ(server->targets().size(), 1u);
    // The symbol is lower case in the URL, although the stream itself reports it as BTCUSDT.
    EXPECT_EQ(server->targets()[0], "/stream?streams=btcusdt@aggTrade/btcusdt@kline_1m/btcusdt@depth20@100ms");
  }
  ::unlink(ca.c_str());
}

TEST(BinanceStreamConnect, UntrustedWrongNameAndExpiredCertificatesAreRefused) {
  auto pki = fakes::make_test_pki_set();
  ASSERT_TRUE(pki.ok()) << pki.error();
  const std::string ca = write_temp(pki->ca_cert_pem);
  // The process environment must not widen the trust.
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  struct Case {
    const char* name;
    fakes::TlsIdentity identity;
    std::optional<std::string> trust;
  };
  // The first three cases trust the test CA, so the fault lies in the certificate presented. The
  // last one reverses this: the certificate is good, but the CA is named in the environment
  // variable and not in the config.
  const Case cases[] = {{"untrusted root", pki->untrusted, ca},
                        {"wrong name", pki->wrong_name, ca},
                        {"expired", pki->expired, ca},
                        {"test CA only in SSL_CERT_FILE", pki->good, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeStreamOptions options;
    options.tls = c.identity;
    auto server = serve(script(nullptr), options);
    auto stream = open_spot(config_for(*server, c.trust));
    ASSERT_FALSE(stream.ok());
    // rfind with position 0 is a "starts with" test. The rest of the message is the detail of the
    // failure and is left open.
    EXPECT_EQ(stream.error().text().rfind("Binance WebSocket handshake failed: ", 0), 0u) << stream.error().text();
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unlink(ca.c_str());
}

TEST(BinanceStreamConnect, UpgradeAnswersOtherThanTheProtocol) {
  fakes::FakeStreamOptions http_200;
  http_200.upgrade = fakes::FakeStreamOptions::Upgrade::http_200;
  // A complete HTTP answer that is not an upgrade is reported with its status, unlike the
  // handshake failure expected from the next server.
  auto plain = serve(script(nullptr), http_200);
  auto refused = open_spot(config_for(*plain));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Binance WebSocket handshake returned HTTP 200");

  fakes::FakeStreamOptions bad_accept;
  bad_accept.upgrade = fakes::FakeStreamOptions::Upgrade::bad_accept;
  auto liar = serve(script(nullptr), bad_accept);
  auto wrong = open_spot(config_for(*liar));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text().rfind("Binance WebSocket handshake failed: ", 0), 0u) << wrong.error().text();

  // The scheme is rejected before any connection is tried, so nothing has to listen on port 1.
  StreamConfig config;
  config.spot_base = "https://127.0.0.1:1";
  EXPECT_EQ(open_spot(config).error().text(), "Binance WebSocket URL is invalid: unsupported scheme https");
  config.spot_base = "wss://";
  EXPECT_EQ(open_spot(config).error().text().rfind("Binance WebSocket URL is invalid: ", 0), 0u);
  EXPECT_EQ(open_spot(config, "BTC-USDT").error().text(), "invalid Binance Spot symbol");

  // Already cancelled: no lookup starts.
  std::atomic<int> lookups{0};
  config = config_for(*plain);
  // This resolver replaces the real lookup and counts its calls, so the test can tell a refused
  // connect from one that did look up the name.
  config.resolve = [&](std::string_view, std::uint16_t, std::chrono::milliseconds, const CancelCheck&) -> LookupResult {
    ++lookups;
    return Addresses{};
  };
  // The cell holds 2 while the stream is opened for request 1, which makes that request outdated
  // from the start.
  auto gone = std::make_shared<RequestIdCell>(2);
  EXPECT_EQ(open_spot_stream("BTCUSDT", KlineInterval::m1, gone, 1, config).error().text(),
            "Binance WebSocket DNS lookup unavailable: Binance WebSocket connection cancelled");
  EXPECT_EQ(lookups.load(), 0);
}

TEST(BinanceStreamFrames, OversizedBinaryClosedAndPingedConnections) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeStreamSession&)> send;
    std::string message;
  };
  // Each message is the expected beginning of the error. The first text has 307200 bytes, over the
  // 262144 of 256 KiB. The fragment case sends 262208 frames of one byte, so no single frame is
  // large and the limit has to hold for the assembled message.
  const Case cases[] = {
      {"300 KiB message", [](auto& s) { s.send_text(std::string(300 * 1024, 'x')); },
       "Binance WebSocket read failed: "},
      {"1-byte fragments past 256 KiB", [](auto& s) { s.send_raw(one_byte_fragments(256 * 1024 + 64)); },
       "Binance WebSocket read failed: "},
      {"binary frame", [](auto& s) { s.send_binary("\x01\x02"); }, "Binance WebSocket returned unexpected binary data"},
      {"close without reason", [](auto& s) { s.close(""); }, "Binance WebSocket closed: server closed connection"},
      {"close with reason", [](auto& s) { s.close("maintenance"); }, "Binance WebSocket closed: maintenance"},
      {"close frame, then the connection dropped",
       [](auto& s) {
         // A close frame written by hand: 88 is FIN with the close opcode, 0d the length 13, and
         // 03 e8 the status code 1000. The 13 bytes are the two of the code and the eleven letters
         // of the reason.
         s.send_raw(std::string("\x88\x0d\x03\xe8", 4) + "maintenance");
         // The connection goes away right behind the frame. The reason must still be reported, not
         // a read error from the drop.
         s.drop();
       },
       "Binance WebSocket closed: maintenance"},
      {"subscription refused", [](auto& s) { s.send_text(R"({"id":1,"code":-1121,"msg":"Invalid symbol."})"); },
       "Binance WebSocket subscription failed code=-1121 message=Invalid symbol."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(script(c.send));
    auto stream = open_spot(config_for(*server));
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    // Starts as an ok value so that the loop enters. Reading goes on through idle slices until the
    // first error, for at most 100 reads.
    Result<StreamRead, Error> read = StreamRead{};
    for (int i = 0; i < 100 && read.ok(); ++i) read = read_stream_event(*stream);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().text().substr(0, c.message.size()), c.message);
  }

  // Pings (a flood of them too) are answered and the next message still arrives.
  std::atomic<std::size_t> pongs{0};
  // This server has its own loop in place of script(), because it also has to publish the
  // session's pong count to the test through the atomic.
  auto server = serve([&](fakes::FakeStreamSession& s) {
    s.ping("hello");
    for (int i = 0; i < 500; ++i) s.ping("flood");
    s.send_text(kTrade);
    while (!s.stopping()) {
      s.read_text(50ms);
      pongs = s.pongs();
    }
  });
  auto stream = open_spot(config_for(*server));
  ASSERT_TRUE(stream.ok());
  auto read = next_event(*stream);
  ASSERT_TRUE(read.ok()) << read.error().text();
  ASSERT_EQ(read->kind, StreamRead::Kind::event);
  // The client has to be read for its socket to make progress, and the server counts a pong some
  // time after it was sent. The total is 501: one "hello" and 500 "flood".
  for (int i = 0; i < 100 && pongs.load() < 501; ++i) read_stream_event(*stream);
  EXPECT_EQ(pongs.load(), 501u);
  // The client's own count must agree with what the server received.
  EXPECT_EQ(stream->socket->pings_answered(), 501u);
}

TEST(BinanceStreamSubscriptions, ControlRequestsIdsAndNames) {
  auto recorder = std::make_shared<Recorder>();
  auto server = serve(script(nullptr, recorder));
  auto stream = open_spot(config_for(*server));
  ASSERT_TRUE(stream.ok());
  EXPECT_TRUE(switch_subscription(*stream, "btcusdt", KlineInterval::m1).ok());  // same, in lower case
  EXPECT_EQ(stream->next_request_id, 0u);
  EXPECT_EQ(switch_subscription(*stream, "ETH-USDT", KlineInterval::m1).error().text(), "invalid Binance Spot symbol");
  // A switch takes two requests: id 1 unsubscribes the old streams and id 2 subscribes the new
  // ones. The refused symbol above used no id.
  ASSERT_TRUE(switch_subscription(*stream, "ETHUSDT", KlineInterval::m5).ok());
  ASSERT_TRUE(unsubscribe_current(*stream).ok());
  // Nothing is subscribed after the first unsubscribe (id 3), so this call succeeds without
  // sending anything.
  ASSERT_TRUE(unsubscribe_current(*stream).ok());
  // The symbol and interval are unchanged, but the stream is unsubscribed, so this is not the
  // no-op seen at the top. It sends one SUBSCRIBE with id 4, and no UNSUBSCRIBE before it.
  ASSERT_TRUE(switch_subscription(*stream, "ETHUSDT", KlineInterval::m5).ok());
  EXPECT_EQ(stream->next_request_id, 4u);
  std::vector<std::string> seen;
  // The requests reach the recorder on the server's side with a delay, so the test polls for all
  // four. The reads serve as the waiting step.
  for (int i = 0; i < 100 && seen.size() < 4; ++i) {
    read_stream_event(*stream);
    seen = recorder->snapshot();
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(
      seen[0],
      R"({"id":1,"method":"UNSUBSCRIBE","params":["btcusdt@aggTrade","btcusdt@kline_1m","btcusdt@depth20@100ms"]})");
  EXPECT_EQ(
      seen[1],
      R"({"id":2,"method":"SUBSCRIBE","params":["ethusdt@aggTrade","ethusdt@kline_5m","ethusdt@depth20@100ms"]})");
  // Only the id and method are compared here, 30 and 28 characters long; the stream lists were
  // checked in full above.
  EXPECT_EQ(seen[2].substr(0, 30), R"({"id":3,"method":"UNSUBSCRIBE")");
  EXPECT_EQ(seen[3].substr(0, 28), R"({"id":4,"method":"SUBSCRIBE")");
  // USD-M splits the streams over two paths, the book under /public and trades with klines under
  // /market. The monthly interval is written 1M, which differs from one minute, 1m, in case alone.
  EXPECT_EQ(usdm_public_stream_url("wss://h", "BTCUSDT"), "wss://h/public/stream?streams=btcusdt@depth20@100ms");
  EXPECT_EQ(usdm_market_stream_url("wss://h", "BTCUSDT", KlineInterval::mo1),
            "wss://h/market/stream?streams=btcusdt@aggTrade/btcusdt@kline_1M");
}

TEST(BinanceStreamSubscriptions, ControlMessagesArePacedBelowTheVenueLimit) {
  auto server = serve(script(nullptr));
  auto stream = open_spot(config_for(*server));
  ASSERT_TRUE(stream.ok());
  const auto start = std::chrono::steady_clock::now();
  // Calls the sender directly, since switch_subscription would skip a repeated subscription. The
  // names sent do not matter because the fake server never answers them. The limit asserted below
  // is 900 ms, leaving 100 ms of slack under the one-second window.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(send_control_request(*stream, "SUBSCRIBE", {"x"}).ok());
  // Four fit in one second on spot; the fifth waits for the window.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

TEST(BinanceStreamTcp, AttemptsOverTheLookedUpAddresses) {
  auto server = serve(script(nullptr));
  auto refusing = fakes::RefusingPort::open();
  ASSERT_TRUE(refusing.ok());
  // Builds a resolver that ignores the host, port and time budget it is given and returns a fixed
  // list, so each part of the test decides the addresses and their order.
  auto resolve_to = [](Addresses addresses) {
    return [addresses](std::string_view, std::uint16_t, std::chrono::milliseconds, const CancelCheck&) -> LookupResult {
      return addresses;
    };
  };
  StreamConfig config = config_for(*server);
  config.resolve = resolve_to({{"127.0.0.1", (*refusing)->port()}, {"127.0.0.1", server->port()}});
  // The resolver's addresses carry their own ports here; the first refuses.
  auto stream = open_spot(config);
  ASSERT_TRUE(stream.ok()) << stream.error().text();

  // Twelve refusing addresses, of which the error counts eight as attempts. The list comes
  // straight from the test's resolver, so the cap holds in the connect itself and not just in the
  // DNS lookup.
  Addresses refused(12, {"127.0.0.1", (*refusing)->port()});
  config.resolve = resolve_to(refused);
  auto failed = open_spot(config);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().rfind("Binance WebSocket TCP connect failed attempts=8: ", 0), 0u)
      << failed.error().text();

  auto hole = fakes::BlackholePort::open("127.0.0.1");
  ASSERT_TRUE(hole.ok()) << hole.error();
  // The first address neither accepts nor refuses, and the second would accept. The whole deadline
  // of 1500 ms is spent on the first.
  config.resolve = resolve_to({{"127.0.0.1", (*hole)->port()}, {"127.0.0.1", server->port()}});
  config.connect_deadline = 1500ms;
  // The server already has the connection from the first part of this test, so the check compares
  // with this count and not with zero.
  const std::size_t before = server->connection_count();
  auto blackholed = open_spot(config);
  ASSERT_FALSE(blackholed.ok());
  EXPECT_EQ(blackholed.error().text(),
            "Binance WebSocket TCP connect stopped: Binance WebSocket connection deadline exceeded");
  EXPECT_EQ(server->connection_count(), before);
}

// Twelve addresses from the name server, the first blackholed: the connect
// keeps retrying it in slices until its deadline and never reaches the
// second, which would accept.
TEST(BinanceStreamTcp, TwelveLookedUpAddressesWithTheFirstBlackholed) {
  auto hole = fakes::BlackholePort::open("127.0.0.2");
  ASSERT_TRUE(hole.ok()) << hole.error();
  // The accepting server sits at the second address with the same port as the blackhole. DNS
  // answers carry no ports, so all twelve addresses get the one from the URL.
  fakes::FakeStreamOptions options;
  options.bind_ip = "127.0.0.3";
  options.port = (*hole)->port();
  auto server = serve(script(nullptr), options);
  std::vector<std::string> twelve;
  for (int i = 2; i <= 13; ++i) twelve.push_back("127.0.0." + std::to_string(i));
  auto dns = fakes::FakeDnsServer::start({fakes::FakeDnsOptions::Mode::answer, twelve, 0ms});
  ASSERT_TRUE(dns.ok());
  auto runtime = DnsRuntime::build((*dns)->server());
  ASSERT_TRUE(runtime.ok()) << runtime.error();
  StreamConfig config;
  config.spot_base = "ws://stream.example.test:" + std::to_string((*hole)->port());
  config.connect_deadline = 1500ms;
  // The lookup goes through the runtime bound to the fake name server, with the budget and cancel
  // check the connect hands over.
  config.resolve = [&](std::string_view host, std::uint16_t port, std::chrono::milliseconds budget,
                       const CancelCheck& cancel) { return (*runtime)->resolve(host, port, budget, cancel); };
  const auto start = std::chrono::steady_clock::now();
  auto stream = open_spot(config);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().text(),
            "Binance WebSocket TCP connect stopped: Binance WebSocket connection deadline exceeded");
  // The bound sits 100 ms under the deadline. An earlier end would mean that the connect gave up
  // on the first address before its time was used.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
  EXPECT_EQ(server->connection_count(), 0u);
}

TEST(BinanceDns, AddressesLimitsCancellationAndFailures) {
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("127.0.0." + std::to_string(i));
  auto dns = fakes::FakeDnsServer::start({fakes::FakeDnsOptions::Mode::answer, twelve, 0ms});
  ASSERT_TRUE(dns.ok());
  auto runtime = DnsRuntime::build((*dns)->server());
  ASSERT_TRUE(runtime.ok()) << runtime.error();
  auto found = (*runtime)->resolve("stream.example.test", 443, 5s, nullptr);
  ASSERT_TRUE(found.ok()) << found.error().text;
  // The server offers twelve addresses and the lookup keeps eight.
  ASSERT_EQ(found->size(), 8u);
  // The port is not part of the DNS answer; each address gets the one passed to resolve().
  for (const auto& address : *found) EXPECT_EQ(address.port, 443);

  auto missing = fakes::FakeDnsServer::start({fakes::FakeDnsOptions::Mode::nxdomain, {}, 0ms});
  auto nx_runtime = DnsRuntime::build((*missing)->server());
  auto nx = (*nx_runtime)->resolve("nowhere.example.test", 443, 5s, nullptr);
  ASSERT_FALSE(nx.ok());
  EXPECT_EQ(nx.error().text.rfind("Binance WebSocket DNS lookup failed: ", 0), 0u) << nx.error().text;

  // The server takes queries and stays silent, so a lookup against it ends through its deadline or
  // a cancel.
  auto silent = fakes::FakeDnsServer::start({fakes::FakeDnsOptions::Mode::silent, {}, 0ms});
  auto slow_runtime = DnsRuntime::build((*silent)->server());
  ASSERT_TRUE(slow_runtime.ok());
  DnsRuntime& slow = **slow_runtime;
  auto deadline = slow.resolve("slow.example.test", 443, 300ms, nullptr);
  EXPECT_EQ(deadline.error().text, "Binance WebSocket DNS lookup deadline exceeded");
  EXPECT_EQ(slow.free_permits(), kLookupPermits);  // ended with its deadline

  // Eight lookups in flight; the ninth is refused at once.
  std::atomic<bool> release{false};
  // All the waiting lookups share this check, so setting `release` once cancels them together.
  CancelCheck held = [&] { return release.load(); };
  std::vector<std::future<LookupResult>> waiting;
  for (std::size_t i = 0; i < kLookupPermits; ++i) {
    waiting.push_back(
        std::async(std::launch::async, [&] { return slow.resolve("slow.example.test", 443, 120s, held); }));
  }
  // Waits up to 60 s (6000 times 10 ms) until the threads have taken every permit. Without this
  // the ninth lookup could still find one free.
  for (int i = 0; i < 6000 && slow.free_permits() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(slow.free_permits(), 0u);
  // The 20 s budget is not used up: the refusal is of the kind would_block, which sets it apart
  // from a lookup that ran and failed.
  auto ninth = slow.resolve("slow.example.test", 443, 20s, nullptr);
  EXPECT_EQ(ninth.error().text, "Binance WebSocket DNS resolver concurrency limit reached");
  EXPECT_EQ(ninth.error().kind, LookupError::Kind::would_block);
  const auto cancelled_at = std::chrono::steady_clock::now();
  release = true;
  // get() joins each lookup, so by the permit check below all of them have returned.
  for (auto& w : waiting) EXPECT_EQ(w.get().error().text, "Binance WebSocket DNS lookup cancelled");
  // The cancel ended them, not their 120 s lookup limit; generous for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 60s);
  EXPECT_EQ(slow.free_permits(), kLookupPermits);

  // A failed build is kept: later lookups get its text and nothing is rebuilt.
  int builds = 0;
  // The builder counts its calls and always fails, which shows below that two lookups lead to one
  // build.
  DnsRuntimeCell failing([&]() -> Result<std::unique_ptr<DnsRuntime>, std::string> {
    ++builds;
    return make_err(std::string("failed to build system DNS resolver: no servers"));
  });
  for (int i = 0; i < 2; ++i) {
    auto r = failing.resolve_with_deadline("x.test", 1, 1s, nullptr);
    EXPECT_EQ(r.error().text, "failed to build system DNS resolver: no servers");
  }
  EXPECT_EQ(builds, 1);
}

// A name server that never answers: each lookup that passes its deadline,
// or that its connect gives up, is ended at once and frees its permit, so
// nine of them in a row leave every permit free and the next connect - once
// the server answers - goes through.
TEST(BinanceDns, LookupsGivenUpOnASilentServerFreeTheirPermits) {
  // The address is configured although the server is silent at first. It is what the server
  // returns once the mode is switched to answer near the end.
  auto dns = fakes::FakeDnsServer::start({fakes::FakeDnsOptions::Mode::silent, {"127.0.0.1"}, 0ms});
  ASSERT_TRUE(dns.ok());
  auto built = DnsRuntime::build((*dns)->server());
  ASSERT_TRUE(built.ok()) << built.error();
  DnsRuntime& runtime = **built;
  // Nine is one more than the eight permits. If each lookup kept its permit, the ninth would get
  // the concurrency error instead of the deadline text.
  for (int i = 0; i < 9; ++i) {
    auto late = runtime.resolve("stream.example.test", 443, 100ms, nullptr);
    ASSERT_FALSE(late.ok()) << i;
    EXPECT_EQ(late.error().text, "Binance WebSocket DNS lookup deadline exceeded") << i;
    EXPECT_EQ(runtime.free_permits(), kLookupPermits) << i;
  }
  // Nine connects whose name lookup is cancelled: each of them takes a
  // permit and gives it back.
  auto server = serve(script([](fakes::FakeStreamSession& s) { s.send_text(kTrade); }));
  ASSERT_TRUE(server);
  StreamConfig config = config_for(*server);
  // Replaces the numeric address from config_for with a host name, so that the connect has to ask
  // the name server. The port still leads to the fake stream server.
  config.spot_base = "ws://stream.example.test:" + std::to_string(server->port());
  // Far longer than the test should take, so the lookups below end through the cancel and not
  // through this deadline.
  config.connect_deadline = 120s;
  std::atomic<bool> looking_up{false};
  config.resolve = [&](std::string_view host, std::uint16_t port, std::chrono::milliseconds budget,
                       const CancelCheck& cancel) {
    // Set just before the lookup starts and reset in each round, so the loop below does not act on
    // the flag of an earlier connect.
    looking_up = true;
    return runtime.resolve(host, port, budget, cancel);
  };
  for (int i = 0; i < 9; ++i) {
    looking_up = false;
    auto current = std::make_shared<RequestIdCell>(1);
    auto connect = std::async(std::launch::async,
                              [&] { return open_spot_stream("btcusdt", KlineInterval::m1, current, 1, config); });
    // Waits until the lookup has started and holds a permit, for at most 60 s. Cancelling sooner
    // could stop the connect before its lookup and give a different error.
    for (int wait = 0; wait < 6000 && !(looking_up && runtime.free_permits() < kLookupPermits); ++wait) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_LT(runtime.free_permits(), kLookupPermits) << i;
    current->store(2);  // the request was replaced
    auto stopped = connect.get();
    ASSERT_FALSE(stopped.ok()) << i;
    // Two layers show in the text: the connect's prefix and the resolver's own message. A request
    // cancelled before its lookup reads "lookup unavailable" instead.
    EXPECT_EQ(stopped.error().text(), "Binance WebSocket DNS lookup failed: Binance WebSocket DNS lookup cancelled");
    EXPECT_EQ(runtime.free_permits(), kLookupPermits) << i;
  }
  (*dns)->set_mode(fakes::FakeDnsOptions::Mode::answer);
  // The same runtime and config are used again, so this connect succeeds only if the nine
  // cancelled ones left the resolver usable.
  auto stream = open_spot(config);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  auto read = next_event(*stream);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->kind, StreamRead::Kind::event);
}

// Random server frames - any opcode, length form, mask bit and payload,
// fragments and control frames mixed - end in an event, idle or an error,
// never a crash; run under the sanitizers this is the frame reader's fuzz.
TEST(BinanceStreamFrames, RandomFramesAreReadWithoutCrashing) {
  // A fixed seed gives the same frames in every run, so a failure can be repeated. It must not be
  // zero, because the shifts and XORs below would then yield zero forever.
  std::uint64_t seed = 0x2545f4914f6cdd1dull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  auto frame = [&](std::string& out) {
    // Continuation, text, binary, close, ping and pong, then the two reserved opcodes 3 and B. The
    // index is taken modulo 8, so that number has to follow the size of the table.
    static const unsigned char opcodes[] = {0x0, 0x1, 0x2, 0x8, 0x9, 0xA, 0x3, 0xB};
    const unsigned char op = opcodes[next() % 8];
    const bool fin = next() % 4 != 0;
    const bool rsv = next() % 16 == 0;
    const bool masked = next() % 16 == 0;
    // One frame in four, on average, draws a length up to 299 and the others up to 39. The short
    // form below may cut it further.
    std::size_t length = next() % 4 == 0 ? next() % 300 : next() % 40;
    const std::string payload_seed = kTrade;
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv ? 0x40 : 0) | op));
    const int form = static_cast<int>(next() % 8);
    // The 16-bit form is used even for lengths that would fit in the short one. A length of 20
    // becomes 126, 0, 20.
    if (form == 0) {
      out.push_back(static_cast<char>((masked ? 0x80 : 0) | 126));
      out.push_back(static_cast<char>(length >> 8));
      out.push_back(static_cast<char>(length & 0xff));
    } else if (form == 1) {
      out.push_back(static_cast<char>((masked ? 0x80 : 0) | 127));
      // About half of these frames state their true length. The others claim at least 2^40 bytes
      // while no more than 299 follow, so the reader has to cope with a length it can never
      // receive.
      const std::uint64_t declared = next() % 2 ? length : (next() | (1ull << 40));
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((declared >> (8 * i)) & 0xff));
    } else {
      // 126 and 127 in this field announce the longer forms, so a short frame is cut to 125 bytes.
      // The payload loop below uses the reduced length.
      length = std::min<std::size_t>(length, 125);
      out.push_back(static_cast<char>((masked ? 0x80 : 0) | length));
    }
    // The key is added but the payload is not XORed with it. Servers must not mask their frames at
    // all, so this is a protocol violation on purpose.
    if (masked) out.append("\x01\x02\x03\x04", 4);
    for (std::size_t i = 0; i < length; ++i) {
      // About two bytes in three come from the sample trade, repeated as needed, and the rest are
      // random. This gives payloads that are partly readable JSON text and partly invalid UTF-8.
      out.push_back(next() % 3 ? payload_seed[i % payload_seed.size()] : static_cast<char>(next()));
    }
  };
  for (int round = 0; round < 40; ++round) {
    std::string bytes;
    const int frames = 1 + static_cast<int>(next() % 6);
    for (int f = 0; f < frames; ++f) frame(bytes);
    // The bytes are captured by copy, since the server sends them on its own side while the test
    // goes on.
    auto server = serve(script([bytes](fakes::FakeStreamSession& s) { s.send_raw(bytes); }));
    auto stream = open_spot(config_for(*server));
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    Result<StreamRead, Error> read = StreamRead{};
    // Two reads keep a round short when the frames leave the client waiting for more. Ending
    // without an error is fine too.
    for (int i = 0; i < 2 && read.ok(); ++i) read = read_stream_event(*stream);
    // An error has to come from the client's own set of messages, which start with "Binance".
    if (!read.ok()) EXPECT_EQ(read.error().text().rfind("Binance", 0), 0u) << read.error().text();
  }
}

}  // namespace
}  // namespace binance_client
