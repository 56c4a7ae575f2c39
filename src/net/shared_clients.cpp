/*
 * Supplies the process-wide HTTP clients for general market data, Polymarket and the two Binance
 * markets. Each accessor keeps its own static cell, which on first use runs the matching config
 * and build functions, and returns a reference to the kept result, so a failed build is handed to
 * later callers as well. The config and build functions can also be called directly to get a
 * separate client with altered settings.
 */
#include "net/shared_clients.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "base/lazy_cell.h"

namespace corvane_zozi_lib::net {
namespace {

constexpr std::string_view kMarketDataSourceUnavailable = "market_data_source_unavailable";
constexpr std::string_view kBinanceBuildPrefix = "failed to build Binance HTTP client: ";

HttpClientConfig make_config(std::chrono::milliseconds timeout, std::string user_agent) {
  HttpClientConfig config;
  config.timeout = timeout;
  // A 3xx answer therefore reaches the caller as an ordinary response.
  config.follow_redirects = false;
  config.user_agent = std::move(user_agent);
  return config;
}

// A builder that throws (out of memory, say) is kept like a build failure.
std::string thrown_build_error(std::string_view what) { return "HTTP client build failed: " + std::string(what); }

template <typename E>
using ClientCell = LazyCell<HttpClient, E>;

// Both failure paths carry the Binance prefix once: build_binance_http_client adds it to a
// returned error, and the second callback adds it to a thrown one, giving "failed to build Binance
// HTTP client: HTTP client build failed: " and then the exception text.
const Result<HttpClient, std::string>& binance_client(ClientCell<std::string>& cell) {
  return cell.get_or_init(
      [] { return build_binance_http_client(binance_http_client_config()); },
      [](std::string_view what) { return std::string(kBinanceBuildPrefix) + thrown_build_error(what); });
}

}  // namespace

HttpClientConfig shared_market_http_client_config() {
  return make_config(std::chrono::seconds(15), "Corvane-Zozi/0.1");
}

HttpClientConfig polymarket_http_client_config() {
  return make_config(std::chrono::seconds(8), "Corvane-Zozi/0.1 read-only Polymarket market data");
}

HttpClientConfig binance_http_client_config() { return make_config(std::chrono::seconds(8), "Corvane-Zozi/0.1"); }

Result<HttpClient, contracts::AppError> build_shared_market_http_client(HttpClientConfig config) {
  auto built = HttpClient::build(std::move(config));
  if (!built) {
    return make_err(contracts::AppError::with_message(kMarketDataSourceUnavailable, std::move(built).error()));
  }
  // The two Result types differ in their error, so the client is moved out and wrapped anew.
  return std::move(built).value();
}

Result<HttpClient, std::string> build_polymarket_http_client(HttpClientConfig config) {
  return HttpClient::build(std::move(config));
}

Result<HttpClient, std::string> build_binance_http_client(HttpClientConfig config) {
  auto built = HttpClient::build(std::move(config));
  if (!built) return make_err(std::string(kBinanceBuildPrefix) + std::move(built).error());
  return std::move(built).value();
}

const Result<HttpClient, contracts::AppError>& shared_market_http_client() {
  // The cell is allocated once and never destroyed, so threads still running at exit do not find a
  // dead client.
  static auto& cell = leak_new<ClientCell<contracts::AppError>>();
  return cell.get_or_init([] { return build_shared_market_http_client(shared_market_http_client_config()); },
                          [](std::string_view what) {
                            return contracts::AppError::with_message(kMarketDataSourceUnavailable,
                                                                     thrown_build_error(what));
                          });
}

const Result<HttpClient, std::string>& polymarket_http_client() {
  static auto& cell = leak_new<ClientCell<std::string>>();
  return cell.get_or_init([] { return build_polymarket_http_client(polymarket_http_client_config()); },
                          &thrown_build_error);
}

const Result<HttpClient, std::string>& binance_spot_http_client() {
  static auto& cell = leak_new<ClientCell<std::string>>();
  return binance_client(cell);
}

// Has a cell of its own, so the two Binance clients have equal settings but share neither
// connections nor DNS and TLS session data.
const Result<HttpClient, std::string>& binance_usdm_http_client() {
  static auto& cell = leak_new<ClientCell<std::string>>();
  return binance_client(cell);
}

}  // namespace corvane_zozi_lib::net
