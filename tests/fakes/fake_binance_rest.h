// fakes: Binance's public REST endpoints for one market on 127.0.0.1 -
// exchange information (a handful of symbols, or padded to about 8 MiB),
// the 24-hour ticker and klines that honour limit and endTime over a
// generated one-minute series. A test can answer any request itself
// (statuses such as 429, 418, 400 and 503, oversized or non-JSON bodies).
// Thread-safe; the server stops with the object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "fakes/fake_http_server.h"
#include "fakes/scripted_rest.h"

namespace corvane_zozi_lib::fakes {

struct FakeBinanceOptions {
  bool usd_margined = false;
  // Symbols of the exchange information beyond the fixed few; with a large
  // count every entry carries filters, as the real answer does.
  std::size_t extra_symbols = 0;
  // Klines of the series (one minute each, the newest ending at series_end_ms).
  std::size_t kline_count = 3000;
  std::int64_t series_end_ms = 1'704'067'200'000;  // 2024-01-01 00:00 UTC
};

// The exchange information answer of `options`.
std::string fake_exchange_info(const FakeBinanceOptions& options);

class FakeBinanceRest final : public ScriptedRest {
 public:
  static Result<std::unique_ptr<FakeBinanceRest>, std::string> start(FakeBinanceOptions options = {},
                                                                     std::optional<TlsIdentity> tls = std::nullopt);

  ~FakeBinanceRest() override { stop(); }

  FakeResponse default_answer(const FakeRequest& request) const override;

 private:
  FakeBinanceRest(FakeBinanceOptions options) : options_(std::move(options)) {}

  FakeBinanceOptions options_;
  std::string exchange_info_;
};

// The query value of `name` in a request target, if present.
std::optional<std::string> query_value(const std::string& target, const std::string& name);

}  // namespace corvane_zozi_lib::fakes
