// fakes: OKX's public REST v5 endpoints on 127.0.0.1 - the instrument lists
// (spot and swap, a handful of rows or padded with many more), the ticker,
// and history-candles from a generated series that honours `after` and
// `limit` (newest first, at most 300 rows, as OKX answers). A test can
// answer any request itself (statuses, OKX error codes, oversized or
// non-JSON bodies). Thread-safe; the server stops with the object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "fakes/fake_http_server.h"
#include "fakes/scripted_rest.h"

namespace corvane_zozi_lib::fakes {

struct FakeOkxOptions {
  // Rows added to each instrument list beyond the fixed few.
  std::size_t extra_instruments = 0;
  // Candles of every series; the newest opens one span before series_end_ms.
  std::size_t candle_count = 3000;
  std::int64_t series_end_ms = 1'704'067'200'000;  // 2024-01-01 00:00 UTC
};

// The instruments reply for "SPOT" or "SWAP" under `options`.
std::string fake_okx_instruments(const FakeOkxOptions& options, const std::string& inst_type);

class FakeOkxRest final : public ScriptedRest {
 public:
  static Result<std::unique_ptr<FakeOkxRest>, std::string> start(FakeOkxOptions options = {},
                                                                 std::optional<TlsIdentity> tls = std::nullopt);

  ~FakeOkxRest() override { stop(); }

  FakeResponse default_answer(const FakeRequest& request) const override;

 private:
  explicit FakeOkxRest(FakeOkxOptions options) : options_(std::move(options)) {}

  FakeOkxOptions options_;
  std::string spot_instruments_;
  std::string swap_instruments_;
};

// An OKX reply envelope {"code":"0","msg":"","data":<data>} as a 200.
FakeResponse okx_reply(const std::string& data_json);
// A response with this status and body, sent as JSON.
FakeResponse okx_status(int status, std::string body);

}  // namespace corvane_zozi_lib::fakes
