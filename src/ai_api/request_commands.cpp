/*
 * Starts an AI request and hands its events to a reader one at a time. start_request does the
 * profile checks and the registration inside the state's profile lock, then gives a blocking job
 * the request, the permit and the entry's shared channel and cancel signal. next_event looks the
 * entry up by request id and receives from the same channel, so job and reader meet only through
 * those shared objects. What settle returns for a received event decides whether the reader still
 * gets it.
 */
#include "ai_api/request_commands.h"

#include <algorithm>
#include <utility>

#include "ai_api/exchange.h"
#include "ai_api/profile.h"
#include "json/writer.h"

namespace corvane_zozi_lib::ai_api {
namespace {

using contracts::ApiEvent;
using contracts::ApiEventKind;

void run_request_task(runtime::TaskRuntime& rt, const ApiServices& services, ExchangeRequest request,
                      std::shared_ptr<EventChannel> events, std::shared_ptr<CancelSignal> cancel,
                      std::unique_ptr<RequestPermit> permit) {
  // Copied out here so that the job, which may run after this call returns, holds no reference to
  // `services`.
  const auto deadline_span = services.request_deadline;
  const auto handoff = services.final_handoff;
  rt.run_blocking(
      [request = std::move(request), events, cancel, permit = std::move(permit), deadline_span, handoff]() mutable {
        // Counted from the moment the job runs, so time spent queued for a thread does not shorten
        // the exchange.
        const auto deadline = std::chrono::steady_clock::now() + deadline_span;
        const ExchangeEnd end = send_request(request, *events, *cancel, deadline);
        // Wiped before the final send, which may wait the whole hand-off time for room in the
        // channel.
        wipe(request.key);
        std::optional<ApiEvent> final_event;
        if (end.kind == ExchangeEnd::Kind::finished) {
          final_event = end.code.empty() ? ApiEvent::done() : ApiEvent::failure(std::string(end.code));
        } else if (end.kind == ExchangeEnd::Kind::deadline) {
          final_event = ApiEvent::failure("request_deadline");
        }
        // A reader that is gone, a full channel for the whole hand-off time or
        // a cancel in the meantime drops the final event.
        if (final_event) events->send(std::move(*final_event), *cancel, std::chrono::steady_clock::now() + handoff);
        // Closed on every outcome, but only after the final send, or the final event could not go
        // in. The permit goes last, so it covers the wait for the hand-off too.
        events->close();
        permit.reset();
      },
      [](runtime::JobOutcome<Unit>) {});
}

// No event at all counts as final, so a channel that ended without "done" or an error also settles
// its request.
bool is_final(const std::optional<ApiEvent>& event) {
  return !event || event->kind == ApiEventKind::done || event->kind == ApiEventKind::error;
}

}  // namespace

bool valid_request_id(std::string_view id) {
  return id.size() == kRequestIdBytes && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
         });
}

void start_request(runtime::TaskRuntime& rt, std::shared_ptr<ApiState> state, std::string request_id,
                   std::string profile_revision, json::Value payload, StartDone done) {
  if (!valid_request_id(request_id)) return done(make_err(std::string_view("invalid_request")));
  // Revision, generation, settings and key are read under one hold of the lock, so they belong to
  // the same profile. The hold lasts until the callback returns, so `done` runs inside it.
  state->profile_lock.lock(
      rt, [&rt, state, request_id = std::move(request_id), profile_revision = std::move(profile_revision),
           payload = std::move(payload), done = std::move(done)](runtime::AsyncMutex::LockHold hold) mutable {
        const auto& profile = state->profile;
        if (!profile || profile->revision != profile_revision ||
            profile->generation != state->generation.load(std::memory_order_acquire)) {
          return done(make_err(std::string_view("configuration_stale")));
        }
        if (!check_payload(profile->settings, payload)) return done(make_err(std::string_view("invalid_request")));
        if (json::write(payload, json::KeyOrder::sorted).size() > kMaxRequestBodyBytes) {
          return done(make_err(std::string_view("request_too_large")));
        }
        // Comes after the checks, so a request they refuse leaves no entry and no permit behind.
        auto started = state->register_request(request_id);
        if (!started) return done(make_err(started.error()));
        ExchangeRequest request{profile->settings, profile->key, std::move(payload), state->services().ca_bundle_path,
                                state->services().idle_timeout};
        run_request_task(rt, state->services(), std::move(request), started->entry->events, started->entry->cancel,
                         std::move(started->permit));
        // Reports that the request has started, not that it has finished; its outcome arrives
        // through next_event.
        done(Unit{});
      });
}

void next_event(runtime::TaskRuntime& rt, std::shared_ptr<ApiState> state, std::string request_id, NextDone done) {
  auto entry = state->find(request_id);
  if (!entry) return done(make_err(std::string_view("request_closed")));
  // The exchange admits one reader: a second call finds true already there and leaves it so.
  if (entry->reading.exchange(true, std::memory_order_acq_rel)) return done(make_err(std::string_view("api_busy")));
  // A pointer of its own keeps the channel alive through the receive call, since `entry` moves
  // into the callback and is reset there.
  auto events = entry->events;
  events->receive(rt, [state, request_id = std::move(request_id), entry = std::move(entry),
                       done = std::move(done)](std::optional<ApiEvent> event) mutable {
    const bool current = state->settle(request_id, entry, is_final(event));
    // Cleared before `done` runs, so the callback may ask for the next event at once without
    // getting "api_busy".
    entry->reading.store(false, std::memory_order_release);
    entry.reset();
    if (!current || !event) return done(make_err(std::string_view("request_closed")));
    done(std::move(*event));
  });
}

}  // namespace corvane_zozi_lib::ai_api
