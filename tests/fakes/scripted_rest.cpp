/*
 * Hands every served request to answer(), which gives the override first refusal and leaves the
 * rest to default_answer.
 */
#include "fakes/scripted_rest.h"

namespace corvane_zozi_lib::fakes {

void ScriptedRest::set_override(Override override) {
  std::lock_guard lock(mutex_);
  override_ = std::move(override);
}

FakeResponse ScriptedRest::answer(const FakeRequest& request) const {
  Override override;
  {
    // Copied under the lock but called after it is released, so an override may itself call
    // set_override without deadlocking on mutex_.
    std::lock_guard lock(mutex_);
    override = override_;
  }
  if (override) {
    if (auto custom = override(request)) return *custom;
  }
  return default_answer(request);
}

Result<Unit, std::string> ScriptedRest::serve(std::optional<TlsIdentity> tls) {
  auto server = FakeHttpServer::start([this](const FakeRequest& request) { return answer(request); }, std::move(tls));
  if (!server) return make_err(std::move(server).error());
  server_ = std::move(server).value();
  return Unit{};
}

}  // namespace corvane_zozi_lib::fakes
