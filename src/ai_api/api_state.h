// ai_api: the AI API client's state, one for the life of the process: the
// active key profile behind its awaitable lock, the page generation, the
// permits of the running request tasks and the registry of requests the
// page can still read or cancel, with each request's event channel.
//
// Locks, in the only order they are taken: `profile_lock` (awaitable, held
// across credential-store calls), a request's reader slot (tried, never
// waited for), then the registry's mutex (short, never held across a wait).
// `profile` is read and written only by the holder of `profile_lock`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contracts/ai_api_records.h"
#include "platform/credential_store.h"
#include "runtime/async_mutex.h"

namespace corvane_zozi_lib::ai_api {

inline constexpr std::size_t kMaxRequests = 2;
inline constexpr std::size_t kEventChannelCapacity = 4;

struct ActiveProfile {
  contracts::Settings settings;
  std::string key;
  std::string revision;
  bool has_key = false;
  bool remembered = false;
  std::uint64_t generation = 0;
};

// Raised at most once (setting it again changes nothing); wakes whoever
// registered a waker. Thread-safe.
class CancelSignal {
 public:
  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  // Calls `waker` on raise (at once when already raised). Wakers must be
  // quick and must not raise the signal themselves.
  void on_raise(std::function<void()> waker);

 private:
  std::atomic<bool> raised_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> wakers_;
};

// The bounded queue between a request task (the only sender, which may
// block) and its reader (which never blocks: it leaves a continuation).
// Thread-safe.
class EventChannel {
 public:
  enum class SendResult { sent, cancelled, timed_out, reader_gone };
  using Receive = std::function<void(std::optional<contracts::ApiEvent>)>;

  explicit EventChannel(std::size_t capacity = kEventChannelCapacity) : capacity_(capacity) {}

  // Waits for room until `deadline` (none: no limit) unless `cancel` is
  // raised or the reader has gone. `cancel` must wake this channel
  // (wake_sender) when raised.
  SendResult send(contracts::ApiEvent event, const CancelSignal& cancel,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // No more events: the reader gets the queued ones, then none ("closed").
  void close();

  // Hands the next event (none once closed and empty) to `then`: at once on
  // this thread when there is one, otherwise as a task on `runtime`.
  void receive(runtime::TaskRuntime& runtime, Receive then);
  // The reading side is gone: the sender stops waiting and queued events drop.
  void drop_reader();
  void wake_sender();

  std::size_t queued() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<contracts::ApiEvent> queue_;
  const std::size_t capacity_;
  bool closed_ = false;
  bool reader_gone_ = false;
  std::optional<std::pair<runtime::TaskRuntime*, Receive>> waiting_;
};

// A registered request, held by the registry and by the one reader waiting
// on it. Dropping the last holder raises `cancel` and lets the sender go.
struct RequestEntry {
  RequestEntry();
  ~RequestEntry();
  RequestEntry(const RequestEntry&) = delete;
  RequestEntry& operator=(const RequestEntry&) = delete;

  std::shared_ptr<CancelSignal> cancel;
  std::shared_ptr<EventChannel> events;
  std::atomic<bool> reading{false};  // the reader slot, taken with a try
};

// One of the two running-task permits; returns itself when dropped.
class RequestPermit {
 public:
  explicit RequestPermit(std::shared_ptr<std::atomic<std::size_t>> free) : free_(std::move(free)) {}
  RequestPermit(const RequestPermit&) = delete;
  RequestPermit& operator=(const RequestPermit&) = delete;
  ~RequestPermit() { free_->fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> free_;
};

// What the state needs from outside; tests pass their own.
struct ApiServices {
  ApiServices(std::shared_ptr<platform::CredentialStore> store, std::string identifier)
      : store(std::move(store)), identifier(std::move(identifier)) {}

  std::shared_ptr<platform::CredentialStore> store;
  // The application identifier; the profile's entry is named after it.
  std::string identifier;
  // A new revision (32 lower-case hexadecimal digits from the system's
  // random source), none when the source fails.
  std::function<std::optional<std::string>()> new_revision;
  // HTTPS peers are verified against these PEM certificates instead of the
  // system's store (tests with a private CA).
  std::optional<std::string> ca_bundle_path;
  // How long a request may run, and how long its final event may wait for
  // room in the channel.
  std::chrono::steady_clock::duration request_deadline = std::chrono::seconds(7200);
  std::chrono::steady_clock::duration final_handoff = std::chrono::seconds(5);
  // In place of the settings' timeoutSeconds (tests).
  std::optional<std::chrono::steady_clock::duration> idle_timeout;
};

// 16 random bytes as 32 lower-case hexadecimal digits.
std::optional<std::string> random_revision();

class ApiState {
 public:
  // No profile, 2 free permits, an empty registry, generation 0.
  explicit ApiState(ApiServices services);

  const ApiServices& services() const { return services_; }

  std::atomic<std::uint64_t> generation{0};
  runtime::AsyncMutex profile_lock;
  std::optional<ActiveProfile> profile;  // only with profile_lock held

  // Registers a request. "api_busy" when 2 are registered or no permit is
  // free, "request_conflict" when the id is registered.
  struct Started {
    std::shared_ptr<RequestEntry> entry;
    std::unique_ptr<RequestPermit> permit;
  };
  Result<Started, std::string_view> register_request(const std::string& request_id);
  // The registered entry of `request_id`, or null.
  std::shared_ptr<RequestEntry> find(const std::string& request_id) const;
  // Whether `request_id` still names `entry`; if so and `remove`, the entry
  // leaves the registry.
  bool settle(const std::string& request_id, const std::shared_ptr<RequestEntry>& entry, bool remove);
  // Removes the request and raises its cancel signal; unknown ids are fine.
  void cancel(const std::string& request_id);
  // Removes and cancels every request.
  void cancel_all();
  std::size_t registered() const;
  std::size_t free_permits() const { return permits_->load(std::memory_order_acquire); }

  // The main page is reloading or its window is gone: a new generation,
  // every request cancelled, and the profile cleared unless its lock is busy
  // (the new generation makes it unusable anyway). Never waits.
  void reset_page();

 private:
  ApiServices services_;
  std::shared_ptr<std::atomic<std::size_t>> permits_;
  mutable std::mutex requests_mutex_;
  std::map<std::string, std::shared_ptr<RequestEntry>> requests_;
};

}  // namespace corvane_zozi_lib::ai_api
