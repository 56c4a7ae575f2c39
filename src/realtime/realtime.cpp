/*
 * Takes a subscription from its raw symbol to a provider's stream. The symbol is validated, a
 * provider is chosen, the shared request id is raised, and only then is the provider's realtime
 * route called. That id is the sole link between subscriptions: raising it for a new one or for a
 * stop retires the older one, with no list of streams to maintain.
 */
#include "realtime/realtime.h"

#include <system_error>
#include <type_traits>
#include <utility>

#include "contracts/symbol.h"

namespace corvane_zozi_lib::realtime {

std::shared_ptr<const market_adapter::RealtimeRequestIdCell> request_id_cell(std::shared_ptr<RealtimeState> state) {
  static_assert(std::is_same_v<decltype(RealtimeState::current_request_id), market_adapter::RealtimeRequestIdCell>);
  // Checked before the field's address is taken, which a null state could not provide.
  if (!state) return nullptr;
  const market_adapter::RealtimeRequestIdCell* cell = &state->current_request_id;
  // Shares ownership of the whole state, points at its one field.
  return std::shared_ptr<const market_adapter::RealtimeRequestIdCell>(std::move(state), cell);
}

// With 7 current, stopping at 8 retires subscription 7, while 5 or 7 changes nothing.
void stop(RealtimeState& state, std::uint64_t request_id) { (void)raise_request_id(state, request_id); }

Result<Unit, AppError> parse_venue_symbol(host::AppHandle& app, const std::shared_ptr<RealtimeState>& state,
                                          const market_router::MarketRouter& router, std::uint64_t request_id,
                                          std::string_view provider_id, std::string_view symbol,
                                          contracts::SymbolKind kind, contracts::Resolution resolution) {
  // Symbol errors come first, before start looks at the state or the router.
  auto parts = contracts::split_symbol(symbol);
  if (!parts) return make_err(AppError::make(contracts::kInvalidSymbolCode, "品种代码格式应为 VENUE:CODE"));
  auto canonical = contracts::validate_symbol(parts->venue, parts->code);
  if (!canonical) return make_err(std::move(canonical).error());
  return start(app, state, router, request_id, provider_id, std::move(canonical).value(), kind, resolution);
}

Result<Unit, AppError> start(host::AppHandle& app, const std::shared_ptr<RealtimeState>& state,
                             const market_router::MarketRouter& router, std::uint64_t request_id,
                             std::string_view provider_id, std::string canonical_symbol, contracts::SymbolKind kind,
                             contracts::Resolution resolution) {
  if (!state) return make_err(AppError::make(kStateUnavailableCode, "实时行情状态不可用"));
  // Uses canonical_symbol before it is moved into the request below, so this order must stay.
  auto routed = market_router::route_request(router, provider_id, canonical_symbol, kind);
  if (!routed) return make_err(std::move(routed).error());
  // Not above the current id: an equal or newer subscription already owns it.
  if (!raise_request_id(*state, request_id)) return Unit{};

  const market_adapter::ProviderHandle provider = std::move(routed).value();
  // Pairs the live id cell with this call's own number, so that a stream can compare the two.
  RealtimeRequest request{
      std::move(canonical_symbol), provider->descriptor().id, request_id_cell(state), request_id, kind, resolution};
  auto emitter = std::make_shared<RealtimeEmitter>(app);
  try {
    // Only std::system_error becomes a result here; other exceptions pass on to the caller.
    return market_router::realtime_route(provider, std::move(request), std::move(emitter));
  } catch (const std::system_error& error) {
    // A facet that creates its threads with std::thread directly.
    return make_err(thread_unavailable(error));
  }
}

}  // namespace corvane_zozi_lib::realtime
