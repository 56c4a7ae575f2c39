// net: the four process-wide HTTP clients that the market providers share.
// Each is built on first use, once, and then kept until the process ends -
// the client or its build failure, which is never retried. Thread-safe: a
// caller that arrives during the build waits for it; later calls only read
// the kept result. The providers build no clients of their own.
#pragma once

#include <string>

#include "base/result.h"
#include "contracts/app_error.h"
#include "net/http_client.h"

namespace corvane_zozi_lib::net {

// OKX market operations: 15 s, "Corvane-Zozi/0.1". A failed build is kept
// as AppError {"market_data_source_unavailable", the build error's text},
// which users return as it is.
const Result<HttpClient, contracts::AppError>& shared_market_http_client();

// Prediction-market operations: 8 s, "Corvane-Zozi/0.1 read-only Polymarket
// market data". A failed build is kept as the build error's text.
const Result<HttpClient, std::string>& polymarket_http_client();

// Binance spot and USD-M REST: 8 s, "Corvane-Zozi/0.1". A failed build is
// kept as "failed to build Binance HTTP client: " + the build error's text.
const Result<HttpClient, std::string>& binance_spot_http_client();
const Result<HttpClient, std::string>& binance_usdm_http_client();

// The settings of each client, and how its build failure is kept; the
// getters above are these applied once. Exposed so the failure forms can be
// checked with a configuration that cannot build.
HttpClientConfig shared_market_http_client_config();
HttpClientConfig polymarket_http_client_config();
HttpClientConfig binance_http_client_config();

Result<HttpClient, contracts::AppError> build_shared_market_http_client(HttpClientConfig config);
Result<HttpClient, std::string> build_polymarket_http_client(HttpClientConfig config);
Result<HttpClient, std::string> build_binance_http_client(HttpClientConfig config);

}  // namespace corvane_zozi_lib::net
