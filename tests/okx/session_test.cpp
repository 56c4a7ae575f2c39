// The OKX realtime sessions against the fake OKX WebSocket and REST
// servers: the exact op texts, status events, switching on one connection,
// supersession, refused subscriptions retried and the pause between
// reconnects.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/fake_okx_rest.h"
#include "fakes/fake_okx_ws.h"
#include "market_providers/okx/sessions.h"
#include "net/shared_clients.h"

namespace corvane_zozi_lib::market_providers::okx {
namespace {

using Clock = std::chrono::steady_clock;
using contracts::Resolution;

// Collects what the sessions emit so a test can wait for it. Session threads append under `mutex_`
// while the test thread waits on `changed_` or takes a copy. The public and business sessions of
// one start share a sink, so their events arrive interleaved in one list.
class WaitingSink final : public market_adapter::RealtimeSink {
 public:
  Result<Unit, AppError> emit(market_adapter::RealtimeEvent event) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({Clock::now(), std::move(event)});
    }
    // Notified after the lock's scope has ended, so a woken waiter does not block at once on a
    // mutex the emitter still holds.
    changed_.notify_all();
    return Unit{};
  }

  // The time is taken when the event reaches the sink. The back-off tests subtract these stamps,
  // which is why the clock is a steady one.
  struct Stamped {
    Clock::time_point at;
    market_adapter::RealtimeEvent event;
  };

  // Waits (up to 30 s) until `done` holds for the events so far.
  bool wait_until(const std::function<bool(const std::vector<Stamped>&)>& done) {
    std::unique_lock lock(mutex_);
    // The predicate is tested first, so events that came before the call count too. It runs with
    // `mutex_` held and must use the vector it is given: calling `events()` from inside it would
    // lock the same mutex twice. At the limit the result is whatever `done` says then.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done(events_); });
  }

  // Returns a copy, so a test can walk the list while session threads keep appending to the
  // original.
  std::vector<Stamped> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Stamped> events_;
};

// Flattens the status events to text in arrival order and skips other events. A status
// "reconnecting" with message "bye" becomes "reconnecting:bye"; without a message the status
// stands alone, with no colon.
std::vector<std::string> statuses(const std::vector<WaitingSink::Stamped>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto* s = std::get_if<contracts::RealtimeStatusEvent>(&e.event.body)) {
      out.push_back(s->status + (s->message ? ":" + *s->message : ""));
    }
  }
  return out;
}

template <typename T>
std::size_t count_of(const std::vector<WaitingSink::Stamped>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += std::holds_alternative<T>(e.event.body) ? 1 : 0;
  return n;
}

// Gives every test its own pair of fake servers and its own request id cell. `current_` is the
// control line to the sessions: a request is live while the cell holds its id, so storing another
// number supersedes or stops it.
class OkxSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = fakes::FakeOkxWs::start();
    ASSERT_TRUE(ws.ok()) << ws.error();
    ws_ = std::move(ws).value();
    auto rest = fakes::FakeOkxRest::start();
    ASSERT_TRUE(rest.ok()) << rest.error();
    rest_fake_ = std::move(rest).value();
    rest_.base = rest_fake_->base_url();
    // The return type is spelled out because a lambda without it would deduce a plain value and
    // hand back a copy instead of the shared client's reference.
    rest_.client = []() -> const Result<net::HttpClient, AppError>& { return net::shared_market_http_client(); };
    stream_.base = ws_->base_url();
  }

  void TearDown() override { current_->store(1'000'000); }  // leaves the sessions idle

  // Also stores `id` in the shared cell, so the new request becomes the current one here, before
  // `start_realtime` is called. Whatever ran under the previous id is superseded from this moment.
  market_adapter::RealtimeRequest request(std::uint64_t id, bool swap = false) {
    current_->store(id);
    return market_adapter::RealtimeRequest{swap ? "OKX_SWAP:BTC-USDT-SWAP" : "OKX:BTC-USDT",
                                           swap ? "okx_swap" : "okx_spot",
                                           current_,
                                           id,
                                           contracts::SymbolKind::crypto,
                                           Resolution::m1};
  }

  // Polls, because ops are recorded by the fake server and no sink event announces them. True
  // means at least `count` ops have arrived on `path`; more may follow.
  bool wait_for_ops(const std::string& path, std::size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (ws_->ops(path).size() < count) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::unique_ptr<fakes::FakeOkxWs> ws_;
  std::unique_ptr<fakes::FakeOkxRest> rest_fake_;
  RestEndpoint rest_;
  StreamEndpoint stream_;
  // Shared ownership lets the requests handed to the sessions keep the cell alive on their own. It
  // starts at 0, an id no test here requests.
  std::shared_ptr<market_adapter::RealtimeRequestIdCell> current_ =
      std::make_shared<market_adapter::RealtimeRequestIdCell>(0);
};

TEST_F(OkxSessions, StartStreamsSwitchesOnTheSameConnectionAndUnsubscribesOnStop) {
  auto sink = std::make_shared<WaitingSink>();
  ASSERT_TRUE(start_realtime(OkxMarket::spot, rest_, stream_, request(41), sink).ok());
  // Depth comes from the public session, trades and bars from the business one. Waiting for all
  // three shows that both are subscribed under id 41 before the switch; a faster switch could
  // replace the first command before its subscribe op was sent.
  ASSERT_TRUE(sink->wait_until([](const auto& events) {
    return count_of<contracts::RealtimeDepthEvent>(events) > 0 && count_of<contracts::RealtimeTradeEvent>(events) > 0 &&
           count_of<contracts::RealtimeBarEvent>(events) > 0;
  }));
  const auto first = sink->events();
  EXPECT_EQ(statuses(first).front(), "connecting");
  EXPECT_NE(std::find(statuses(first).begin(), statuses(first).end(), "connected"), statuses(first).end());
  EXPECT_TRUE(rest_fake_->requests().empty());  // spot needs no contract spec

  // A new start switches both sessions on their open connections.
  auto second = std::make_shared<WaitingSink>();
  ASSERT_TRUE(start_realtime(OkxMarket::spot, rest_, stream_, request(42), second).ok());
  ASSERT_TRUE(
      second->wait_until([](const auto& events) { return count_of<contracts::RealtimeTradeEvent>(events) > 0; }));
  // A stop moves the current id on: the sessions unsubscribe.
  current_->store(43);
  // Four ops per path: subscribe and unsubscribe for request 41, then the same pair for 42.
  ASSERT_TRUE(wait_for_ops("/ws/v5/public", 4));
  ASSERT_TRUE(wait_for_ops("/ws/v5/business", 4));
  // The full list fixes the order as well: the old subscription is dropped under its own id, 41PU,
  // before the new one is opened as 42PS. The instrument is the same in both, so only the ids tell
  // the requests apart.
  EXPECT_EQ(ws_->ops("/ws/v5/public"),
            (std::vector<std::string>{
                R"({"args":[{"channel":"books5","instId":"BTC-USDT"}],"id":"41PS","op":"subscribe"})",
                R"({"args":[{"channel":"books5","instId":"BTC-USDT"}],"id":"41PU","op":"unsubscribe"})",
                R"({"args":[{"channel":"books5","instId":"BTC-USDT"}],"id":"42PS","op":"subscribe"})",
                R"({"args":[{"channel":"books5","instId":"BTC-USDT"}],"id":"42PU","op":"unsubscribe"})"}));
  // Bars and trades travel in one op, so the business session too sends a single subscribe per
  // request.
  EXPECT_EQ(ws_->ops("/ws/v5/business")[0],
            R"({"args":[{"channel":"candle1m","instId":"BTC-USDT"},{"channel":"trades-all","instId":"BTC-USDT"}],)"
            R"("id":"41BS","op":"subscribe"})");
  EXPECT_EQ(ws_->ops("/ws/v5/business")[3],
            R"({"args":[{"channel":"candle1m","instId":"BTC-USDT"},{"channel":"trades-all","instId":"BTC-USDT"}],)"
            R"("id":"42BU","op":"unsubscribe"})");
  EXPECT_EQ(ws_->connection_count(), 2u);  // one per session, reused across the switch
  // Pushes still in flight for request 41 must not leak into the second sink.
  for (const auto& e : second->events()) EXPECT_EQ(e.event.header().request_id, 42u);
}

TEST_F(OkxSessions, SwapStartLoadsTheContractSpecOnceAndConvertsSizes) {
  auto sink = std::make_shared<WaitingSink>();
  ASSERT_TRUE(start_realtime(OkxMarket::swap, rest_, stream_, request(7, true), sink).ok());
  ASSERT_TRUE(start_realtime(OkxMarket::swap, rest_, stream_, request(8, true), sink).ok());
  // Checked as soon as both starts have returned, without waiting for events: the spec is loaded
  // inside `start_realtime`, and the second start finds the one the first loaded.
  EXPECT_EQ(rest_fake_->requests().size(), 1u);
  // One sink serves both starts, so a trade alone proves nothing about the second. The wait looks
  // for a trade carrying request id 8.
  ASSERT_TRUE(sink->wait_until([](const auto& events) {
    for (const auto& e : events) {
      if (auto* t = std::get_if<contracts::RealtimeTradeEvent>(&e.event.body)) return t->header.request_id == 8;
    }
    return false;
  }));
  // Trades of request 7 still in the list are checked as well, so the conversion has to hold with
  // a freshly loaded spec and with a reused one.
  for (const auto& e : sink->events()) {
    if (auto* t = std::get_if<contracts::RealtimeTradeEvent>(&e.event.body)) {
      EXPECT_DOUBLE_EQ(t->quantity, 0.02);  // 2 contracts of 0.01 BTC
    }
  }
}

TEST_F(OkxSessions, AFailedContractSpecIsNotCachedAndStartsNothing) {
  rest_fake_->set_override([](const fakes::FakeRequest&) { return fakes::okx_reply("[]"); });
  auto sink = std::make_shared<WaitingSink>();
  auto request_9 = request(9, true);
  // A different instrument from the other swap test's, so a BTC spec loaded earlier in the same
  // process cannot answer for this one.
  request_9.symbol = "OKX_SWAP:ETH-USDT-SWAP";
  auto failed = start_realtime(OkxMarket::swap, rest_, stream_, request_9, sink);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "OKX SWAP 合约规格为空");
  // "connecting" goes out before the spec is asked for. Nothing follows it, because the start
  // fails before any session has work to do.
  EXPECT_EQ(statuses(sink->events()), std::vector<std::string>{"connecting"});
  rest_fake_->set_override(nullptr);
  // The same request can be used again because the cell still holds 9.
  EXPECT_TRUE(start_realtime(OkxMarket::swap, rest_, stream_, request_9, sink).ok());
  // One request for the failed load and one for the repeat. Had the empty answer been cached, the
  // second start would have failed without a request.
  EXPECT_EQ(rest_fake_->requests().size(), 2u);
}

TEST_F(OkxSessions, ARefusedSubscribeIsRetriedOnTheBackOffPaceUntilItPasses) {
  // Both passes run against the same fake server, whose list of ops keeps growing. Each pass
  // therefore has its own request id, 20 or 21, to keep its ops countable.
  for (auto behaviour : {fakes::FakeOkxWs::Behaviour::error_without_arg, fakes::FakeOkxWs::Behaviour::error_with_arg}) {
    const bool without_arg = behaviour == fakes::FakeOkxWs::Behaviour::error_without_arg;
    SCOPED_TRACE(without_arg ? "error without arg" : "error with arg");
    // Set before the start, so the very first subscribe of the pass is already refused.
    ws_->set_behaviour(behaviour);
    auto sink = std::make_shared<WaitingSink>();
    const std::uint64_t id = without_arg ? 20 : 21;
    ASSERT_TRUE(start_realtime(OkxMarket::spot, rest_, stream_, request(id), sink).ok());
    const std::string refused = without_arg ? "reconnecting:OKX WebSocket 60018: Wrong URL or channel"
                                            : "reconnecting:OKX WebSocket 60012: Invalid request";
    // Returns the arrival times of the refusals, from both sessions together. Only the message is
    // compared here; the status word is checked by the loop at the end of the pass.
    auto refusals = [&](const std::vector<WaitingSink::Stamped>& events) {
      std::vector<Clock::time_point> at;
      for (const auto& e : events) {
        auto* s = std::get_if<contracts::RealtimeStatusEvent>(&e.event.body);
        if (s && "reconnecting:" + s->message.value_or("") == refused) at.push_back(e.at);
      }
      return at;
    };
    // Without a new command each session subscribes again, a second after
    // its first refusal, and reports the venue's message each time.
    ASSERT_TRUE(sink->wait_until([&](const auto& events) { return refusals(events).size() >= 4; }));
    const auto at = refusals(sink->events());
    // Among the first three refusals at least two belong to the same session, since there are only
    // two sessions. Those two are a back-off second apart, so the span from first to third covers
    // it; 900 ms leaves room for timer noise.
    EXPECT_GE(at[2] - at[0], std::chrono::milliseconds(900));
    const std::string subscribe = R"({"args":[{"channel":"books5","instId":"BTC-USDT"}],"id":")" + std::to_string(id) +
                                  R"(PS","op":"subscribe"})";
    const auto public_ops = ws_->ops("/ws/v5/public");
    // The identical text has to appear at least twice: a retry repeats the op under the same
    // request id instead of taking a new one.
    EXPECT_GE(std::count(public_ops.begin(), public_ops.end(), subscribe), 2);

    // Once the venue accepts, the chart recovers on its own.
    ws_->set_behaviour(fakes::FakeOkxWs::Behaviour::stream);
    // Depth proves that the public session recovered and a bar that the business session did. The
    // two "connected" statuses stand for one from each.
    ASSERT_TRUE(sink->wait_until([](const auto& events) {
      auto s = statuses(events);
      return count_of<contracts::RealtimeDepthEvent>(events) > 0 && count_of<contracts::RealtimeBarEvent>(events) > 0 &&
             std::count(s.begin(), s.end(), "connected") >= 2;
    }));
    for (const auto& s : statuses(sink->events())) {
      if (s != "connecting" && s != "connected") {
        EXPECT_EQ(s, refused);
      }
    }
    // Moves the cell off this pass's id, so its sessions are no longer current when the next pass
    // changes the server's behaviour.
    current_->store(99);
  }
}

TEST_F(OkxSessions, RepeatedFailuresBackOff) {
  ws_->set_behaviour(fakes::FakeOkxWs::Behaviour::close_after_connect);
  auto sink = std::make_shared<WaitingSink>();
  ASSERT_TRUE(start_realtime(OkxMarket::spot, rest_, stream_, request(30), sink).ok());
  // Reconnecting statuses of the public session only (the business one
  // fails alike): at once, then after 1 s, then after 2 s.
  auto public_failures = [](const std::vector<WaitingSink::Stamped>& events) {
    std::vector<Clock::time_point> at;
    for (const auto& e : events) {
      auto* s = std::get_if<contracts::RealtimeStatusEvent>(&e.event.body);
      // Nothing in the event tells the two sessions apart, so failures of both are collected. That
      // is why the wait below asks for 8, four from each.
      if (s && s->status == "reconnecting") at.push_back(e.at);
    }
    return at;
  };
  ASSERT_TRUE(sink->wait_until([&](const auto& events) { return public_failures(events).size() >= 8; }));
  const auto at = public_failures(sink->events());
  // Both sessions fail in step; the 7th failure (4th of a session) comes at
  // least 1 + 2 s after the 3rd (2nd of a session) minus scheduling noise.
  EXPECT_GE(at[6] - at[2], std::chrono::milliseconds(2500));
  // A "connected" status would fail this loop too: a server that closes straight after the connect
  // must not make the chart look live.
  for (const auto& s : statuses(sink->events())) {
    if (s != "connecting") {
      EXPECT_EQ(s, "reconnecting:服务器关闭连接");
    }
  }
}

// Matches the start only, because some messages go on with error text from a library or the
// system. An empty prefix would match any status.
bool has_status_prefix(const std::vector<WaitingSink::Stamped>& events, const std::string& prefix) {
  for (const auto& s : statuses(events)) {
    if (s.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Builds one depth push. `bids` and `asks` are raw JSON arrays pasted in unquoted, so a caller can
// pass any book shape, a malformed one included.
std::string books5(const std::string& inst, const std::string& bids, const std::string& asks) {
  return R"({"arg":{"channel":"books5","instId":")" + inst + R"("},"data":[{"bids":)" + bids + R"(,"asks":)" + asks +
         R"(,"ts":"1704103200000"}]})";
}

TEST_F(OkxSessions, BadFramesDropTheConnectionWithTheirReason) {
  const std::string good = books5("BTC-USDT", R"([["100","1"]])", R"([["101","1"]])");
  struct Case {
    const char* name;
    std::function<void(fakes::FakeStreamSession&)> script;
    std::string status_prefix;  // empty: no status; the session reconnects silently
  };
  // A prefix that ends in a colon leaves the detail after it open. The oversized frame is
  // 1,048,576 spaces and must fail as a read error, not a JSON one, so the size limit has to act
  // before the parser sees the text.
  const std::vector<Case> cases = {
      {"binary", [](auto& s) { s.send_binary("x"); }, ""},
      {"invalid json", [](auto& s) { s.send_text("{"); }, "reconnecting:OKX WebSocket JSON 无效："},
      {"invalid utf-8", [](auto& s) { s.send_text("{\"a\":\"\xff\"}"); }, "reconnecting:OKX WebSocket "},
      {"10,000 nested arrays", [](auto& s) { s.send_text(std::string(10'000, '[') + std::string(10'000, ']')); },
       "reconnecting:OKX WebSocket JSON 无效："},
      {"close with reason", [](auto& s) { s.close("bye"); }, "reconnecting:bye"},
      {"close without reason", [](auto& s) { s.close(""); }, "reconnecting:服务器关闭连接"},
      {"oversized frame", [](auto& s) { s.send_text(std::string(1024 * 1024, ' ')); },
       "reconnecting:OKX WebSocket 读取失败："},
      {"six levels",
       [](auto& s) {
         // Six bids from 106 down to 101 under an ask of 107 are sorted and not crossed, so the
         // number of levels is the one thing wrong with this book.
         s.send_text(books5("BTC-USDT", R"([["106","1"],["105","1"],["104","1"],["103","1"],["102","1"],["101","1"]])",
                            R"([["107","1"]])"));
       },
       "reconnecting:OKX bids 盘口无效"},
      {"push without arg", [](auto& s) { s.send_text(R"({"data":[1]})"); }, "reconnecting:OKX 推送缺少 arg"},
  };
  // Each case gets its own server, so connection counts start from zero and no script carries over
  // to the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = fakes::FakeOkxWs::start();
    ASSERT_TRUE(ws.ok());
    // The hook captures a copy, so the fake owns its script and does not depend on the loop's `c`.
    auto script = c.script;
    (*ws)->set_after_subscribe([script](fakes::FakeStreamSession& s, const std::string& path) {
      // The business session is left alone, so a reconnect in a case is the public session's
      // doing.
      if (path == "/ws/v5/public") script(s);
    });
    StreamEndpoint stream{(*ws)->base_url(), {}};
    auto sink = std::make_shared<WaitingSink>();
    // The id comes from the position in the table: the first case gets 100, the ninth 108. The
    // loop has to take `c` by reference, or the pointer difference would be meaningless.
    const std::uint64_t id = 100 + (&c - cases.data());
    ASSERT_TRUE(start_realtime(OkxMarket::spot, rest_, stream, request(id), sink).ok());
    if (c.status_prefix.empty()) {
      // The session reconnects (a third connection) and reports nothing.
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      while ((*ws)->connection_count() < 3 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_GE((*ws)->connection_count(), 3u);
      EXPECT_FALSE(has_status_prefix(sink->events(), "reconnecting"));
    } else {
      EXPECT_TRUE(sink->wait_until([&](const auto& events) { return has_status_prefix(events, c.status_prefix); }))
          << ::testing::PrintToString(statuses(sink->events()));
    }
    // Retires this case's request before its server goes out of scope at the end of the loop body.
    current_->store(id + 1'000'000);
  }
}

TEST_F(OkxSessions, CrossedBooksAndOtherInstrumentsAreSkippedOnTheSameConnection) {
  ws_->set_after_subscribe([](fakes::FakeStreamSession& s, const std::string& path) {
    if (path != "/ws/v5/public") return;
    // A bid of 105 above an ask of 104 is a crossed book. The next frame is sound but names
    // another instrument, and only the third should come out as depth.
    s.send_text(books5("BTC-USDT", R"([["105","1"]])", R"([["104","1"]])"));
    s.send_text(books5("ETH-USDT", R"([["1","1"]])", R"([["2","1"]])"));
    s.send_text(books5("BTC-USDT", R"([["100","1"]])", R"([["101","1"]])"));
  });
  auto sink = std::make_shared<WaitingSink>();
  ASSERT_TRUE(start_realtime(OkxMarket::spot, rest_, stream_, request(60), sink).ok());
  ASSERT_TRUE(sink->wait_until([](const auto& events) { return count_of<contracts::RealtimeDepthEvent>(events) > 0; }));
  std::vector<contracts::RealtimeDepthEvent> depths;
  for (const auto& e : sink->events()) {
    if (auto* d = std::get_if<contracts::RealtimeDepthEvent>(&e.event.body)) depths.push_back(*d);
  }
  // Frames of one connection arrive in order, so once the good book is here the two before it have
  // been handled. One depth event therefore means both were skipped, and the price of 100
  // identifies the third.
  ASSERT_EQ(depths.size(), 1u);
  EXPECT_EQ(depths[0].bids[0].price, 100.0);
  EXPECT_FALSE(has_status_prefix(sink->events(), "reconnecting"));
  // The business session connects on its own thread and may not be there yet;
  // a dropped public connection would make a third.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (ws_->connection_count() < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ws_->connection_count(), 2u);
}

TEST_F(OkxSessions, PingAfterSilence) {
  ws_->set_after_subscribe([](fakes::FakeStreamSession&, const std::string&) {});  // then silence
  // Shortens the silence limit so that two pings fit well inside the test's deadline. It has to be
  // set before the start, which is given `stream_`.
  stream_.ping_after = std::chrono::milliseconds(300);
  auto sink = std::make_shared<WaitingSink>();
  ASSERT_TRUE(start_realtime(OkxMarket::spot, rest_, stream_, request(70), sink).ok());
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  auto pings = [&] {
    std::size_t n = 0;
    // The comparison adds 1 or 0. Pings from the business session are left out, so two here mean
    // one session pinged repeatedly.
    for (const auto& r : ws_->received()) n += r.path == "/ws/v5/public" && r.text == "ping";
    return n;
  };
  while (pings() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(pings(), 2u);  // answered with "pong", which counts as activity
  // Still one connection per session: silence that is answered by pongs must not be taken for a
  // dead link.
  EXPECT_EQ(ws_->connection_count(), 2u);
}

TEST_F(OkxSessions, AWakeEndsAWaitingRead) {
  auto connection = connect_ws(ws_->base_url() + "/ws/v5/public", {});
  ASSERT_TRUE(connection.ok()) << connection.error();
  const auto start = Clock::now();
  // The wake may come before the read below has begun, and it must end that read all the same. The
  // raw pointer stays valid because the thread is joined before `connection` goes away.
  std::thread waker([raw = connection->get()] { raw->wake(); });
  const auto outcome = (*connection)->read(std::chrono::seconds(30));
  waker.join();
  EXPECT_EQ(outcome.kind, net::ReadOutcome::Kind::idle);
  // Shows that the wake ended the read: one that ran to its own 30 s limit would fail here.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST(OkxCommandChannel, KeepsOnlyTheNewestWaitingCommand) {
  CommandChannel channel;
  EXPECT_FALSE(channel.take_latest().has_value());
  // Ids 1 and 2 are overwritten before anyone takes them. A session that was busy goes straight to
  // the newest request instead of replaying the ones in between.
  for (std::uint64_t id = 1; id <= 3; ++id) {
    SessionCommand command;
    command.subscription.request_id = id;
    channel.send(std::move(command));
  }
  auto latest = channel.take_latest();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->subscription.request_id, 3u);
  // Taking a command empties the channel, so the same one is not carried out twice.
  EXPECT_FALSE(channel.take_latest().has_value());
  // A wait ends at its limit without a command, and at once with one sent
  // from another thread.
  EXPECT_FALSE(channel.wait_latest(Clock::now() + std::chrono::milliseconds(20)).has_value());
  std::thread sender([&channel] {
    SessionCommand command;
    command.subscription.request_id = 9;
    channel.send(std::move(command));
  });
  // Without a limit the wait ends only by a command. It has to work in either order, as the sender
  // may run before the wait starts.
  auto woken = channel.wait_latest(std::nullopt);
  // Joined before the ASSERT, because a failed one returns at once and destroying a thread that is
  // still joinable ends the process.
  sender.join();
  ASSERT_TRUE(woken.has_value());
  EXPECT_EQ(woken->subscription.request_id, 9u);
}

TEST(OkxSubscriptionOps, IdsAndChannels) {
  auto cell = std::make_shared<market_adapter::RealtimeRequestIdCell>(42);
  market_adapter::RealtimeRequest r{"OKX:ETH-BTC",  "okx_spot", cell, 42, contracts::SymbolKind::crypto,
                                    Resolution::m60};
  // The op id is the request id, then B or P for the channel, then U or S for the operation: 42,
  // business, unsubscribe gives 42BU. The instrument loses its "OKX:" prefix, and `m60` becomes
  // candle1H, where `m1` in the session test gives candle1m.
  EXPECT_EQ(subscription_op(SessionChannel::business_channel, r, "unsubscribe"),
            R"({"args":[{"channel":"candle1H","instId":"ETH-BTC"},{"channel":"trades-all","instId":"ETH-BTC"}],)"
            R"("id":"42BU","op":"unsubscribe"})");
  EXPECT_EQ(subscription_op(SessionChannel::public_channel, r, "subscribe"),
            R"({"args":[{"channel":"books5","instId":"ETH-BTC"}],"id":"42PS","op":"subscribe"})");
}

TEST(OkxConnect, FailuresNameTheirStep) {
  auto refusing = fakes::RefusingPort::open();
  ASSERT_TRUE(refusing.ok());
  auto refused = connect_ws("ws://127.0.0.1:" + std::to_string((*refusing)->port()) + "/ws/v5/public", {});
  ASSERT_FALSE(refused.ok());
  // Only the start is compared, since the system's own error text follows the colon.
  EXPECT_EQ(refused.error().rfind("OKX WebSocket TCP 连接失败：", 0), 0u) << refused.error();

  // A plain HTTP server accepts the TCP connection but answers 200, where a WebSocket upgrade
  // needs 101. The failure thus moves one step on, from the connect to the handshake.
  auto http = fakes::FakeHttpServer::start([](const fakes::FakeRequest&) { return fakes::FakeResponse{}; });
  ASSERT_TRUE(http.ok());
  auto not_ws = connect_ws("ws://127.0.0.1:" + std::to_string((*http)->port()) + "/ws/v5/public", {});
  ASSERT_FALSE(not_ws.ok());
  EXPECT_EQ(not_ws.error(), "OKX WebSocket 握手返回 HTTP 200");
}

}  // namespace
}  // namespace corvane_zozi_lib::market_providers::okx
