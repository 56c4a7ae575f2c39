/*
 * Drives send_request against a scripted HTTP server on this machine and compares the events and
 * the end of the exchange with what the script should give. A test sets a reply, run or run_reply
 * performs one exchange and then drains its channel, and the Outcome carries the results to the
 * checks. The server records requests in order, so tests index them afterwards; counts start at
 * zero because gtest builds a new fixture, and with it a new server, for each test. The payload
 * rules at the end need no server.
 */
#include "ai_api/exchange.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "diagnostics/diagnostics.h"
#include "fakes/fake_ai_provider.h"
#include "fakes/test_pki.h"
#include "json/reader.h"
#include "runtime/task_runtime.h"

namespace corvane_zozi_lib::ai_api {
namespace {

using fakes::AiReply;
using Clock = std::chrono::steady_clock;

// Model, stream flag and the 1024 tokens match what payload_for writes. Change them together, as
// check_payload refuses a payload that disagrees with its settings.
contracts::Settings local_settings(const std::string& base, contracts::Protocol protocol, bool stream = true) {
  contracts::Settings s;
  s.protocol = protocol;
  s.endpoint = base + "/v1/chat";
  s.model = "m-1";
  s.stream = stream;
  s.chat_token_field = "max_tokens";
  s.max_tokens = 1024;
  s.timeout_seconds = 60;
  s.allow_local_http = true;
  return s;
}

// The members stand out of byte order, stream first and max_tokens last, so the sorted body
// expected in the first test cannot be an echo of this text. The log test counts its two messages
// as turn_items=2.
json::Value payload_for(const contracts::Settings& s) {
  auto v = json::read(R"({"stream":)" + std::string(s.stream ? "true" : "false") +
                      R"(,"model":"m-1","messages":[{"role":"user","content":"hi"},{"role":"user","content":"x"}],)"
                      R"("max_tokens":1024})");
  return *v;
}

struct Outcome {
  ExchangeEnd end;
  std::vector<contracts::ApiEvent> events;
  // The angle brackets keep ends told by their kind apart from real code strings. An empty code
  // with another kind is success.
  std::string code() const {
    switch (end.kind) {
      case ExchangeEnd::Kind::deadline:
        return "<deadline>";
      case ExchangeEnd::Kind::cancelled:
        return "<cancelled>";
      default:
        return end.code.empty() ? "ok" : std::string(end.code);
    }
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.data);
    return out;
  }
};

class Exchange : public ::testing::Test {
 protected:
  // Not done in a constructor, because ASSERT_TRUE returns from a void function. gtest skips the
  // test body after a fatal failure here, so tests may use provider unchecked.
  void SetUp() override {
    auto started = fakes::FakeAiProvider::start();
    ASSERT_TRUE(started) << started.error();
    provider = std::move(started).value();
  }

  Outcome run(ExchangeRequest request, Clock::duration deadline = std::chrono::seconds(60),
              CancelSignal* cancel = nullptr) {
    // The room must exceed the events of a test: nothing is read until send_request returns, and
    // it waits when the channel is full, so a small channel would hold it until the deadline.
    EventChannel channel(100000);
    CancelSignal own;
    CancelSignal& signal = cancel ? *cancel : own;
    Outcome out;
    out.end = send_request(request, channel, signal, Clock::now() + deadline);
    // Closing makes receive hand out an empty optional after the last event, which is what ends
    // the loop below.
    channel.close();
    for (bool more = true; more;) {
      channel.receive(rt, [&](std::optional<contracts::ApiEvent> e) {
        if (e) {
          out.events.push_back(std::move(*e));
        } else {
          more = false;
        }
      });
    }
    return out;
  }
  Outcome run_reply(AiReply reply, bool stream = true, contracts::Protocol p = contracts::Protocol::chat) {
    provider->set_reply(std::move(reply));
    auto s = local_settings(provider->base_url(), p, stream);
    return run({s, "sk-test", payload_for(s), {}, {}});
  }

  runtime::TaskRuntime rt;
  std::unique_ptr<fakes::FakeAiProvider> provider;
};

TEST_F(Exchange, EachProtocolStreamsItsGoldenEventsWithItsHeaders) {
  // The order fixes the indexes used below: requests[0] is chat, requests[1] responses,
  // requests[2] anthropic.
  const std::pair<const char*, contracts::Protocol> protocols[] = {{"chat", contracts::Protocol::chat},
                                                                   {"responses", contracts::Protocol::responses},
                                                                   {"anthropic", contracts::Protocol::anthropic}};
  for (const auto& [name, protocol] : protocols) {
    auto golden = fakes::load_golden_stream(name);
    ASSERT_TRUE(golden);
    // A stream of 100 bytes would become pieces of 37, 37 and 26; the events must not depend on
    // these cuts.
    AiReply reply;
    reply.content_type = "text/event-stream; charset=utf-8";
    // Odd-sized pieces split lines, CR LF pairs and UTF-8 sequences.
    for (std::size_t at = 0; at < golden->bytes.size(); at += 37) reply.pieces.push_back(golden->bytes.substr(at, 37));
    auto out = run_reply(reply, true, protocol);
    EXPECT_EQ(out.code(), "ok") << name;
    EXPECT_EQ(out.texts(), golden->events) << name;
  }
  auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/chat");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("accept"), "text/event-stream");
    EXPECT_FALSE(r.header("user-agent")) << "no user agent";
    EXPECT_FALSE(r.header("expect"));
    // Members in ascending byte order, compact.
    EXPECT_EQ(r.body, R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"},{"content":"x","role":"user"}],)"
                      R"("model":"m-1","stream":true})");
  }
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-test");
  EXPECT_FALSE(requests[0].header("x-api-key"));
  EXPECT_FALSE(requests[0].header("anthropic-version"));
  EXPECT_EQ(requests[2].header("x-api-key"), "sk-test");
  EXPECT_EQ(requests[2].header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(requests[2].header("authorization"));
}

TEST_F(Exchange, EmptyKeySendsNoAuthenticationButKeepsTheVersionHeader) {
  provider->set_reply({200, "text/event-stream", {}, {}, {"data: a\n\n"}});
  for (auto protocol : {contracts::Protocol::chat, contracts::Protocol::anthropic}) {
    auto s = local_settings(provider->base_url(), protocol);
    EXPECT_EQ(run({s, "", payload_for(s), {}, {}}).code(), "ok");
  }
  auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_FALSE(requests[1].header("x-api-key"));
  EXPECT_EQ(requests[1].header("anthropic-version"), "2023-06-01");
  auto s = local_settings(provider->base_url(), contracts::Protocol::chat);
  // A control byte cannot stand in a header value, so the key is refused with a code.
  EXPECT_EQ(run({s, "sk\x01", payload_for(s), {}, {}}).code(), "invalid_api_key");
}

TEST_F(Exchange, StatusesAreMappedAndLoggedWithoutKeyOrBody) {
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  diagnostics::set_sink([&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  const std::pair<int, const char*> cases[] = {
      {302, "redirect_blocked"},          {400, "provider_rejected_request"},
      {401, "authentication_failed"},     {403, "access_denied"},
      {404, "endpoint_or_model_missing"}, {418, "http_error"},
      {422, "provider_rejected_request"}, {429, "rate_or_quota_limit"},
      {500, "provider_internal_error"},   {501, "provider_unavailable"},
      {502, "provider_bad_gateway"},      {503, "provider_overloaded"},
      {504, "provider_gateway_timeout"},  {529, "provider_overloaded"},
      {599, "provider_unavailable"},      {402, "http_error"},
  };
  for (const auto& [status, code] : cases) {
    // The body repeats the key that run_reply sends and contains a brace, so a log line that
    // quoted the body would trip both searches at the end.
    AiReply reply{
        status, "application/json", {{"Location", "https://elsewhere.example/"}}, {}, {"{\"error\":\"sk-test\"}"}};
    EXPECT_EQ(run_reply(reply).code(), code) << status;
  }
  // The sink refers to lines and its mutex, so it must be removed before they go out of scope.
  // EXPECT does not return early, so the loop above cannot skip this.
  diagnostics::set_sink(nullptr);
  EXPECT_EQ(provider->requests().size(), std::size(cases)) << "a redirect is never followed";
  ASSERT_EQ(lines.size(), std::size(cases));
  const std::string body_bytes = std::to_string(provider->requests()[0].body.size());
  EXPECT_EQ(lines[0], "ai.api.http_error status=302 host=127.0.0.1 model=m-1 request_bytes=" + body_bytes +
                          " tools=0 turn_items=2\n");
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("sk-test"), std::string::npos) << line;
    EXPECT_EQ(line.find("{"), std::string::npos) << "no body text: " << line;
  }
}

TEST_F(Exchange, MediaTypesAndSizes) {
  // The reply's values are status, content type, extra headers, declared length, body pieces and
  // the way the connection ends. The row that declares 67108865 bytes has a body of two, so its
  // code must come from the declared length.
  struct Case {
    const char* name;
    AiReply reply;
    bool stream;
    const char* code;
  } cases[] = {
      {"charset parameter", {200, "text/event-stream; charset=utf-8", {}, {}, {"data: a\n\n"}}, true, "ok"},
      {"letter case", {200, "Text/Event-Stream", {}, {}, {"data: a\n\n"}}, true, "invalid_content_type"},
      {"problem json", {200, "application/problem+json", {}, {}, {"{}"}}, false, "invalid_content_type"},
      {"no content type", {200, std::nullopt, {}, {}, {"{}"}}, false, "invalid_content_type"},
      {"json while streaming", {200, "application/json", {}, {}, {"{}"}}, true, "stream_mode_mismatch"},
      {"stream while not", {200, "text/event-stream", {}, {}, {"data: a\n\n"}}, false, "stream_mode_mismatch"},
      {"declared 64 MiB + 1", {200, "application/json", {}, 67108865, {"{}"}}, false, "response_too_large"},
      {"invalid UTF-8 JSON", {200, "application/json", {}, {}, {"{\"a\":\"\xC3\"}"}}, false, "invalid_utf8"},
      {"ends inside a line", {200, "text/event-stream", {}, {}, {"data: a\n\ndata: b"}}, true, "stream_incomplete"},
      {"ends inside an event", {200, "text/event-stream", {}, {}, {"data: a\n"}}, true, "stream_incomplete"},
      {"reset mid-stream",
       {200, "text/event-stream", {}, {}, {"data: a\n\n", "data: b"}, AiReply::End::reset},
       true,
       "stream_disconnected"},
      {"bad line", {200, "text/event-stream", {}, {}, {": \xFF\n"}}, true, "invalid_utf8"},
  };
  // A charset parameter is accepted but a different letter case is not. The byte C3 opens a
  // two-byte sequence that the following quote cannot complete. An event needs a blank line to
  // finish it, so a normal close after one line end is stream_incomplete, while a reset is
  // stream_disconnected. A line starting with a colon is an event-stream comment, yet its bytes
  // are still checked as UTF-8.
  for (auto& c : cases) EXPECT_EQ(run_reply(c.reply, c.stream).code(), c.code) << c.name;

  auto json_reply = run_reply({200, "application/json", {}, {}, {"{\"choices\":", "[]}"}}, false);
  EXPECT_EQ(json_reply.code(), "ok");
  ASSERT_EQ(json_reply.events.size(), 1u);
  EXPECT_EQ(json_reply.events[0].kind, contracts::ApiEventKind::json);
  EXPECT_EQ(json_reply.events[0].data, "{\"choices\":[]}");
  // An empty body is not valid JSON, yet it ends ok with one empty event: the text is passed on
  // unparsed.
  auto empty = run_reply({200, "application/json", {}, 0, {}}, false);
  EXPECT_EQ(empty.code(), "ok");
  ASSERT_EQ(empty.events.size(), 1u);
  EXPECT_EQ(empty.events[0].data, "");
}

TEST_F(Exchange, IdleTimerStopsAStallButNotAWaitForRoom) {
  provider->set_reply({200, "text/event-stream", {}, {}, {"data: a\n\n"}, AiReply::End::stall});
  auto s = local_settings(provider->base_url(), contracts::Protocol::chat);
  // Idle time long enough for the first event to arrive on a busy machine.
  ExchangeRequest request{s, "k", payload_for(s), {}, std::chrono::milliseconds(1500)};
  // The server sends one event and goes silent. The idle time of 1500 ms runs out long before
  // run's deadline of 60 seconds, hence request_timeout; the event already received is kept.
  auto stalled = run(request);
  EXPECT_EQ(stalled.code(), "request_timeout");
  EXPECT_EQ(stalled.texts(), std::vector<std::string>{"a"});

  // Three events into a channel with room for one: the exchange waits for
  // the reader far longer than the idle time and still succeeds.
  provider->set_reply({200, "text/event-stream", {}, {}, {"data: 1\n\ndata: 2\n\ndata: 3\n\n"}});
  EventChannel channel(1);
  CancelSignal cancel;
  std::optional<ExchangeEnd> end;
  std::thread exchange([&] { end = send_request(request, channel, cancel, Clock::now() + std::chrono::seconds(60)); });
  // 4000 ms is well over the idle time of 1500 ms, so a timer that kept running while the channel
  // is full would end the exchange before the first receive.
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));  // the reader is slow on purpose
  std::vector<std::string> got;
  while (got.size() < 3) {
    // The callback may run later and on another thread; waiting on the future keeps next alive
    // until it is set. The channel is not closed here, so the loop counts to three instead of
    // looking for an end marker.
    std::promise<std::optional<contracts::ApiEvent>> next;
    channel.receive(rt, [&](std::optional<contracts::ApiEvent> e) { next.set_value(std::move(e)); });
    auto e = next.get_future().get();
    ASSERT_TRUE(e);
    got.push_back(e->data);
  }
  // The thread writes end, so it is read only after the join.
  exchange.join();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, ExchangeEnd::Kind::finished);
  EXPECT_EQ(end->code, "");
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(Exchange, CancelAndDeadlineEndAStalledExchangeAtOnce) {
  provider->set_reply({200, "text/event-stream", {}, {}, {"data: a\n\n"}, AiReply::End::stall});
  auto s = local_settings(provider->base_url(), contracts::Protocol::chat);
  EXPECT_EQ(run({s, "k", payload_for(s), {}, {}}, std::chrono::milliseconds(300)).code(), "<deadline>");

  CancelSignal cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.raise();
  });
  const auto started = Clock::now();
  EXPECT_EQ(run({s, "k", payload_for(s), {}, {}}, std::chrono::seconds(60), &cancel).code(), "<cancelled>");
  canceller.join();
  // The cancel comes after about 200 ms. A bound of 30 seconds allows for a busy machine and still
  // shows that the 60 second deadline did not end the run.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
}

TEST_F(Exchange, TlsWithATestAuthorityAndProxiesFromTheEnvironmentIgnored) {
  auto pki = fakes::make_test_pki();
  ASSERT_TRUE(pki) << pki.error();
  auto tls = fakes::FakeAiProvider::start(pki->server);
  ASSERT_TRUE(tls) << tls.error();
  (*tls)->set_reply({200, "text/event-stream", {}, {}, {"data: secure\n\n"}});
  const auto ca_path = std::filesystem::temp_directory_path() / ("cz-ai-ca-" + std::to_string(::getpid()) + ".pem");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the exchange reads it.
  std::ofstream(ca_path) << pki->ca_cert_pem;

  // Connections to this port are refused, so an exchange that obeyed the proxy variables would
  // fail with network_error instead of reaching its server.
  auto dead = fakes::RefusingPort::open();
  ASSERT_TRUE(dead);
  const std::string proxy = "http://127.0.0.1:" + std::to_string((*dead)->port());
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* n : names) ::setenv(n, proxy.c_str(), 1);
  const char* no_proxy = std::getenv("NO_PROXY");
  // Copied before unsetenv, which may invalidate the pointer from getenv; afterwards no_proxy only
  // tells whether there was a value. NO_PROXY is removed because it could exempt the local address
  // and hide the use of a proxy.
  const std::string saved_no_proxy = no_proxy ? no_proxy : "";
  ::unsetenv("NO_PROXY");

  auto s = local_settings((*tls)->base_url(), contracts::Protocol::chat);
  s.allow_local_http = false;
  auto trusted = run({s, "k", payload_for(s), ca_path.string(), {}});
  auto untrusted = run({s, "k", payload_for(s), {}, {}});
  auto plain = local_settings(provider->base_url(), contracts::Protocol::chat);
  provider->set_reply({200, "text/event-stream", {}, {}, {"data: plain\n\n"}});
  auto through_env = run({plain, "k", payload_for(plain), {}, {}});

  // Done before the first check on the results, because the environment is shared with tests that
  // follow in this process.
  for (const char* n : names) ::unsetenv(n);
  if (no_proxy) ::setenv("NO_PROXY", saved_no_proxy.c_str(), 1);
  std::filesystem::remove(ca_path);

  EXPECT_EQ(trusted.code(), "ok");
  EXPECT_EQ(trusted.texts(), std::vector<std::string>{"secure"});
  // The trusted run succeeded against the same server with the same variables set, so this failure
  // comes from the missing CA file.
  EXPECT_EQ(untrusted.code(), "network_error");
  EXPECT_EQ(through_env.code(), "ok");
  EXPECT_EQ(through_env.texts(), std::vector<std::string>{"plain"});
}

TEST_F(Exchange, UnreachableEndpointIsANetworkError) {
  auto dead = fakes::RefusingPort::open();
  ASSERT_TRUE(dead);
  auto s = local_settings("http://127.0.0.1:" + std::to_string((*dead)->port()), contracts::Protocol::chat);
  EXPECT_EQ(run({s, "k", payload_for(s), {}, {}}).code(), "network_error");
}

TEST(PayloadCheck, MembersAndTheirAgreementWithTheSettings) {
  contracts::Settings s;
  s.model = "m-1";
  s.stream = true;
  s.max_tokens = 8192;
  // model and stream must be present and equal the settings. A token count must be the same
  // integer: 8192 passes, while 8192.0, -8192 and 8191 fail. store may only be false, tools must
  // be an array, and an unlisted member such as temperature is refused. input and system pass with
  // the value 1, so their types are not checked.
  const std::pair<const char*, bool> chat_cases[] = {
      {R"({"model":"m-1","stream":true})", true},
      {R"({"model":"m-1","stream":true,"store":false,"max_tokens":8192,"max_output_tokens":8192,
           "max_completion_tokens":8192,"tools":[],"input":1,"system":1,"include":1,"messages":1,"tool_choice":1,
           "instructions":1,"stream_options":1})",
       true},
      {R"({"model":"m-1","stream":true,"temperature":1})", false},
      {R"({"model":"m-1","stream":true,"store":true})", false},
      {R"({"model":"m-1","stream":true,"max_tokens":8192.0})", false},
      {R"({"model":"m-1","stream":true,"max_tokens":-8192})", false},
      {R"({"model":"m-1","stream":true,"max_tokens":8191})", false},
      {R"({"model":"m-2","stream":true})", false},
      {R"({"model":"m-1"})", false},
      {R"({"model":"m-1","stream":false})", false},
      {R"({"model":"m-1","stream":true,"tools":{}})", false},
      {R"({"model":"m-1","stream":true,"tools":[{"type":"function","function":{}}]})", true},
      {R"({"model":"m-1","stream":true,"tools":[{"name":"x"}]})", false},
      {R"([])", false},
  };
  for (const auto& [text, passes] : chat_cases) {
    EXPECT_EQ(check_payload(s, *json::read(text)).ok(), passes) << text;
  }
  // The empty tool object passes, so name, description and input_schema are optional for this
  // protocol. The tool refused after it differs from the accepted one by its type member.
  s.protocol = contracts::Protocol::anthropic;
  EXPECT_TRUE(check_payload(s, *json::read(R"({"model":"m-1","stream":true,"tools":[{},
      {"name":"a","description":"b","input_schema":{}}]})")));
  EXPECT_FALSE(check_payload(s, *json::read(R"({"model":"m-1","stream":true,"tools":[{"name":"a","description":"b",
      "input_schema":{},"type":"custom"}]})")));
}

}  // namespace
}  // namespace corvane_zozi_lib::ai_api
