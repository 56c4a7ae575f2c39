/*
 * Replaces, loads and forgets the active profile in the shared state, one command at a time under
 * the profile lock. Each command takes the lock, sends its store work to the blocking pool and
 * completes in a continuation that still owns the lock hold. Configure and load also note the
 * state's generation at the start and compare it again before they publish, so a result that was
 * overtaken is dropped as stale. Keys are wiped from the active profile whenever it is cleared.
 */
#include "ai_api/profile_commands.h"

#include <utility>

#include "ai_api/profile.h"
#include "ai_api/settings.h"

namespace corvane_zozi_lib::ai_api {
namespace {

constexpr std::string_view kStale = "configuration_stale";
constexpr std::string_view kUnavailable = "secure_storage_unavailable";

using runtime::AsyncMutex;

// Carries only whether a key exists, not the key itself, so the result can go into a reply.
contracts::SettingsSnapshot snapshot_of(const ActiveProfile& p) {
  return {p.revision, p.settings, p.has_key, p.remembered};
}

void clear(std::optional<ActiveProfile>& profile) {
  // The wipe has to precede reset(), after which the key's bytes can no longer be reached.
  if (profile) wipe(profile->key);
  profile.reset();
}

// Runs a store job on the blocking pool; a job that ends without a result
// counts as an unusable store.
template <typename T, typename Job, typename Then>
void run_store_job(runtime::TaskRuntime& rt, Job job, Then then) {
  rt.run_blocking(std::move(job), [then = std::move(then)](runtime::JobOutcome<Result<T, std::string_view>> out) {
    if (!out) return then(Result<T, std::string_view>(make_err(kUnavailable)));
    then(std::move(out).value());
  });
}

}  // namespace

void configure_profile(runtime::TaskRuntime& rt, std::shared_ptr<ApiState> state, contracts::Configure input,
                       SnapshotDone done) {
  // Bad settings are answered at once, without waiting for the lock.
  if (auto checked = validate_settings(input.settings); !checked) return done(make_err(checked.error()));
  // Read before queuing for the lock, so a generation change during the wait or the store job
  // shows up as a mismatch in finish.
  const std::uint64_t g = state->generation.load(std::memory_order_acquire);
  state->profile_lock.lock(
      rt, [&rt, state, input = std::move(input), done = std::move(done), g](AsyncMutex::LockHold hold) mutable {
        auto& active = state->profile;
        if (active && active->generation != g) clear(active);
        // With an active profile the caller must name its current revision; with none it must name
        // no revision. A caller holding "A" while the active revision is "B" gets
        // configuration_stale, and so does one naming "A" after the profile was cleared.
        if (active ? input.expected_revision != active->revision : input.expected_revision.has_value()) {
          return done(make_err(kStale));
        }
        std::optional<contracts::StoredProfile> current;
        if (active) current = contracts::StoredProfile{active->settings, active->key};
        auto chosen = validate_key_change(input.settings, input.key, current);
        // Both copies can go now, because validate_key_change has put its own copy of the key into
        // its result.
        if (current) wipe(current->key);
        if (input.key) wipe(*input.key);
        if (!chosen) return done(make_err(chosen.error()));
        auto revision = state->services().new_revision();
        if (!revision) return done(make_err(std::string_view("random_unavailable")));

        // Shared so that every copy of the finish callback refers to the same key and one wipe
        // reaches it.
        auto next = std::make_shared<ActiveProfile>();
        next->settings = chosen->settings;
        next->key = std::move(chosen->key);
        next->revision = std::move(*revision);
        next->has_key = !next->key.empty();
        next->remembered = input.remember;
        next->generation = g;

        // Capturing hold keeps the lock through the store job, so no other command can change the
        // profile between the revision check and the publishing.
        auto finish = [state, next, done, g, hold](Result<Unit, std::string_view> stored) {
          if (!stored) {
            // A failed store job leaves the previous profile active and its requests running.
            wipe(next->key);
            return done(make_err(stored.error()));
          }
          if (state->generation.load(std::memory_order_acquire) != g) {
            clear(state->profile);
            wipe(next->key);
            return done(make_err(kStale));
          }
          // Requests are cancelled only once the new profile is certain to take effect, and before
          // the old one is replaced.
          state->cancel_all();
          clear(state->profile);
          state->profile = std::move(*next);
          done(snapshot_of(*state->profile));
        };
        // The store is skipped when neither the new nor the current profile is remembered. If the
        // current one is remembered and the new one is not, to_store stays empty and save_profile
        // deletes the entry.
        if (!input.remember && !(active && active->remembered)) return finish(Unit{});
        std::optional<contracts::StoredProfile> to_store;
        if (input.remember) to_store = contracts::StoredProfile{next->settings, next->key};
        run_store_job<Unit>(
            rt,
            [services = state->services(), to_store = std::move(to_store)]() mutable {
              auto result = save_profile(*services.store, services.identifier, to_store);
              if (to_store) wipe(to_store->key);
              return result;
            },
            std::move(finish));
      });
}

void load_active_profile(runtime::TaskRuntime& rt, std::shared_ptr<ApiState> state, OptionalSnapshotDone done) {
  const std::uint64_t g = state->generation.load(std::memory_order_acquire);
  state->profile_lock.lock(rt, [&rt, state, done = std::move(done), g](AsyncMutex::LockHold hold) mutable {
    if (state->profile) {
      // A profile already loaded in this generation is answered from memory with its revision
      // unchanged, without reading the store.
      if (state->profile->generation == g) return done(std::optional(snapshot_of(*state->profile)));
      clear(state->profile);
    }
    run_store_job<std::optional<contracts::StoredProfile>>(
        rt, [services = state->services()] { return load_profile(*services.store, services.identifier); },
        [state, done, g, hold](Result<std::optional<contracts::StoredProfile>, std::string_view> loaded) {
          if (!loaded) return done(make_err(loaded.error()));
          auto stored = std::move(loaded).value();
          if (state->generation.load(std::memory_order_acquire) != g) {
            if (stored) wipe(stored->key);
            clear(state->profile);
            return done(make_err(kStale));
          }
          // No entry is a success with an empty snapshot, and the state stays without a profile.
          if (!stored) return done(std::optional<contracts::SettingsSnapshot>());
          // The stored document holds only settings and key, so each load from the store makes a
          // new revision, and one handed out for an earlier load is not carried over.
          auto revision = state->services().new_revision();
          if (!revision) {
            wipe(stored->key);
            return done(make_err(std::string_view("random_unavailable")));
          }
          ActiveProfile active;
          active.settings = std::move(stored->settings);
          active.key = std::move(stored->key);
          active.revision = std::move(*revision);
          active.has_key = !active.key.empty();
          // Marks that a store entry exists, so a later configure without remember knows to delete
          // it.
          active.remembered = true;
          active.generation = g;
          state->profile = std::move(active);
          done(std::optional(snapshot_of(*state->profile)));
        });
  });
}

void forget_profile(runtime::TaskRuntime& rt, std::shared_ptr<ApiState> state, UnitDone done) {
  state->profile_lock.lock(rt, [&rt, state, done = std::move(done)](AsyncMutex::LockHold hold) mutable {
    // Requests are stopped and the key leaves memory before the store is asked, so both hold even
    // if the deletion fails and done receives an error.
    state->cancel_all();
    clear(state->profile);
    // Passing no profile makes save_profile delete the entry; hold stays captured until the answer
    // so that a load cannot read the entry meanwhile.
    run_store_job<Unit>(
        rt, [services = state->services()] { return save_profile(*services.store, services.identifier, std::nullopt); },
        [done, hold](Result<Unit, std::string_view> removed) { done(std::move(removed)); });
  });
}

}  // namespace corvane_zozi_lib::ai_api
