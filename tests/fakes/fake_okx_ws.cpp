/*
 * Plays the server side of OKX WebSocket sessions: it logs client texts, answers pings and ops,
 * and pushes generated market data. Each connection runs serve(), which keeps its subscriptions in
 * a local map, so connections do not see each other's channels. The behaviour, the script and the
 * log are shared between connections and the test, through an atomic and a mutex. A script has to
 * be set before the client connects, because serve() copies it at the start.
 */
#include "fakes/fake_okx_ws.h"

#include <chrono>
#include <map>
#include <set>

#include "json/reader.h"

namespace corvane_zozi_lib::fakes {
namespace {

constexpr std::int64_t kFirstTradeMs = 1'704'103'200'000;  // 2024-01-01 10:00 UTC

// n is the number of pushes already sent on the channel. Timestamps advance one second per push,
// and the sequence and trade ids grow with n, so a client sees ordered data.
std::string push_for(const std::string& channel, const std::string& inst_id, std::int64_t n) {
  const std::string arg = R"({"arg":{"channel":")" + channel + R"(","instId":")" + inst_id + R"("},"data":[)";
  const std::int64_t ts = kFirstTradeMs + n * 1'000;
  if (channel == "books5") {
    return arg + R"({"asks":[["42001","2","0","1"],["42002","1","0","1"]],"bids":[["42000","1","0","3"],)" +
           R"(["41999","4","0","2"]],"ts":")" + std::to_string(ts) + R"(","seqId":")" + std::to_string(1000 + n) +
           R"("}]})";
  }
  if (channel == "trades-all") {
    return arg + R"({"instId":")" + inst_id + R"(","tradeId":")" + std::to_string(500 + n) +
           R"(","px":"42000.5","sz":"2","side":"buy","ts":")" + std::to_string(ts) + R"("}]})";
  }
  // A candle channel: the forming minute.
  const std::int64_t open = ts - ts % 60'000;
  // The open time is rounded down to the minute: pushes 0 to 59 update one candle and push 60
  // opens the next. The final "0" marks the candle as unfinished. Every channel name not handled
  // above gets this row.
  return arg + R"([")" + std::to_string(open) + R"(","42000","42010","41990","42005","12","24","504000","0"]]})";
}

}  // namespace

Result<std::unique_ptr<FakeOkxWs>, std::string> FakeOkxWs::start(std::optional<TlsIdentity> tls) {
  std::unique_ptr<FakeOkxWs> fake(new FakeOkxWs());
  // The handler keeps a raw pointer, which stays valid when the unique_ptr is moved to the caller.
  // server_ is the last member, so it is destroyed before the mutex and log the handler uses.
  FakeOkxWs* self = fake.get();
  FakeStreamOptions options;
  options.tls = std::move(tls);
  auto server = FakeStreamServer::start([self](FakeStreamSession& session) { self->serve(session); }, options);
  if (!server) return make_err(std::move(server).error());
  fake->server_ = std::move(server).value();
  return fake;
}

void FakeOkxWs::set_after_subscribe(AfterSubscribe script) {
  std::lock_guard lock(mutex_);
  after_subscribe_ = std::move(script);
}

void FakeOkxWs::record(const std::string& path, const std::string& text) {
  std::lock_guard lock(mutex_);
  received_.push_back({path, text});
}

std::vector<FakeOkxWs::Received> FakeOkxWs::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// received() takes the lock and returns a copy, so this must not be called with mutex_ held.
std::vector<std::string> FakeOkxWs::ops(const std::string& path) const {
  std::vector<std::string> out;
  for (const auto& r : received()) {
    if (r.path == path && r.text != "ping") out.push_back(r.text);
  }
  return out;
}

void FakeOkxWs::serve(FakeStreamSession& session) {
  const std::string path = session.target();
  // Checked once per connection; a later switch to this behaviour leaves open connections alone.
  if (behaviour_.load() == Behaviour::close_after_connect) {
    session.close("");
    return;
  }
  // Subscribed channels: "channel instId" -> pushes sent.
  std::map<std::pair<std::string, std::string>, std::int64_t> channels;
  AfterSubscribe script;
  {
    std::lock_guard lock(mutex_);
    // Working on a copy lets the script run without the lock, so it may call received() or ops().
    script = after_subscribe_;
  }
  while (!session.stopping()) {
    // The wait also paces the pushes: a round is sent only when no text arrived within 40 ms.
    auto text = session.read_text(std::chrono::milliseconds(40));
    if (text) {
      record(path, *text);
      if (*text == "ping") {
        if (!session.send_text("pong")) return;
        continue;
      }
      auto op = json::read(*text);
      // Malformed ops get no reply, yet they are already in the log.
      if (!op || !op->is_object()) continue;
      const json::Value* name = op->find("op");
      const json::Value* args = op->find("args");
      const json::Value* id = op->find("id");
      if (!name || !name->is_string() || !args || !args->is_array()) continue;
      const std::string id_text = id && id->is_string() ? id->as_string() : "";
      for (const auto& a : args->as_array()) {
        const json::Value* channel = a.find("channel");
        const json::Value* inst = a.find("instId");
        if (!channel || !inst || !channel->is_string() || !inst->is_string()) continue;
        const std::string arg =
            R"({"channel":")" + channel->as_string() + R"(","instId":")" + inst->as_string() + R"("})";
        const auto key = std::make_pair(channel->as_string(), inst->as_string());
        if (name->as_string() == "unsubscribe") {
          // The acknowledgement is sent even if the channel was never subscribed.
          channels.erase(key);
          session.send_text(R"({"event":"unsubscribe","arg":)" + arg + R"(,"connId":"f1"})");
          continue;
        }
        // Read again for each channel, so a test can change the behaviour during a connection. The
        // error cases do not register the channel, so it gets no pushes.
        switch (behaviour_.load()) {
          case Behaviour::error_without_arg:
            session.send_text(R"({"event":"error","code":"60018","msg":"Wrong URL or channel","id":")" + id_text +
                              R"(","connId":"f1"})");
            break;
          case Behaviour::error_with_arg:
            session.send_text(R"({"event":"error","arg":)" + arg +
                              R"(,"code":"60012","msg":"Invalid request","connId":"f1"})");
            break;
          default:
            session.send_text(R"({"event":"subscribe","arg":)" + arg + R"(,"connId":"f1"})");
            // Subscribing again restarts the count at 0. While a script is pending, channels are
            // acknowledged but not registered for pushes.
            if (!script) channels[key] = 0;
        }
      }
      // Runs after all channels of the op were answered, and once per connection. Clearing the
      // script means that channels subscribed later do get pushes.
      if (script && name->as_string() == "subscribe") {
        script(session, path);
        script = nullptr;
      }
      continue;
    }
    // One message per channel each round; a failed send ends the session.
    for (auto& [key, count] : channels) {
      if (!session.send_text(push_for(key.first, key.second, count++))) return;
    }
  }
}

}  // namespace corvane_zozi_lib::fakes
