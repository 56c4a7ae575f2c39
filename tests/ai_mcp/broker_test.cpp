#include "ai_mcp/broker/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include "fakes/thread_exit_probe.h"
#include "support.h"

namespace corvane_zozi_lib::ai_mcp::broker {
namespace {

using contracts::McpConnectionKind;
using namespace ai_mcp::testing;

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_server(events.sink(), kToken);
    ASSERT_TRUE(started.ok());
    broker = std::move(started).value();
  }
  void TearDown() override {
    if (!broker) return;
    stop(*broker);
    // The connection threads wind down before the process may end.
    EXPECT_TRUE(eventually([&] { return broker->connection_count() == 0; }));
  }

  // A client that has paired, with the connection id the broker gave it.
  std::pair<std::unique_ptr<LineClient>, std::string> paired_client() {
    auto client = std::make_unique<LineClient>(broker->port());
    EXPECT_EQ(client->pair(), std::string(kReadyLine));
    auto opened = events.wait_for(
        [&](const Recorded& r) { return r.kind == McpConnectionKind::opened && !seen_.count(r.connection_id); });
    EXPECT_TRUE(opened.has_value());
    std::string id = opened ? opened->connection_id : "";
    seen_.insert(id);
    return {std::move(client), id};
  }

  RecordingSink events;
  std::shared_ptr<Broker> broker;

 private:
  std::set<std::string> seen_;
};

TEST(BrokerStart, RefusesATokenThatIsNotSixtyFourHexDigits) {
  RecordingSink events;
  for (std::string token : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    auto started = start_server(events.sink(), token);
    ASSERT_FALSE(started.ok()) << token;
    EXPECT_EQ(started.error(), StartFailure::bad_token);
  }
}

TEST_F(BrokerTest, RelaysLinesAndWritesCheckedReplies) {
  EXPECT_EQ(broker->server_id().size(), 32u);
  EXPECT_NE(broker->port(), 0);
  auto [client, id] = paired_client();
  EXPECT_EQ(id, "1");
  ASSERT_TRUE(client->send("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\r\n"));
  ASSERT_TRUE(client->send_line("[]"));
  auto first = events.wait_kind(id, McpConnectionKind::message, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}");
  auto batch = events.wait_kind(id, McpConnectionKind::message, 2);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->message, "[]");

  // The batch is remembered with id null; replies may come in any order.
  EXPECT_TRUE(finish(*broker, id, 2, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600}})").ok());
  EXPECT_TRUE(finish(*broker, id, 1, R"({"jsonrpc":"2.0","id":7,"result":{}})").ok());
  EXPECT_EQ(client->line(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600}})");
  EXPECT_EQ(client->line(), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  // A sequence is finished once.
  auto again = finish(*broker, id, 1, R"({"jsonrpc":"2.0","id":7,"result":{}})");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), FinishFailure::not_pending);

  client->shutdown();
  EXPECT_TRUE(events.wait_kind(id, McpConnectionKind::closed));
  auto ended = finish(*broker, id, 3, std::nullopt);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), FinishFailure::no_connection);
}

// A hello padded with spaces to `bytes`.
std::string padded_hello(std::string_view nonce, std::size_t bytes) {
  std::string line = contracts::encode_pairing_hello(nonce);
  line.resize(bytes, ' ');
  return line;
}

const std::string kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// First lines that must close the connection without a reply or an event.
TEST_F(BrokerTest, RefusedHellosCloseSilently) {
  const std::string hello = contracts::encode_pairing_hello(kNonce);
  auto with_version = [&](std::string_view version) {
    return R"({"nonce":")" + kNonce + R"(","version":)" + std::string(version) + "}";
  };
  std::string upper = kNonce;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> refused = {
      with_version("1"),
      with_version("1.0"),
      with_version("3"),
      with_version("256"),
      R"({"nonce":")" + kNonce.substr(1) + R"(","version":2})",
      R"({"nonce":")" + kNonce.substr(1) + R"(g","version":2})",
      R"({"nonce":")" + upper + R"(","version":2})",
      R"({"nonce":")" + kNonce + R"(","nonce":")" + kNonce + R"(","version":2})",
      R"({"nonce":")" + kNonce + R"(","version":2,"token":")" + kToken + "\"}",
      hello + " x",
      contracts::encode_pairing_proof(kNonce),
      // The token line of earlier versions gets nothing back either.
      R"({"token":")" + kToken + R"(","version":1})",
      padded_hello(kNonce, 1025),
      "not json",
  };
  for (const std::string& line : refused) {
    LineClient client(broker->port());
    ASSERT_TRUE(client.send_line(line));
    EXPECT_TRUE(client.closed()) << line;
  }
  EXPECT_TRUE(events.events().empty());

  // Padded to exactly 1024 bytes and ended by CR LF: answered.
  LineClient client(broker->port());
  ASSERT_TRUE(client.send(padded_hello(kNonce, 1024) + "\r\n"));
  auto answer = client.line();
  ASSERT_TRUE(answer);
  auto challenge = contracts::decode_pairing_challenge(*answer);
  ASSERT_TRUE(challenge.ok()) << *answer;
  EXPECT_TRUE(is_pairing_nonce(challenge->nonce));
  EXPECT_NE(challenge->nonce, kNonce);
}

// Proof lines that must close the connection without the ready line or an
// event; only the bridge's proof for this very connection pairs.
TEST_F(BrokerTest, OnlyTheBridgesProofForThisConnectionPairs) {
  const std::string wrong_token(64, 'e');
  using Forge = std::function<std::string(const PairingTranscript&, const contracts::PairingChallenge&)>;
  const auto proof = [](std::string_view token, PairingRole role, PairingTranscript t) {
    return contracts::encode_pairing_proof(pairing_proof(token, role, t));
  };
  const std::vector<std::pair<std::string, Forge>> refused = {
      {"another token", [&](auto& t, auto&) { return proof(wrong_token, PairingRole::bridge, t); }},
      {"the broker's own proof", [&](auto&, auto& c) { return contracts::encode_pairing_proof(c.proof); }},
      {"the broker's role", [&](auto& t, auto&) { return proof(kToken, PairingRole::broker, t); }},
      {"nonces swapped",
       [&](auto& t, auto&) {
         return proof(kToken, PairingRole::bridge, {t.broker_nonce, t.bridge_nonce, t.bridge_port, t.broker_port});
       }},
      {"another connection's ports",
       [&](auto& t, auto&) {
         return proof(kToken, PairingRole::bridge,
                      {t.bridge_nonce, t.broker_nonce, static_cast<std::uint16_t>(t.bridge_port + 1), t.broker_port});
       }},
      {"upper-case digits",
       [&](auto& t, auto&) {
         std::string digits = pairing_proof(kToken, PairingRole::bridge, t);
         for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return contracts::encode_pairing_proof(digits);
       }},
      {"trailing text", [&](auto& t, auto&) { return proof(kToken, PairingRole::bridge, t) + " x"; }},
      {"the token itself", [&](auto&, auto&) { return contracts::encode_pairing_proof(kToken); }},
      {"a second hello", [&](auto& t, auto&) { return contracts::encode_pairing_hello(t.bridge_nonce); }},
  };
  for (const auto& [name, forge] : refused) {
    LineClient client(broker->port());
    auto answer = client.hello();
    ASSERT_TRUE(answer) << name;
    auto challenge = contracts::decode_pairing_challenge(*answer);
    ASSERT_TRUE(challenge.ok()) << name;
    // The broker proved itself first, whatever the client does next.
    ASSERT_TRUE(pairing_proof_matches(challenge->proof, kToken, PairingRole::broker, client.transcript(*challenge)));
    ASSERT_TRUE(client.send_line(forge(client.transcript(*challenge), *challenge)));
    EXPECT_TRUE(client.closed()) << name;
  }
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(broker->paired_count(), 0u);
  auto [client, id] = paired_client();
  EXPECT_FALSE(id.empty());
}

// Everything a client sent and saw on one connection does not pair a second.
TEST_F(BrokerTest, AReplayedExchangeDoesNotPair) {
  LineClient first(broker->port());
  auto answer = first.hello();
  ASSERT_TRUE(answer);
  auto challenge = contracts::decode_pairing_challenge(*answer);
  ASSERT_TRUE(challenge.ok());
  const auto transcript = first.transcript(*challenge);
  const std::string hello = contracts::encode_pairing_hello(transcript.bridge_nonce);
  const std::string proof = contracts::encode_pairing_proof(pairing_proof(kToken, PairingRole::bridge, transcript));
  ASSERT_TRUE(first.send_line(proof));
  EXPECT_EQ(first.line(), std::string(kReadyLine));

  LineClient replay(broker->port());
  ASSERT_TRUE(replay.send_line(hello));
  auto second = replay.line();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *answer) << "every challenge is fresh";
  ASSERT_TRUE(replay.send_line(proof));
  EXPECT_TRUE(replay.closed());
  EXPECT_EQ(events.count(McpConnectionKind::opened), 1u);
}

// The 3 s cover the whole handshake, not each line.
TEST_F(BrokerTest, APairingPastThreeSecondsIsRefused) {
  LineClient trickling(broker->port());
  const std::string hello = contracts::encode_pairing_hello(kNonce);
  std::thread trickle([&] {
    for (std::size_t i = 0; i < 5; ++i) {
      if (!trickling.send(hello.substr(i, 1))) return;
      std::this_thread::sleep_for(1s);
    }
  });
  EXPECT_TRUE(trickling.closed());
  trickle.join();

  LineClient slow(broker->port());
  auto answer = slow.hello();
  ASSERT_TRUE(answer);
  auto challenge = contracts::decode_pairing_challenge(*answer);
  ASSERT_TRUE(challenge.ok());
  // Well past the 3 s: the broker's clock starts when its thread takes the
  // connection, which a busy machine can hold back by a fraction of a second.
  std::this_thread::sleep_for(4s);
  slow.send_line(
      contracts::encode_pairing_proof(pairing_proof(kToken, PairingRole::bridge, slow.transcript(*challenge))));
  EXPECT_TRUE(slow.closed());
  EXPECT_TRUE(events.events().empty());
}

// Ids are remembered by type and value; replies must match exactly.
TEST_F(BrokerTest, RepliesMustCarryTheRememberedIdInItsType) {
  auto [client, id] = paired_client();
  // A string of 128 UTF-16 units with astral characters (2 units each).
  std::string units128;
  for (int i = 0; i < 63; ++i) units128 += "\xF0\x9F\x98\x80";
  units128 += "ab";
  const std::string units129 = units128 + "c";
  struct Case {
    std::string request_id;
    std::string accepted_reply_id;
    std::vector<std::string> refused_reply_ids;
  };
  const std::vector<Case> cases = {
      {"1.0", "1", {"1.0", "\"1\"", "null"}},
      {"1e0", "1", {"1e0"}},
      {"-0", "0", {"-0", "null"}},
      {"-5", "-5", {"5"}},
      {"9007199254740991", "9007199254740991", {"9007199254740991.0"}},
      {"9007199254740992", "null", {"9007199254740992"}},
      {"1.5", "null", {"1.5"}},
      {"\"\"", "null", {"\"\""}},
      {"\"" + units128 + "\"", "\"" + units128 + "\"", {"null"}},
      {"\"" + units129 + "\"", "null", {"\"" + units129 + "\""}},
      {"true", "null", {"true"}},
  };
  std::uint64_t sequence = 0;
  for (const Case& c : cases) {
    for (std::size_t attempt = 0; attempt <= c.refused_reply_ids.size(); ++attempt) {
      ASSERT_TRUE(client->send_line(R"({"jsonrpc":"2.0","method":"m","id":)" + c.request_id + "}"));
      ++sequence;
      ASSERT_TRUE(events.wait_kind(id, McpConnectionKind::message, sequence));
      const bool last = attempt == c.refused_reply_ids.size();
      const std::string reply_id = last ? c.accepted_reply_id : c.refused_reply_ids[attempt];
      const std::string reply = R"({"jsonrpc":"2.0","id":)" + reply_id + R"(,"result":1})";
      auto finished = finish(*broker, id, sequence, reply);
      if (last) {
        EXPECT_TRUE(finished.ok()) << c.request_id << " / " << reply_id;
        EXPECT_EQ(client->line(), reply);
      } else {
        ASSERT_FALSE(finished.ok()) << c.request_id << " / " << reply_id;
        EXPECT_EQ(finished.error(), FinishFailure::rejected);
      }
    }
  }
}

TEST_F(BrokerTest, MalformedRepliesAreRefusedAndUseTheSequenceUp) {
  auto [client, id] = paired_client();
  const std::vector<std::string> refused = {
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"a\rb\"}",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\n1}",
      R"({"jsonrpc":"2.0","id":1,"result":1,"error":{}})",
      R"({"jsonrpc":"2.0","id":1})",
      R"({"jsonrpc":"2.0","id":1,"method":"x","result":1})",
      R"({"jsonrpc":"1.0","id":1,"result":1})",
      R"({"id":1,"result":1})",
      R"({"jsonrpc":"2.0","result":1})",
      R"([{"jsonrpc":"2.0","id":1,"result":1}])",
      R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(kReplyLimit, 'x') + "\"}",
  };
  std::uint64_t sequence = 0;
  for (const std::string& reply : refused) {
    ASSERT_TRUE(client->send_line(R"({"jsonrpc":"2.0","id":1,"method":"m"})"));
    ++sequence;
    ASSERT_TRUE(events.wait_kind(id, McpConnectionKind::message, sequence));
    auto finished = finish(*broker, id, sequence, reply);
    ASSERT_FALSE(finished.ok()) << reply.substr(0, 80);
    EXPECT_EQ(finished.error(), FinishFailure::rejected);
    EXPECT_FALSE(finish(*broker, id, sequence, std::nullopt).ok());
  }
  // "result": null counts as present; nothing refused above reached the client.
  ASSERT_TRUE(client->send_line(R"({"jsonrpc":"2.0","id":1,"method":"m"})"));
  ASSERT_TRUE(events.wait_kind(id, McpConnectionKind::message, ++sequence));
  ASSERT_TRUE(finish(*broker, id, sequence, R"({"jsonrpc":"2.0","id":1,"result":null})").ok());
  EXPECT_EQ(client->line(), R"({"jsonrpc":"2.0","id":1,"result":null})");
}

TEST_F(BrokerTest, NinthClientGetsTheSessionLimitUntilOneEnds) {
  // One client proves itself only once eight others have paired: it is told
  // the limit in place of the ready line.
  LineClient late(broker->port());
  auto answer = late.hello();
  ASSERT_TRUE(answer);
  auto challenge = contracts::decode_pairing_challenge(*answer);
  ASSERT_TRUE(challenge.ok());
  std::vector<std::unique_ptr<LineClient>> admitted;
  for (int i = 0; i < 8; ++i) admitted.push_back(paired_client().first);
  ASSERT_EQ(broker->paired_count(), 8u);
  ASSERT_TRUE(late.send_line(
      contracts::encode_pairing_proof(pairing_proof(kToken, PairingRole::bridge, late.transcript(*challenge)))));
  EXPECT_EQ(late.line(), std::string(kSessionLimitLine));
  EXPECT_TRUE(late.closed());
  {
    LineClient ninth(broker->port());
    EXPECT_EQ(ninth.line(), std::string(kSessionLimitLine));
    EXPECT_TRUE(ninth.closed());
  }
  admitted.front()->shutdown();
  ASSERT_TRUE(eventually([&] { return broker->paired_count() <= 7; }));
  LineClient next(broker->port());
  EXPECT_EQ(next.pair(), std::string(kReadyLine));
  // Ids 1 to 9 went to the late client and the eight; the refused one got none.
  EXPECT_TRUE(events.wait_kind("10", McpConnectionKind::opened));
  EXPECT_EQ(events.count(McpConnectionKind::opened), 9u);
}

// Connections still pairing have four places of their own: a fifth evicts
// the oldest of them, and paired connections never notice.
TEST_F(BrokerTest, ANewPairingEvictsTheOldestUnpairedOne) {
  std::vector<std::pair<std::unique_ptr<LineClient>, std::string>> paired;
  for (int i = 0; i < 7; ++i) paired.push_back(paired_client());
  std::vector<std::unique_ptr<LineClient>> pairing;
  std::vector<contracts::PairingChallenge> challenges;
  for (int i = 0; i < 6; ++i) {
    // Each waits for its challenge, so they are admitted in this order.
    pairing.push_back(std::make_unique<LineClient>(broker->port()));
    auto answer = pairing.back()->hello();
    ASSERT_TRUE(answer) << i;
    auto challenge = contracts::decode_pairing_challenge(*answer);
    ASSERT_TRUE(challenge.ok()) << i;
    challenges.push_back(*challenge);
  }
  EXPECT_TRUE(pairing[0]->closed());
  EXPECT_TRUE(pairing[1]->closed());
  const auto prove = [&](std::size_t i) {
    return pairing[i]->send_line(contracts::encode_pairing_proof(
        pairing_proof(kToken, PairingRole::bridge, pairing[i]->transcript(challenges[i]))));
  };
  ASSERT_TRUE(prove(5));
  EXPECT_EQ(pairing[5]->line(), std::string(kReadyLine));
  ASSERT_TRUE(prove(4));
  EXPECT_EQ(pairing[4]->line(), std::string(kSessionLimitLine));
  for (auto& [client, id] : paired) {
    ASSERT_TRUE(client->send_line("{}"));
    EXPECT_TRUE(events.wait_kind(id, McpConnectionKind::message, 1)) << id;
  }
  EXPECT_EQ(events.count(McpConnectionKind::closed), 0u);
  EXPECT_EQ(broker->paired_count(), 8u);
}

// A full pairing queue ends the connection that has kept the broker
// waiting longest: a bridge admitted first but whose hello came after three
// idle sockets were admitted outlasts all three, and newcomers push out
// the idle ones in turn while it proves its token.
TEST_F(BrokerTest, AHelloOutlastsIdleSocketsAdmittedBeforeIt) {
  LineClient bridge(broker->port());
  ASSERT_TRUE(eventually([&] { return broker->connection_count() == 1; }));
  std::vector<std::unique_ptr<LineClient>> idle;
  for (std::size_t i = 0; i + 1 < kMaxUnpaired; ++i) idle.push_back(std::make_unique<LineClient>(broker->port()));
  ASSERT_TRUE(eventually([&] { return broker->connection_count() == kMaxUnpaired; }));
  auto answer = bridge.hello();
  ASSERT_TRUE(answer);
  auto challenge = contracts::decode_pairing_challenge(*answer);
  ASSERT_TRUE(challenge.ok()) << *answer;
  // Each newcomer ends the oldest idle socket, not the older bridge.
  for (std::size_t i = 0; i + 1 < kMaxUnpaired; ++i) {
    idle.push_back(std::make_unique<LineClient>(broker->port()));
    EXPECT_TRUE(idle[i]->closed()) << i;
  }
  ASSERT_TRUE(bridge.send_line(
      contracts::encode_pairing_proof(pairing_proof(kToken, PairingRole::bridge, bridge.transcript(*challenge)))));
  EXPECT_EQ(bridge.line(), std::string(kReadyLine));
  EXPECT_TRUE(events.wait_kind("1", McpConnectionKind::opened));
}

// Run as root, a child that becomes nobody connects: the broker closes its
// connection at accept, long before the pairing time, and it never counts.
TEST_F(BrokerTest, AConnectionOfAnotherUserIsClosedAtAccept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to open a socket as another user";
  const std::uint16_t port = broker->port();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) ::_exit(12);  // still open after 2 s
    char byte;
    ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: setup failed, 12: left open, 13: got a reply";
  EXPECT_TRUE(events.events().empty());
  auto [client, id] = paired_client();
  EXPECT_EQ(id, "1") << "the other user's connection never got an id";
}

TEST(BrokerRate, TheSixtyFirstLineOfAWindowIsAnsweredAndTheConnectionStays) {
  // An interface that finishes every line at once, so only the rate limits.
  struct Shared {
    std::mutex lock;
    std::weak_ptr<Broker> broker;
  };
  RecordingSink events;
  auto shared = std::make_shared<Shared>();
  auto started = start_server(
      [shared, record = events.sink()](const contracts::McpConnectionEvent& event) {
        if (event.kind == McpConnectionKind::message) {
          std::lock_guard lock(shared->lock);
          if (auto broker = shared->broker.lock()) finish(*broker, event.connection_id, event.sequence, std::nullopt);
        }
        return record(event);
      },
      kToken);
  ASSERT_TRUE(started.ok());
  std::shared_ptr<Broker> holder = *started;
  {
    std::lock_guard lock(shared->lock);
    shared->broker = holder;
  }
  LineClient client(holder->port());
  ASSERT_EQ(client.pair(), std::string(kReadyLine));
  std::string burst;
  for (int i = 1; i <= 60; ++i) burst += R"({"id":)" + std::to_string(i) + "}\n";
  // Over the rate: a request gets the refusal with its id, a notification nothing.
  burst += "{\"method\":\"notifications/x\"}\n{\"id\":\"late\",\"method\":\"ping\"}\n";
  ASSERT_TRUE(client.send(burst));
  EXPECT_EQ(client.line(), R"({"jsonrpc":"2.0","id":"late","error":{"code":-32000,"message":")" +
                               std::string(kRateLimitedMessage) + "\"}}");
  std::this_thread::sleep_for(kRateWindow + 100ms);
  ASSERT_TRUE(client.send_line(R"({"id":61})"));
  ASSERT_TRUE(events.wait_kind("1", McpConnectionKind::message, 61));
  EXPECT_EQ(events.count(McpConnectionKind::message), 61u);
  EXPECT_EQ(events.count(McpConnectionKind::closed), 0u);
  stop(*holder);
}

TEST_F(BrokerTest, TheNinthPendingLineIsAnsweredAndTheConnectionStays) {
  auto [client, id] = paired_client();
  for (std::uint64_t s = 1; s <= 8; ++s) {
    ASSERT_TRUE(client->send_line(R"({"id":)" + std::to_string(s) + "}"));
    ASSERT_TRUE(events.wait_kind(id, McpConnectionKind::message, s));
  }
  ASSERT_TRUE(client->send_line(R"({"id":"ninth"})"));
  EXPECT_EQ(client->line(), refusal_line(std::string("ninth"), kLimitErrorCode, kTooManyPendingMessage));
  // Finishing one (without a response) makes room for one more.
  ASSERT_TRUE(finish(*broker, id, 3, std::nullopt).ok());
  ASSERT_TRUE(client->send_line(R"({"id":9})"));
  ASSERT_TRUE(events.wait_kind(id, McpConnectionKind::message, 9));
  EXPECT_TRUE(finish(*broker, id, 9, R"({"jsonrpc":"2.0","id":9,"result":{}})").ok());
  EXPECT_EQ(client->line(), R"({"jsonrpc":"2.0","id":9,"result":{}})");
  EXPECT_EQ(events.count(McpConnectionKind::closed), 0u);
}

// Lines the broker's reader refuses get a parse error with the id whenever
// the one top-level id member can be read; the interface never sees them,
// and the connection, with the calls in flight on it, stays.
TEST_F(BrokerTest, UnreadableLinesAreAnsweredWithTheirIdAndTheConnectionStays) {
  auto [client, id] = paired_client();
  ASSERT_TRUE(client->send_line(R"({"jsonrpc":"2.0","id":"in-flight","method":"tools/call"})"));
  ASSERT_TRUE(events.wait_kind(id, McpConnectionKind::message, 1));
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"jsonrpc":"2.0","id":5,"method":"m","params":{"x":)" + deep + "}}", "5"},
      {R"({"params":{"x":)" + deep + R"(},"id":"after deep"})", R"("after deep")"},
      {R"({"jsonrpc":"2.0","id":"s","method":"m","params":{"t":"\ud800"}})", R"("s")"},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"\xff\"}", "7"},
      {R"({"jsonrpc":"2.0","id":"\ud800","method":"m","params":[)" + deep + "]}", "null"},
      {R"({"id":1,"id":2,"x":)" + deep + "}", "null"},
      {R"({"\u0069d":-0,"x":)" + deep + "}", "0"},
      {R"({"id":{"a":1},"x":)" + deep + "}", "null"},
      {R"({"id":9007199254740992,"x":)" + deep + "}", "null"},
      {"", "null"},
      {"not json", "null"},
      {R"({"id":3,"x":"unterminated)", "null"},
  };
  for (const auto& [line, reply_id] : cases) {
    ASSERT_TRUE(client->send_line(line));
    EXPECT_EQ(client->line(),
              R"({"jsonrpc":"2.0","id":)" + reply_id + R"(,"error":{"code":-32700,"message":"Parse error"}})")
        << line.substr(0, 80);
  }
  EXPECT_TRUE(finish(*broker, id, 1, R"({"jsonrpc":"2.0","id":"in-flight","result":{}})").ok());
  EXPECT_EQ(client->line(), R"({"jsonrpc":"2.0","id":"in-flight","result":{}})");
  ASSERT_TRUE(client->send_line(R"({"id":2})"));
  EXPECT_TRUE(events.wait_kind(id, McpConnectionKind::message, 2));
  EXPECT_EQ(events.count(McpConnectionKind::message), 2u);
  EXPECT_EQ(events.count(McpConnectionKind::closed), 0u);
}

// A line over the limit is read to its end without being held and answered
// with a parse error that carries its id whenever the one top-level id
// member can be read, wherever it stands (the MCP SDK writes the id after
// the params). The interface never sees it; the connection, with the call in
// flight on it, stays.
// The broker runs with a small line limit here, so that overlong lines stay
// cheap under the sanitizers; the bridge's test sends one over the real limit.
TEST(BrokerLines, OverlongLinesAreAnsweredWithTheirIdAndTheConnectionStays) {
  constexpr std::size_t kLimit = 64 * 1024;
  RecordingSink events;
  auto started = start_server(events.sink(), kToken, kLimit);
  ASSERT_TRUE(started.ok());
  std::shared_ptr<Broker> broker = std::move(started).value();
  auto client = std::make_unique<LineClient>(broker->port());
  ASSERT_EQ(client->pair(), std::string(kReadyLine));
  const std::string id = "1";
  ASSERT_TRUE(events.wait_kind(id, McpConnectionKind::opened));
  ASSERT_TRUE(client->send_line(R"({"jsonrpc":"2.0","id":"in-flight","method":"tools/call"})"));
  ASSERT_TRUE(events.wait_kind(id, McpConnectionKind::message, 1));
  struct Case {
    std::string head, tail;  // around a run of "x" that makes the line `bytes` long
    std::size_t bytes;
    std::string reply_id;
  };
  const std::size_t over = kLimit + 4096;
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"text":")", R"("}})", over, "5"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"text":")", R"("},"id":"sdk"})", over, R"("sdk")"},
      {R"({"id":8,"p":")", "\"}", kLimit + 1, "8"},
      {R"({"id":9,"p":")", "\"}\r", kLimit + 2, "9"},
      {R"({"id":1,"id":2,"p":")", R"("})", over, "null"},
      {R"({"id":3,"p":")", "", over, "null"},
      {"", "", over, "null"},
      {R"({"method":"m","params":{"id":1,"t":")", R"("}})", over, "null"},
  };
  for (const Case& c : cases) {
    std::string line;
    line.append(c.head).append(c.bytes - c.head.size() - c.tail.size(), 'x').append(c.tail).push_back('\n');
    ASSERT_TRUE(client->send(line));
    EXPECT_EQ(client->line(), R"({"jsonrpc":"2.0","id":)" + c.reply_id + R"(,"error":{"code":-32700,"message":")" +
                                  std::string(kOversizedLineMessage) + "\"}}")
        << c.head << " " << c.bytes;
  }
  EXPECT_TRUE(finish(*broker, id, 1, R"({"jsonrpc":"2.0","id":"in-flight","result":{}})").ok());
  EXPECT_EQ(client->line(), R"({"jsonrpc":"2.0","id":"in-flight","result":{}})");
  // A line of exactly the limit (and a CR) is still delivered whole, once
  // nothing else is in flight.
  std::string largest = R"({"id":2,"p":")";
  largest.append(kLimit - largest.size() - 2, 'x').append("\"}");
  ASSERT_TRUE(client->send(largest + "\r\n"));
  auto delivered = events.wait_kind(id, McpConnectionKind::message, 2);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->message, largest);
  EXPECT_EQ(events.count(McpConnectionKind::message), 2u);
  EXPECT_EQ(events.count(McpConnectionKind::closed), 0u);
  stop(*broker);
}

// Bytes in flight are bounded too: a large line waits for room like the ninth one.
TEST_F(BrokerTest, LinesBeyondTheBytesInFlightAreAnsweredUntilOneIsFinished) {
  auto [client, id] = paired_client();
  const auto line_of = [](std::string_view line_id, std::size_t bytes) {
    std::string line = R"({"id":)" + std::string(line_id) + R"(,"p":")";
    line.append(bytes - line.size() - 2, 'x');
    return line + "\"}";
  };
  ASSERT_TRUE(client->send_line(line_of("1", kMaxPendingBytes / 2 + 1)));
  ASSERT_TRUE(events.wait_kind(id, McpConnectionKind::message, 1));
  ASSERT_TRUE(client->send_line(line_of("2", kMaxPendingBytes / 2)));
  EXPECT_EQ(client->line(), refusal_line(std::int64_t{2}, kLimitErrorCode, kTooManyPendingMessage));
  ASSERT_TRUE(client->send_line(line_of("3", kMaxPendingBytes / 2 - 1)));
  ASSERT_TRUE(events.wait_kind(id, McpConnectionKind::message, 2));
  ASSERT_TRUE(finish(*broker, id, 1, std::nullopt).ok());
  ASSERT_TRUE(client->send_line(line_of("4", kMaxPendingBytes / 2)));
  ASSERT_TRUE(events.wait_kind(id, McpConnectionKind::message, 3));
  EXPECT_EQ(events.count(McpConnectionKind::closed), 0u);
}

TEST_F(BrokerTest, KeepsServingAfterAHundredClientsConnectAndReset) {
  for (int i = 0; i < 100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(broker->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    linger reset{1, 0};  // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  // Connections still queued are accepted and evicted (or found gone); then
  // the broker serves a new client as before.
  std::unique_ptr<LineClient> client;
  const auto deadline = std::chrono::steady_clock::now() + kSafetyWait;
  while (std::chrono::steady_clock::now() < deadline) {
    client = std::make_unique<LineClient>(broker->port());
    if (client->pair() == std::string(kReadyLine)) break;
    client.reset();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(client);
  auto opened = events.wait_for([](const Recorded& r) { return r.kind == McpConnectionKind::opened; });
  ASSERT_TRUE(opened);
  const std::string id = opened->connection_id;
  ASSERT_TRUE(client->send_line(R"({"jsonrpc":"2.0","id":1,"method":"m"})"));
  ASSERT_TRUE(events.wait_kind(id, McpConnectionKind::message, 1));
  EXPECT_TRUE(finish(*broker, id, 1, R"({"jsonrpc":"2.0","id":1,"result":1})").ok());
  EXPECT_EQ(client->line(), R"({"jsonrpc":"2.0","id":1,"result":1})");
  EXPECT_FALSE(broker->stopped());
}

// A client that never reads: the writes stall, fail within the write limit,
// and the connection is closed rather than left with a half-written line.
TEST_F(BrokerTest, AClientThatNeverReadsLosesItsConnection) {
  auto [client, id] = paired_client();
  const std::string big = R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(kReplyLimit - 40, 'x') + "\"}";
  std::optional<FinishFailure> failure;
  for (std::uint64_t s = 1; s <= 8 && !failure; ++s) {
    ASSERT_TRUE(client->send_line(R"({"jsonrpc":"2.0","id":1,"method":"m"})"));
    ASSERT_TRUE(events.wait_kind(id, McpConnectionKind::message, s));
    auto finished = finish(*broker, id, s, big);
    if (!finished) failure = finished.error();
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, FinishFailure::write_failed);
  EXPECT_TRUE(events.wait_kind(id, McpConnectionKind::closed));
  auto [other, other_id] = paired_client();
  EXPECT_FALSE(other_id.empty());
}

TEST_F(BrokerTest, ToolsChangedNeedsAPairedConnectionAndOneInFlight) {
  LineClient unpaired(broker->port());
  ASSERT_TRUE(eventually([&] { return broker->connection_count() >= 1; }));
  auto refused = reserve_notification(*broker, "1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), NotifyFailure::not_paired);
  EXPECT_EQ(reserve_notification(*broker, "99").error(), NotifyFailure::no_connection);

  auto [client, id] = paired_client();
  auto reserved = reserve_notification(*broker, id);
  ASSERT_TRUE(reserved.ok());
  ASSERT_TRUE(*reserved);
  auto second = reserve_notification(*broker, id);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);  // already in flight: nothing to do
  EXPECT_TRUE(notify_tools_changed(**reserved).ok());
  EXPECT_EQ(client->line(), std::string(kToolsChangedLine));
  EXPECT_EQ(std::string(kToolsChangedLine).size() + 1, 62u);
  auto third = reserve_notification(*broker, id);
  ASSERT_TRUE(third.ok() && *third);
  EXPECT_TRUE(notify_tools_changed(**third).ok());
}

TEST_F(BrokerTest, StopClosesEveryPairedConnectionOnceAndRefusesLaterWork) {
  auto [a, a_id] = paired_client();
  auto [b, b_id] = paired_client();
  LineClient pairing_only(broker->port());
  ASSERT_TRUE(a->send_line("{}"));
  ASSERT_TRUE(events.wait_kind(a_id, McpConnectionKind::message, 1));
  stop(*broker);
  EXPECT_TRUE(a->closed());
  EXPECT_TRUE(b->closed());
  EXPECT_TRUE(pairing_only.closed());
  ASSERT_TRUE(events.wait_kind(a_id, McpConnectionKind::closed));
  ASSERT_TRUE(events.wait_kind(b_id, McpConnectionKind::closed));
  EXPECT_EQ(finish(*broker, a_id, 1, std::nullopt).error(), FinishFailure::stopped);
  EXPECT_EQ(reserve_notification(*broker, b_id).error(), NotifyFailure::stopped);
  ASSERT_TRUE(eventually([&] { return broker->connection_count() == 0; }));
  EXPECT_EQ(events.count(McpConnectionKind::closed), 2u);

  // A new broker counts connections from "1" again, under a new server id.
  RecordingSink next_events;
  auto next = start_server(next_events.sink(), kToken);
  ASSERT_TRUE(next.ok());
  EXPECT_NE((*next)->server_id(), broker->server_id());
  LineClient client((*next)->port());
  EXPECT_EQ(client.pair(), std::string(kReadyLine));
  auto opened = next_events.wait_kind("1", McpConnectionKind::opened);
  EXPECT_TRUE(opened.has_value());
  stop(**next);
}

// The pairing leaves OpenSSL's per-thread state on a connection's thread,
// freed only as the thread ends: that must be over when the broker is gone.
TEST(BrokerLifetime, ItsThreadsHaveEndedWhenTheBrokerIsGone) {
  RecordingSink events;
  auto probe = std::make_shared<thread_probe::ThreadExitProbe>();
  auto started = start_server(
      [probe, record = events.sink()](const contracts::McpConnectionEvent& event) {
        thread_probe::mark_thread(probe);
        return record(event);
      },
      kToken);
  ASSERT_TRUE(started.ok());
  std::shared_ptr<Broker> broker = std::move(started).value();
  LineClient client(broker->port());
  ASSERT_EQ(client.pair(), std::string(kReadyLine));
  ASSERT_TRUE(events.wait_kind("1", McpConnectionKind::opened));
  broker.reset();
  EXPECT_TRUE(probe->all_ended());
  EXPECT_EQ(events.count(McpConnectionKind::closed), 1u) << "the paired connection still says it closed";
  EXPECT_TRUE(client.closed());
}

TEST_F(BrokerTest, ASinkThatRefusesEndsTheConnection) {
  auto [client, id] = paired_client();
  events.refuse();
  ASSERT_TRUE(client->send_line("{}"));
  EXPECT_TRUE(client->closed());
  EXPECT_TRUE(events.wait_kind(id, McpConnectionKind::closed));
  disconnect(*broker, "no-such-connection");
}

TEST_F(BrokerTest, DisconnectEndsOneConnection) {
  auto [a, a_id] = paired_client();
  auto [b, b_id] = paired_client();
  disconnect(*broker, a_id);
  EXPECT_TRUE(a->closed());
  EXPECT_TRUE(events.wait_kind(a_id, McpConnectionKind::closed));
  ASSERT_TRUE(b->send_line("{}"));
  EXPECT_TRUE(events.wait_kind(b_id, McpConnectionKind::message, 1));
}

}  // namespace
}  // namespace corvane_zozi_lib::ai_mcp::broker
