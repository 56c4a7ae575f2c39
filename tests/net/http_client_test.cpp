/*
 * Runs the HTTP client against fake servers started inside the test process, so what the client
 * returns can be compared with what the server received. Helpers make the config, the client, the
 * server and a plain 200-style answer; the tests then change the one setting or response field
 * they are about. Failures are checked by error kind and, where it matters, by the status stored
 * in the error. Servers, clients and temporary files are locals of the test or loop pass that uses
 * them. A handler that captures locals by reference relies on this, since those locals must
 * outlive its server.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http_server.h"
#include "fakes/test_pki.h"

namespace corvane_zozi_lib::net {
namespace {

using fakes::FakeHttpServer;
using fakes::FakeRequest;
using fakes::FakeResponse;
using namespace std::chrono_literals;

// Requests to the fakes must never go through a proxy from the environment.
const bool kNoProxy = [] {
  ::setenv("NO_PROXY", "*", 1);
  ::setenv("no_proxy", "*", 1);
  // The value only gives the constant something to hold. Its initialisation is what runs the two
  // calls, ahead of the test bodies and the threads they start.
  return true;
}();

// Body limit in bytes (1048576) for tests in which size should not decide the outcome. Tests about
// the limit pass a smaller one of their own.
constexpr std::size_t kCap = 1024 * 1024;

HttpClientConfig config_with(std::chrono::milliseconds timeout, std::string user_agent = "net-test/1") {
  HttpClientConfig config;
  config.timeout = timeout;
  config.user_agent = std::move(user_agent);
  return config;
}

// For settings that are expected to build; a test of refused settings calls HttpClient::build
// itself. The check is an EXPECT because a gtest ASSERT returns without a value and so cannot be
// used in a function that returns one.
HttpClient make_client(HttpClientConfig config) {
  auto built = HttpClient::build(std::move(config));
  EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
  return std::move(built).value();
}

// Without an identity the server speaks plain HTTP; with one it speaks TLS. The caller owns the
// server, and whatever the handler captures by reference has to stay alive as long as the server
// does.
std::unique_ptr<FakeHttpServer> serve(fakes::FakeHandler handler,
                                      std::optional<fakes::TlsIdentity> tls = std::nullopt) {
  auto server = FakeHttpServer::start(std::move(handler), std::move(tls));
  EXPECT_TRUE(server.ok()) << (server.ok() ? "" : server.error());
  return std::move(server).value();
}

// Leaves the status, headers and mode at their defaults, so a handler sets only the fields its
// test is about.
FakeResponse ok_response(std::string body = "ok") {
  FakeResponse response;
  response.body = std::move(body);
  return response;
}

// A file under the test's temporary folder, removed again when it goes.
class TempFile {
 public:
  // The process id keeps test processes that share the folder apart, and the counter does the same
  // for objects within one process. The first two files of process 4242 end in net_test_4242_0.pem
  // and net_test_4242_1.pem.
  explicit TempFile(const std::string& content) {
    static std::atomic<int> counter{0};
    path_ = ::testing::TempDir() + "net_test_" + std::to_string(::getpid()) + "_" +
            std::to_string(counter.fetch_add(1)) + ".pem";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // file is therefore complete before a client can be given its path.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(HttpClient, SendsTheConfiguredUserAgentExactly) {
  auto server = serve([](const FakeRequest&) { return ok_response(); });
  const std::string agent = "Corvane-Zozi/0.1 read-only Polymarket market data";
  HttpClient client = make_client(config_with(30s, agent));

  auto response = client.get(server->base_url() + "/markets", {}, kCap);
  ASSERT_TRUE(response.ok()) << response.error().text;
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), agent);
}

TEST(HttpClient, ReturnsEveryStatusAsItIsAndNeverFollowsARedirect) {
  struct Case {
    int status;
    const char* reason;
    bool redirect;
  } cases[] = {
      {200, "OK", false},
      {301, "Moved Permanently", true},
      {302, "Found", true},
      {307, "Temporary Redirect", true},
      {308, "Permanent Redirect", true},
      {404, "Not Found", false},
      {429, "Too Many Requests", false},
      {503, "Service Unavailable", false},
  };
  // One client serves all the cases, while each case gets its own server, so the request record
  // below belongs to a single status.
  HttpClient client = make_client(config_with(30s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto server = serve([&](const FakeRequest&) {
      FakeResponse response = ok_response("status body");
      response.status = c.status;
      response.reason = c.reason;
      // The target is relative and so leads back to this same server. A client that followed it
      // would leave a second request in the record.
      if (c.redirect) response.headers.emplace_back("Location", "/elsewhere");
      return response;
    });

    auto response = client.get(server->base_url() + "/start", {}, kCap);
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, "status body");
    if (c.redirect) {
      // The handler wrote "Location"; the lower-case lookup also shows that header names match
      // without regard to case.
      EXPECT_EQ(response->header("location"), "/elsewhere");
    }
    server->stop();
    auto requests = server->requests();
    // Exactly one request, and that one for /start, shows that /elsewhere was never asked for.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/start");
  }
}

TEST(HttpClient, AStallingServerTimesOutWithinTheLimit) {
  const auto limit = 300ms;
  // Generous: sanitizer builds and busy machines are slow. The bound only
  // shows that the limit ended the stall (the server would stall forever).
  const auto margin = 30s;
  // One stall comes before the status and the other after the headers, so the time limit has to
  // cover the wait for the body as well as the wait for the head.
  for (auto mode : {FakeResponse::Mode::stall_before_status, FakeResponse::Mode::stall_after_headers}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto server = serve([&](const FakeRequest&) {
      FakeResponse response = ok_response(std::string(4096, 'a'));
      response.mode = mode;
      return response;
    });
    HttpClient client = make_client(config_with(limit));

    const auto started = std::chrono::steady_clock::now();
    auto response = client.get(server->base_url() + "/slow", {}, kCap);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind, HttpErrorKind::timeout) << response.error().text;
    // The lower bound, 300 ms less 50 ms of leeway, shows that the client really waited and did
    // not fail at once. The upper bound is 30.3 s.
    EXPECT_GE(elapsed, limit - 50ms);
    EXPECT_LT(elapsed, limit + margin);
  }
}

// The cap is inclusive: 1024 bytes pass a cap of 1024 and 1025 do not, and an empty body passes a
// cap of zero. Each kind of framing is tried because a length announces the size in advance, while
// a chunked body shows its size only as it is read.
TEST(HttpClient, ABodyOverTheCapIsTooLarge) {
  struct Case {
    const char* name;
    std::size_t body_size;
    bool chunked;
    std::size_t cap;
    bool fits;
  } cases[] = {
      {"length, one over", 1025, false, 1024, false},       {"chunked, one over", 1025, true, 1024, false},
      {"length, exactly the cap", 1024, false, 1024, true}, {"chunked, exactly the cap", 1024, true, 1024, true},
      {"empty body, zero cap", 0, false, 0, true},          {"one byte, zero cap", 1, true, 0, false},
  };
  HttpClient client = make_client(config_with(30s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve([&](const FakeRequest&) {
      FakeResponse response = ok_response(std::string(c.body_size, 'b'));
      response.chunked = c.chunked;
      return response;
    });
    auto response = client.get(server->base_url() + "/big", {}, c.cap);
    if (c.fits) {
      // A body that fits must arrive whole, so its size is compared too; cutting it off at the cap
      // would not count as success.
      ASSERT_TRUE(response.ok()) << response.error().text;
      EXPECT_EQ(response->body.size(), c.body_size);
    } else {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().kind, HttpErrorKind::too_large) << response.error().text;
    }
  }
}

TEST(HttpClient, AnEndlessBodyStopsAtTheCapRatherThanAtTheTimeLimit) {
  auto server = serve([](const FakeRequest&) {
    FakeResponse response = ok_response(std::string(4096, 'c'));
    response.mode = FakeResponse::Mode::endless_chunks;
    return response;
  });
  // The time limit is set far above what reading 64 KiB should need. The error kind then tells
  // which limit ended the transfer: too_large for the cap, timeout for the clock.
  HttpClient client = make_client(config_with(60s));
  auto response = client.get(server->base_url() + "/stream", {}, 64 * 1024);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, HttpErrorKind::too_large) << response.error().text;
}

// A failure after the head arrived names the response's status, so a caller
// can tell a broken body from a request that got no answer.
TEST(HttpClient, AFailureWhileReadingTheBodyCarriesTheStatus) {
  // Both answers carry only 10 bytes but announce more. For /short, 100 are promised and the
  // connection closes after 10, so the body breaks off. For every other target, 5000 are promised
  // with status 503.
  auto server = serve([](const FakeRequest& request) {
    FakeResponse response = ok_response(std::string(10, 'd'));
    response.status = request.target == "/short" ? 200 : 503;
    response.headers = {{"Content-Length", request.target == "/short" ? "100" : "5000"}, {"Connection", "close"}};
    return response;
  });
  HttpClient client = make_client(config_with(30s));
  auto cut_short = client.get(server->base_url() + "/short", {}, kCap);
  ASSERT_FALSE(cut_short.ok());
  EXPECT_EQ(cut_short.error().status, 200);
  // The exact kind of a broken body is left open; it only must not be mistaken for one over the
  // cap, since 10 bytes are far below it.
  EXPECT_NE(cut_short.error().kind, HttpErrorKind::too_large);
  // Only 10 bytes are sent, which would fit in 1024, so the refusal has to come from the announced
  // length of 5000.
  auto over_cap = client.get(server->base_url() + "/big", {}, 1024);
  ASSERT_FALSE(over_cap.ok());
  EXPECT_EQ(over_cap.error().kind, HttpErrorKind::too_large);
  EXPECT_EQ(over_cap.error().status, 503);

  auto refused = fakes::RefusingPort::open();
  ASSERT_TRUE(refused.ok());
  auto no_answer = client.get("http://127.0.0.1:" + std::to_string((*refused)->port()) + "/", {}, kCap);
  ASSERT_FALSE(no_answer.ok());
  // Zero stands for no response at all, which sets this case apart from the two above, where a
  // head had arrived.
  EXPECT_EQ(no_answer.error().status, 0);
}

// A refused connection has a kind of its own, so a caller can tell it from a timeout or a TLS
// failure.
TEST(HttpClient, ARefusedConnectionIsAConnectError) {
  auto port = fakes::RefusingPort::open();
  ASSERT_TRUE(port.ok()) << port.error();
  HttpClient client = make_client(config_with(30s));
  auto response = client.get("http://127.0.0.1:" + std::to_string((*port)->port()) + "/", {}, kCap);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, HttpErrorKind::connect) << response.error().text;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
  struct Case {
    HttpMethod method;
    const char* name;
    std::string body;
  } cases[] = {
      {HttpMethod::get, "GET", ""},
      {HttpMethod::head, "HEAD", ""},
      {HttpMethod::post, "POST", "{\"instId\":\"BTC-USDT\"}"},
      {HttpMethod::post, "POST", ""},
      {HttpMethod::put, "PUT", "replace"},
      {HttpMethod::patch, "PATCH", "change"},
      {HttpMethod::del, "DELETE", ""},
  };
  // Echoing the method in a header lets the HEAD case be checked from the client's side too, where
  // there is no body to look at.
  auto server = serve([](const FakeRequest& request) {
    FakeResponse response = ok_response("answer");
    response.headers.emplace_back("X-Echo-Method", request.method);
    return response;
  });
  HttpClient client = make_client(config_with(30s));
  // The values cover a space, a tab and an empty string: inner whitespace must pass unchanged, and
  // a header with an empty value must still be sent.
  const HttpHeaders headers = {{"Accept", "application/json"}, {"X-Trace", "a b\tc"}, {"X-Empty", ""}};

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.body);
    // The server is shared by all cases and its record keeps growing, so each case checks for one
    // more than before. The third case starts at 2 and must end at 3.
    const std::size_t before = server->request_count();
    auto response = client.request(c.method, server->base_url() + "/api/v5/x?y=1&z=%20", headers, c.body, kCap);
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_EQ(response->header("x-echo-method"), c.name);
    // The handler answers every method with the same body, but a response to HEAD carries none, so
    // the client must report it as empty and not wait for it.
    EXPECT_EQ(response->body, c.method == HttpMethod::head ? "" : "answer");

    auto requests = server->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const FakeRequest& seen = requests.back();
    EXPECT_EQ(seen.method, c.name);
    // The query has to arrive byte for byte: %20 is neither decoded nor encoded a second time.
    EXPECT_EQ(seen.target, "/api/v5/x?y=1&z=%20");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("Accept"), "application/json");
    EXPECT_EQ(seen.header("X-Trace"), "a b\tc");
    EXPECT_EQ(seen.header("X-Empty"), "");
    // In HTTP, Expect asks the server to agree before the body is sent. The client must not add it
    // on its own, even for requests with a body.
    EXPECT_EQ(seen.header("Expect"), std::nullopt);
  }
}

TEST(HttpClient, RefusesHeadersThatWouldChangeTheRequestAndSendsNothing) {
  auto server = serve([](const FakeRequest&) { return ok_response(); });
  HttpClient client = make_client(config_with(30s));
  // The first three rows break the value with CR LF, a lone LF and a NUL; the last three break the
  // name with a space, a colon and no characters at all. The NUL row passes its length of 3, as a
  // plain literal would end at "a".
  const HttpHeaders bad[] = {
      {{"X-Key", "abc\r\nX-Injected: 1"}},
      {{"X-Key", "abc\nX-Injected: 1"}},
      {{"X-Key", std::string("a\0b", 3)}},
      {{"X Key", "abc"}},
      {{"X-Key:", "abc"}},
      {{"", "abc"}},
  };
  for (const auto& headers : bad) {
    SCOPED_TRACE(headers[0].first + "=" + headers[0].second);
    auto response = client.get(server->base_url() + "/", headers, kCap);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind, HttpErrorKind::other);
  }
  // The server was up and reachable throughout, so a count of zero means the client turned the
  // headers down before sending a request.
  EXPECT_EQ(server->request_count(), 0u);
}

TEST(HttpClient, KeepsTheHeadersOfTheResponse) {
  auto server = serve([](const FakeRequest&) {
    FakeResponse response = ok_response();
    response.headers = {
        {"Content-Type", "application/json"}, {"X-MBX-USED-WEIGHT-1M", "12"}, {"Set", "a"}, {"Set", "b"}};
    return response;
  });
  HttpClient client = make_client(config_with(30s));
  auto response = client.get(server->base_url() + "/", {}, kCap);
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->header("content-type"), "application/json");
  EXPECT_EQ(response->header("x-mbx-used-weight-1m"), "12");
  // For a repeated name the lookup gives the first value, "a"; the second can be reached only
  // through the header list.
  EXPECT_EQ(response->header("Set"), "a");
  EXPECT_EQ(response->header("Missing"), std::nullopt);
  int sets = 0;
  // Each match adds 1. The comparison is exact, so a total of 2 also shows that the list keeps the
  // names in the case the server sent.
  for (const auto& [name, value] : response->headers) sets += name == "Set";
  EXPECT_EQ(sets, 2);
}

TEST(HttpClient, RelativeUrlsAreTakenFromTheBaseUrl) {
  auto server = serve([](const FakeRequest&) { return ok_response(); });
  HttpClientConfig config = config_with(30s);
  // The added slash makes the base end in one while the path below begins with one. The join must
  // produce a single slash, or the target would start with "//api".
  config.base_url = server->base_url() + "/";
  HttpClient with_base = make_client(config);
  auto response = with_base.get("/api/v3/klines?symbol=BTCUSDT", {}, kCap);
  ASSERT_TRUE(response.ok()) << response.error().text;
  ASSERT_EQ(server->request_count(), 1u);
  EXPECT_EQ(server->requests()[0].target, "/api/v3/klines?symbol=BTCUSDT");

  HttpClient without_base = make_client(config_with(30s));
  // Without a base there is no host to send a bare path to, so the request fails with the kind
  // other and not as a connect error.
  auto refused = without_base.get("/api/v3/klines", {}, kCap);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::other);
}

TEST(HttpClient, BuildRefusesUnusableSettings) {
  struct Case {
    const char* name;
    HttpClientConfig config;
    // Text that must appear somewhere in the build error, so that the message names the setting at
    // fault without the test fixing its full wording.
    const char* expected_part;
  } cases[] = {
      {"zero time limit", config_with(0ms), "time limit"},
      {"agent with line feed", config_with(30s, "agent\r\nX-Injected: 1"), "user agent"},
      {"missing CA bundle",
       [] {
         auto c = config_with(30s);
         c.ca_bundle_path = "/nonexistent/corvane/ca.pem";
         return c;
       }(),
       "/nonexistent/corvane/ca.pem"},
      {"ftp base",
       [] {
         auto c = config_with(30s);
         c.base_url = "ftp://127.0.0.1/";
         return c;
       }(),
       "base URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = HttpClient::build(c.config);
    ASSERT_FALSE(built.ok());
    EXPECT_NE(built.error().find(c.expected_part), std::string::npos) << built.error();
  }
}

TEST(HttpClient, HttpsTrustsOnlyVerifiedPeers) {
  auto pki = fakes::make_test_pki();
  ASSERT_TRUE(pki.ok()) << pki.error();
  auto tls_server = serve([](const FakeRequest&) { return ok_response("secure"); }, pki->server);
  // Trust is configured by path, so the certificate has to be on disk. The file is declared before
  // the clients and therefore outlives them.
  TempFile ca_file(pki->ca_cert_pem);

  // The test CA is in no system store: the handshake must be refused.
  HttpClient system_trust = make_client(config_with(30s));
  auto refused = system_trust.get(tls_server->base_url() + "/", {}, kCap);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::tls) << refused.error().text;
  // The handshake comes before any HTTP, so a refused peer must leave the server without a
  // request.
  EXPECT_EQ(tls_server->request_count(), 0u);

  HttpClientConfig trusting = config_with(30s, "tls-agent/2");
  trusting.ca_bundle_path = ca_file.path();
  HttpClient test_trust = make_client(trusting);
  auto response = test_trust.get(tls_server->base_url() + "/", {}, kCap);
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->body, "secure");
  // The count is still 1 because the refused attempt above added nothing, so index 0 is the
  // request of the trusting client.
  ASSERT_EQ(tls_server->request_count(), 1u);
  EXPECT_EQ(tls_server->requests()[0].header("User-Agent"), "tls-agent/2");
}

// Five requests, one after another through the same client, must share one connection. A client
// made anew inside the loop would have no earlier connection to reuse.
TEST(HttpClient, SequentialRequestsReuseOneConnection) {
  auto server = serve([](const FakeRequest&) { return ok_response(); });
  HttpClient client = make_client(config_with(30s));
  for (int i = 0; i < 5; ++i) {
    auto response = client.get(server->base_url() + "/n" + std::to_string(i), {}, kCap);
    ASSERT_TRUE(response.ok()) << response.error().text;
  }
  EXPECT_EQ(server->request_count(), 5u);
  EXPECT_EQ(server->connection_count(), 1u);
}

TEST(HttpClient, OneClientServesManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  // The body repeats the target, which differs for each thread and step, so an answer handed to
  // the wrong thread is noticed.
  auto server = serve([](const FakeRequest& request) { return ok_response(request.target); });
  HttpClient client = make_client(config_with(10s));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the rest is
    // shared by reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto response = client.get(server->base_url() + target, {}, kCap);
        if (response.ok() && response->body == target) good.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // With 8 threads of 5 requests, both counts must be 40: each answer was right, and no request
  // was lost or sent twice.
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(server->request_count(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace corvane_zozi_lib::net
