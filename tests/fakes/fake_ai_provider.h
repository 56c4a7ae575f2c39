// fakes: a fake AI provider on 127.0.0.1, plain or TLS, that answers every
// POST with a scripted reply written piece by piece: the status, the
// content type and other headers, an optional Content-Length, then the body
// pieces one write each (so a test picks the chunk splits), with a stall
// (nothing more until the client leaves or the provider stops) or a reset
// (the connection aborted with RST) where the script says. It records each
// request's head and body. Thread-safe; stop() (or the destructor) ends every
// connection and joins its threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "fakes/fake_http_server.h"

namespace corvane_zozi_lib::fakes {

struct AiReply {
  int status = 200;
  std::optional<std::string> content_type = "text/event-stream";
  FakeHeaders headers;                          // further headers, sent as given
  std::optional<std::uint64_t> content_length;  // none: the body ends when the connection closes
  std::vector<std::string> pieces;              // the body, one write per piece
  enum class End { close, stall, reset } end = End::close;
  std::size_t stall_after_piece = SIZE_MAX;  // stall before writing piece N (SIZE_MAX: no stall there)
};

struct AiRecordedRequest {
  std::string method;
  std::string target;
  FakeHeaders headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

class FakeAiProvider {
 public:
  static Result<std::unique_ptr<FakeAiProvider>, std::string> start(std::optional<TlsIdentity> tls = std::nullopt);
  ~FakeAiProvider();
  FakeAiProvider(const FakeAiProvider&) = delete;
  FakeAiProvider& operator=(const FakeAiProvider&) = delete;

  // The reply to every following request.
  void set_reply(AiReply reply);
  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT" or "https://…"
  std::vector<AiRecordedRequest> requests() const;
  // Connections whose client has gone (the provider saw end of input or an error).
  std::size_t closed_connections() const;
  void stop();

  struct State;

 private:
  explicit FakeAiProvider(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The golden byte stream of a protocol ("chat", "responses", "anthropic")
// and the event data texts it must decode to, from tests/fixtures/ai_streams.
struct GoldenStream {
  std::string bytes;
  std::vector<std::string> events;
};
Result<GoldenStream, std::string> load_golden_stream(std::string_view protocol);

}  // namespace corvane_zozi_lib::fakes
