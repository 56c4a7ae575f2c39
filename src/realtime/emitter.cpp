#include "realtime/emitter.h"

#include <variant>

namespace corvane_zozi_lib::realtime {

Result<Unit, AppError> emit_event(host::AppHandle& app, RealtimeEvent event) {
  const std::string_view name = event.event_name();
  std::string payload = std::visit([](const auto& body) { return body.serialize(); }, event.body);
  // The host serialises delivery to its web views; no lock of our own.
  auto emitted = app.events().emit(name, std::move(payload));
  if (!emitted) return make_err(AppError::with_message(kEmitFailedCode, std::move(emitted).error()));
  return Unit{};
}

}  // namespace corvane_zozi_lib::realtime
