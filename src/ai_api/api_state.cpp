/*
 * Tracks the running AI requests and carries each one's events from its sending task to its
 * reader. register_request hands out an entry and a permit; the sender then blocks in
 * EventChannel::send while the queue is full, and a reader that finds it empty leaves a
 * continuation for a later send or close to spawn. Raising a request's CancelSignal wakes its
 * blocked sender through the waker that RequestEntry installs. Continuations and cancel wakers run
 * outside the lock that guards them, so they may take locks of their own.
 */
#include "ai_api/api_state.h"

#include <array>
#include <cstdint>

#include "ai_api/profile.h"
#include "platform/random.h"

namespace corvane_zozi_lib::ai_api {

void CancelSignal::raise() {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(mutex_);
    // The exchange lets one caller through; later ones return without running the wakers again.
    if (raised_.exchange(true, std::memory_order_acq_rel)) return;
    wakers = wakers_;
  }
  // Runs on the copy with the mutex free, since a waker takes other locks, such as the channel's.
  for (auto& waker : wakers) waker();
}

void CancelSignal::on_raise(std::function<void()> waker) {
  {
    std::lock_guard lock(mutex_);
    // Tested under the same mutex that raise() holds, so a waker is either in the list raise()
    // copies or called here, and is not lost between the two.
    if (!raised()) {
      wakers_.push_back(std::move(waker));
      return;
    }
  }
  waker();
}

EventChannel::SendResult EventChannel::send(contracts::ApiEvent event, const CancelSignal& cancel,
                                            std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::optional<std::pair<runtime::TaskRuntime*, Receive>> waiter;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (cancel.raised()) return SendResult::cancelled;
      if (reader_gone_) return SendResult::reader_gone;
      if (queue_.size() < capacity_) break;
      if (deadline) {
        // A timeout counts only if the queue is still full and nobody cancelled or left meanwhile;
        // otherwise the loop goes round and the checks at its top decide. An event that finds room
        // goes in even past the deadline.
        if (room_.wait_until(lock, *deadline) == std::cv_status::timeout && queue_.size() >= capacity_ &&
            !cancel.raised() && !reader_gone_) {
          return SendResult::timed_out;
        }
      } else {
        room_.wait(lock);
      }
    }
    // A reader is parked only when the queue is empty, so handing the event straight to it keeps
    // the order.
    if (waiting_) {
      waiter = std::move(waiting_);
      waiting_.reset();
    } else {
      queue_.push_back(std::move(event));
    }
  }
  if (waiter)
    waiter->first->spawn([then = std::move(waiter->second), e = std::move(event)]() mutable { then(std::move(e)); });
  return SendResult::sent;
}

// Events already queued stay for later receive calls. A parked reader means there are none, so it
// is told at once with an empty value.
void EventChannel::close() {
  std::optional<std::pair<runtime::TaskRuntime*, Receive>> waiter;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (queue_.empty() && waiting_) {
      waiter = std::move(waiting_);
      waiting_.reset();
    }
  }
  if (waiter) waiter->first->spawn([then = std::move(waiter->second)] { then(std::nullopt); });
}

void EventChannel::receive(runtime::TaskRuntime& runtime, Receive then) {
  std::optional<contracts::ApiEvent> event;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      event = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_all();
    } else if (!closed_) {
      // There is one waiting slot, and a second receive would replace the first continuation, so
      // the channel needs one reader at a time.
      waiting_.emplace(&runtime, std::move(then));
      return;
    }
  }
  then(std::move(event));
}

void EventChannel::drop_reader() {
  std::lock_guard lock(mutex_);
  reader_gone_ = true;
  queue_.clear();
  waiting_.reset();
  room_.notify_all();
}

// Taking the mutex matters: without it the notify could fall between the sender's raised() check
// and its wait, and the sender would sleep on.
void EventChannel::wake_sender() {
  std::lock_guard lock(mutex_);
  room_.notify_all();
}

std::size_t EventChannel::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

RequestEntry::RequestEntry()
    : cancel(std::make_shared<CancelSignal>()), events(std::make_shared<EventChannel>(kEventChannelCapacity)) {
  // The weak pointer lets the signal outlive the channel without keeping it alive.
  cancel->on_raise([weak = std::weak_ptr<EventChannel>(events)] {
    if (auto channel = weak.lock()) channel->wake_sender();
  });
}

RequestEntry::~RequestEntry() {
  // Raised before the reader is dropped, and send tests cancel first, so a blocked sender reports
  // cancelled, not reader_gone.
  cancel->raise();
  events->drop_reader();
}

std::optional<std::string> random_revision() {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::fill_random(bytes)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High half first: byte 0x3F becomes "3f".
  for (const auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

ApiState::ApiState(ApiServices services)
    : services_(std::move(services)), permits_(std::make_shared<std::atomic<std::size_t>>(kMaxRequests)) {
  if (!services_.new_revision) services_.new_revision = random_revision;
}

Result<ApiState::Started, std::string_view> ApiState::register_request(const std::string& request_id) {
  std::lock_guard lock(requests_mutex_);
  if (requests_.size() >= kMaxRequests) return make_err(std::string_view("api_busy"));
  if (requests_.count(request_id) != 0) return make_err(std::string_view("request_conflict"));
  // Permits are counted apart from the registry because cancel empties the registry at once while
  // the tasks still run. After two cancels a new request stays "api_busy" until a task drops its
  // permit.
  std::size_t free = permits_->load(std::memory_order_acquire);
  do {
    if (free == 0) return make_err(std::string_view("api_busy"));
  } while (!permits_->compare_exchange_weak(free, free - 1, std::memory_order_acq_rel));
  // The permit is taken by now; RequestPermit gives it back when dropped.
  Started started{std::make_shared<RequestEntry>(), std::make_unique<RequestPermit>(permits_)};
  requests_.emplace(request_id, started.entry);
  return started;
}

std::shared_ptr<RequestEntry> ApiState::find(const std::string& request_id) const {
  std::lock_guard lock(requests_mutex_);
  const auto found = requests_.find(request_id);
  return found == requests_.end() ? nullptr : found->second;
}

bool ApiState::settle(const std::string& request_id, const std::shared_ptr<RequestEntry>& entry, bool remove) {
  // Declared before the lock, so it is destroyed after the unlock. If it is the last holder, the
  // entry's destructor runs wakers, which must not happen under the registry mutex.
  std::shared_ptr<RequestEntry> removed;  // dropped after the lock
  std::lock_guard lock(requests_mutex_);
  const auto found = requests_.find(request_id);
  // Compares the entry as well as the id, since an id can be registered again after a cancel. A
  // task finishing late with the old entry then leaves the new one alone.
  if (found == requests_.end() || found->second != entry) return false;
  if (remove) {
    removed = std::move(found->second);
    requests_.erase(found);
  }
  return true;
}

void ApiState::cancel(const std::string& request_id) {
  std::shared_ptr<RequestEntry> removed;
  {
    std::lock_guard lock(requests_mutex_);
    const auto found = requests_.find(request_id);
    if (found == requests_.end()) return;
    removed = std::move(found->second);
    requests_.erase(found);
  }
  removed->cancel->raise();
}

void ApiState::cancel_all() {
  std::map<std::string, std::shared_ptr<RequestEntry>> removed;
  {
    std::lock_guard lock(requests_mutex_);
    // Takes the whole registry in one step, so the signals are raised with the mutex free.
    removed.swap(requests_);
  }
  for (auto& [id, entry] : removed) entry->cancel->raise();
}

std::size_t ApiState::registered() const {
  std::lock_guard lock(requests_mutex_);
  return requests_.size();
}

void ApiState::reset_page() {
  generation.fetch_add(1, std::memory_order_acq_rel);
  cancel_all();
  // The key's bytes are wiped before the profile that owns them is released.
  if (auto hold = profile_lock.try_lock()) {
    if (profile) wipe(profile->key);
    profile.reset();
  }
}

}  // namespace corvane_zozi_lib::ai_api
