#include "ai_mcp/broker/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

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
    if (broker) stop(*broker);
  }

  // A client that has paired, with the connection id the broker gave it.
  std::pair<std::unique_ptr<LineClient>, std::string> paired_client() {
    auto client = std::make_unique<LineClient>(broker->port());
    EXPECT_TRUE(client->send(pairing_line()));
    EXPECT_EQ(client->line(), std::string(kReadyLine));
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
  ASSERT_TRUE(client->send_line(""));
  auto first = events.wait_kind(id, McpConnectionKind::message, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}");
  auto blank = events.wait_kind(id, McpConnectionKind::message, 2);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->message, "");

  // The blank line is remembered with id null; replies may come in any order.
  EXPECT_TRUE(finish(*broker, id, 2, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700}})").ok());
  EXPECT_TRUE(finish(*broker, id, 1, R"({"jsonrpc":"2.0","id":7,"result":{}})").ok());
  EXPECT_EQ(client->line(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700}})");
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

// A valid pairing line padded with spaces to `bytes`.
std::string padded_pairing(std::size_t bytes) {
  std::string line = R"({"version":1,"token":")" + kToken + "\"}";
  line.resize(bytes, ' ');
  return line;
}

// Pairing lines that must close the connection without a reply or an event.
TEST_F(BrokerTest, RefusedPairingLinesCloseSilently) {
  const std::string other_case = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF";
  const std::vector<std::string> refused = {
      R"({"version":1.0,"token":")" + kToken + "\"}",
      R"({"version":256,"token":")" + kToken + "\"}",
      R"({"version":-1,"token":")" + kToken + "\"}",
      R"({"version":2,"token":")" + kToken + "\"}",
      R"({"version":1,"token":")" + kToken + R"(","token":")" + kToken + "\"}",
      R"({"version":1,"token":")" + kToken + R"(","extra":0})",
      R"({"version":1,"token":")" + kToken + "\"} x",
      R"({"version":1,"token":")" + kToken.substr(1) + "\"}",
      R"({"version":1,"token":")" + other_case + "\"}",
      padded_pairing(1025),
      "not json",
  };
  for (const std::string& line : refused) {
    LineClient client(broker->port());
    ASSERT_TRUE(client.send_line(line));
    EXPECT_TRUE(client.closed()) << line;
  }
  EXPECT_TRUE(events.events().empty());

  // Padded to exactly 1024 bytes and ended by CR LF: accepted.
  LineClient client(broker->port());
  ASSERT_TRUE(client.send(padded_pairing(1024) + "\r\n"));
  EXPECT_EQ(client.line(), std::string(kReadyLine));
}

TEST_F(BrokerTest, APairingLineTricklingPastThreeSecondsIsRefused) {
  LineClient client(broker->port());
  const std::string line = pairing_line();
  std::thread trickle([&] {
    for (std::size_t i = 0; i < 5; ++i) {
      if (!client.send(line.substr(i, 1))) return;
      std::this_thread::sleep_for(1s);
    }
  });
  EXPECT_TRUE(client.closed());
  trickle.join();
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
  std::vector<std::unique_ptr<LineClient>> admitted;
  for (int i = 0; i < 8; ++i) admitted.push_back(std::make_unique<LineClient>(broker->port()));
  // Admission happens on the accept thread: wait until all eight count.
  for (int i = 0; i < 400 && broker->connection_count() < 8; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(broker->connection_count(), 8u);
  {
    LineClient ninth(broker->port());
    EXPECT_EQ(ninth.line(), std::string(kSessionLimitLine));
    EXPECT_TRUE(ninth.closed());
  }
  admitted.front()->shutdown();
  for (int i = 0; i < 400 && broker->connection_count() > 7; ++i) std::this_thread::sleep_for(25ms);
  LineClient next(broker->port());
  ASSERT_TRUE(next.send(pairing_line()));
  EXPECT_EQ(next.line(), std::string(kReadyLine));
  EXPECT_EQ(events.count(McpConnectionKind::closed), 0u);
}

TEST(BrokerRate, TheSixtyFirstLineOfAWindowCloses) {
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
  std::string burst = pairing_line();
  for (int i = 0; i < 61; ++i) burst += "{}\n";
  ASSERT_TRUE(client.send(burst));
  EXPECT_EQ(client.line(), std::string(kReadyLine));
  EXPECT_TRUE(client.closed());
  ASSERT_TRUE(events.wait_kind("1", McpConnectionKind::closed));
  EXPECT_EQ(events.count(McpConnectionKind::message), 60u);
  stop(*holder);
}

TEST_F(BrokerTest, TheNinthPendingLineCloses) {
  auto [client, id] = paired_client();
  for (std::uint64_t s = 1; s <= 8; ++s) {
    ASSERT_TRUE(client->send_line("{}"));
    ASSERT_TRUE(events.wait_kind(id, McpConnectionKind::message, s));
  }
  // Finishing one (without a response) makes room for one more.
  ASSERT_TRUE(finish(*broker, id, 3, std::nullopt).ok());
  ASSERT_TRUE(client->send_line("{}"));
  ASSERT_TRUE(events.wait_kind(id, McpConnectionKind::message, 9));
  ASSERT_TRUE(client->send_line("{}"));
  EXPECT_TRUE(events.wait_kind(id, McpConnectionKind::closed));
  for (const Recorded& r : events.events()) EXPECT_FALSE(r.connection_id == id && r.sequence == 10);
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
  // Connections still queued or pairing may hold the slots for up to the
  // pairing time; then the broker serves a new client as before.
  std::unique_ptr<LineClient> client;
  const auto deadline = std::chrono::steady_clock::now() + kSafetyWait;
  while (std::chrono::steady_clock::now() < deadline) {
    client = std::make_unique<LineClient>(broker->port());
    ASSERT_TRUE(client->send(pairing_line()));
    auto reply = client->line();
    if (reply == std::string(kReadyLine)) break;
    EXPECT_EQ(reply, std::string(kSessionLimitLine));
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
  for (int i = 0; i < 400 && broker->connection_count() < 1; ++i) std::this_thread::sleep_for(25ms);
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
  for (int i = 0; i < 400 && broker->connection_count() > 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(events.count(McpConnectionKind::closed), 2u);

  // A new broker counts connections from "1" again, under a new server id.
  RecordingSink next_events;
  auto next = start_server(next_events.sink(), kToken);
  ASSERT_TRUE(next.ok());
  EXPECT_NE((*next)->server_id(), broker->server_id());
  LineClient client((*next)->port());
  ASSERT_TRUE(client.send(pairing_line()));
  EXPECT_EQ(client.line(), std::string(kReadyLine));
  auto opened = next_events.wait_kind("1", McpConnectionKind::opened);
  EXPECT_TRUE(opened.has_value());
  stop(**next);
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
