// fakes: what the venues' REST fakes share - a FakeHttpServer on 127.0.0.1
// whose requests a test may answer itself through an override, the rest
// going to the venue fake's own default_answer. Thread-safe. A derived fake
// calls stop() first in its destructor, so no request reaches it while its
// members go.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "fakes/fake_http_server.h"

namespace corvane_zozi_lib::fakes {

class ScriptedRest {
 public:
  // Answers a request instead of the fake when it returns a response.
  using Override = std::function<std::optional<FakeResponse>(const FakeRequest&)>;

  virtual ~ScriptedRest() = default;
  ScriptedRest(const ScriptedRest&) = delete;
  ScriptedRest& operator=(const ScriptedRest&) = delete;

  void set_override(Override override);
  std::string base_url() const { return server_->base_url(); }
  std::vector<FakeRequest> requests() const { return server_->requests(); }

  // The answer to one request, without a server (benchmarks, tests): the
  // override's, else the fake's own.
  FakeResponse answer(const FakeRequest& request) const;
  virtual FakeResponse default_answer(const FakeRequest& request) const = 0;

 protected:
  ScriptedRest() = default;
  // Starts the server answering through answer(); once the fake is ready.
  Result<Unit, std::string> serve(std::optional<TlsIdentity> tls);
  // Stops the server; requests in flight are finished first.
  void stop() { server_.reset(); }

 private:
  mutable std::mutex mutex_;
  Override override_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace corvane_zozi_lib::fakes
