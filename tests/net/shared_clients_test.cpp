/*
 * Checks the ready-made clients for market data as a group: what each sends, that it is one object
 * for the whole process, and how a failed build is reported. The first two tests walk one table of
 * getters, so a client added there is covered by both. The last test calls the build functions
 * directly, because the getters take no config that could be spoiled.
 */
#include "net/shared_clients.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http_server.h"

namespace corvane_zozi_lib::net {
namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;

struct Named {
  const char* name;
  // A function and not a pointer, so the getter runs when a test calls it, in the racing test from
  // several threads at once.
  std::function<const HttpClient*()> client;  // nullptr when the build failed
  const char* user_agent;
};

// A template because the clients do not all fail with the same error type; reduced to a pointer,
// they fit in one table. The pointer leads into the result passed in, so that result must outlive
// its use.
template <typename E>
const HttpClient* client_of(const Result<HttpClient, E>& kept) {
  return kept.ok() ? &kept.value() : nullptr;
}

std::vector<Named> named_clients() {
  return {
      {"shared market", [] { return client_of(shared_market_http_client()); }, "Corvane-Zozi/0.1"},
      {"polymarket", [] { return client_of(polymarket_http_client()); },
       "Corvane-Zozi/0.1 read-only Polymarket market data"},
      {"binance spot", [] { return client_of(binance_spot_http_client()); }, "Corvane-Zozi/0.1"},
      {"binance usdm", [] { return client_of(binance_usdm_http_client()); }, "Corvane-Zozi/0.1"},
  };
}

TEST(SharedClients, EachSendsItsUserAgentAndReturnsRedirectsUnfollowed) {
  for (const auto& named : named_clients()) {
    SCOPED_TRACE(named.name);
    auto server = fakes::FakeHttpServer::start([](const FakeRequest&) {
      FakeResponse response;
      response.status = 302;
      response.reason = "Found";
      response.headers.emplace_back("Location", "/login");
      return response;
    });
    ASSERT_TRUE(server.ok()) << server.error();
    const HttpClient* client = named.client();
    ASSERT_NE(client, nullptr);

    auto response = client->get((*server)->base_url() + "/api/v5/market/ticker", {}, 4096);
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->header("Location"), "/login");
    (*server)->stop();
    auto requests = (*server)->requests();
    // The redirect points back to this server, so following it would have left a second request,
    // for /login.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("User-Agent"), named.user_agent);
  }
}

TEST(SharedClients, EveryCallerGetsTheSameClientEvenWhenRacing) {
  const auto clients = named_clients();
  constexpr int kThreads = 8;
  // Sized before the threads start, so the outer vector never moves; each thread appends only to
  // its own inner list, in table order.
  std::vector<std::vector<const HttpClient*>> seen(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (const auto& named : clients) seen[t].push_back(named.client());
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();

  for (std::size_t c = 0; c < clients.size(); ++c) {
    SCOPED_TRACE(clients[c].name);
    // Needed before the comparisons, as clients that all failed to build would be equal null
    // pointers.
    ASSERT_NE(seen[0][c], nullptr);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t][c], seen[0][c]);
    EXPECT_EQ(clients[c].client(), seen[0][c]);
    // Different table entries must be different objects. Entry 3 is compared with 0, 1 and 2, so
    // each pair is checked once.
    for (std::size_t other = 0; other < c; ++other) EXPECT_NE(seen[0][other], seen[0][c]);
  }
}

// Takes a copy and spoils only the CA path, so the client's other settings stay as they are in
// use.
HttpClientConfig unbuildable(HttpClientConfig config) {
  config.ca_bundle_path = "/nonexistent/corvane/ca.pem";
  return config;
}

// Gives the plain error for the same config, so the test below checks only what each builder adds
// to it. If the config did build, "(built)" would show up in the failed comparison.
std::string build_error_of(const HttpClientConfig& config) {
  auto built = HttpClient::build(config);
  return built.ok() ? std::string("(built)") : built.error();
}

TEST(SharedClients, ABuildFailureIsKeptInEachClientsOwnForm) {
  const auto market_config = unbuildable(shared_market_http_client_config());
  auto market = build_shared_market_http_client(market_config);
  ASSERT_FALSE(market.ok());
  // The market client wraps the text in an AppError with a code, the Polymarket client passes it
  // on unchanged, and the Binance client puts a prefix before it.
  EXPECT_EQ(market.error(), contracts::AppError::make("market_data_source_unavailable", build_error_of(market_config)));

  const auto polymarket_config = unbuildable(polymarket_http_client_config());
  auto polymarket = build_polymarket_http_client(polymarket_config);
  ASSERT_FALSE(polymarket.ok());
  EXPECT_EQ(polymarket.error(), build_error_of(polymarket_config));

  const auto binance_config = unbuildable(binance_http_client_config());
  auto binance = build_binance_http_client(binance_config);
  ASSERT_FALSE(binance.ok());
  EXPECT_EQ(binance.error(), "failed to build Binance HTTP client: " + build_error_of(binance_config));
}

}  // namespace
}  // namespace corvane_zozi_lib::net
