// fakes: a strict TDX quote host on 127.0.0.1 for tests. It checks every
// request frame and body it receives against the protocol (setup 0x01 then
// 0x02 with sequences 1 and 2, rising sequences, exact lengths, known
// commands, argument ranges), records it, and answers with the bytes the
// layouts define from FakeTdxData, unless a scripted rule makes it
// misbehave. A request that breaks the protocol is recorded as a violation
// and its connection is closed unanswered. Every connection runs on its
// own thread. Thread-safe; stop() (or the destructor) ends every
// connection and joins.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "fakes/fake_tdx_data.h"

namespace corvane_zozi_lib::fakes {

enum class TdxBehaviour {
  ok,               // the normal reply
  silent,           // read the request, never answer
  close,            // close the connection instead of answering
  close_mid_body,   // send the header and half the body, then close
  bad_magic,        // header magic 18 instead of 7654321
  wrong_sequence,   // echo the previous sequence number
  wrong_command,    // echo another command code
  wrong_sizes,      // a zlib body whose header declares one byte more than it inflates to
  huge_wire_size,   // a good header declaring 65535 body bytes, then silence
  damaged_zlib,     // a zlib body whose first deflate byte is a reserved block type
  delay,            // the normal reply after `delay`
  empty,            // no records: empty bars, quote, trade and security lists, ex-rights, count 0
  other_market,     // quote records carry another market number than asked
  duplicate_times,  // the second bar of a bars reply repeats the first one's time
  seam_repeat,      // a bars page with start > 0 also holds the oldest bar of the page before
  trickle,          // the normal reply in pieces of `piece` bytes, `delay` apart
};

std::string_view tdx_behaviour_name(TdxBehaviour behaviour);  // "close-mid-body", …
std::optional<TdxBehaviour> tdx_behaviour_from_name(std::string_view name);
std::vector<TdxBehaviour> all_tdx_behaviours();

// One scripted behaviour. Rules are looked at in the order they were added;
// the first that matches a request and is active answers it.
struct TdxRule {
  TdxBehaviour behaviour = TdxBehaviour::ok;
  // The command it applies to; nothing means every command except setup.
  std::optional<std::uint16_t> command;
  std::size_t after = 0;  // matching requests answered normally before it starts
  std::size_t times = 0;  // how many it answers (0: all that follow)
  std::chrono::milliseconds delay{0};
  std::size_t piece = 1;
};

struct FakeTdxRequest {
  std::size_t connection = 0;  // 1 for the first connection accepted
  std::uint32_t sequence = 0;
  std::uint16_t command = 0;
  TdxBytes body;
};

struct FakeTdxOptions {
  std::size_t days = FakeTdxData::kDefaultDays;
  std::uint16_t port = 0;           // 0: any free port
  std::size_t compress_from = 100;  // bodies at least this long go out as zlib when that is shorter
  std::size_t list_page = 1000;     // security list entries per reply, 1..1000
  bool refusing = false;            // start with the port bound but not listening
  std::function<void(const std::string&)> on_violation;  // also called on the connection's thread
  std::function<void(const FakeTdxRequest&)> on_request;
};

class FakeTdxServer {
 public:
  static Result<std::unique_ptr<FakeTdxServer>, std::string> start(FakeTdxOptions options = {});

  ~FakeTdxServer();
  FakeTdxServer(const FakeTdxServer&) = delete;
  FakeTdxServer& operator=(const FakeTdxServer&) = delete;

  std::uint16_t port() const;
  std::string host() const;  // "127.0.0.1:PORT"
  const FakeTdxData& data() const;

  void add_rule(TdxRule rule);
  void clear_rules();

  // Refused connections: the port stays bound (nobody else can take it)
  // but is not listened on. false listens again on the same port.
  Result<Unit, std::string> set_refusing(bool refusing);

  std::vector<FakeTdxRequest> requests() const;
  std::vector<std::string> violations() const;
  std::size_t connection_count() const;

  void stop();

  struct State;

 private:
  explicit FakeTdxServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane_zozi_lib::fakes
