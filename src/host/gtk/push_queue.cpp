#include "host/gtk/push_queue.h"

#include <algorithm>

namespace corvane_zozi_lib::host::gtk {

bool PushQueue::has_room(std::size_t payload) const {
  if (entries_.empty()) return true;
  return entries_.size() < max_pushes_ && payload <= max_bytes_ - std::min(bytes_, max_bytes_);
}

PushQueue::Pushed PushQueue::append(std::uint64_t page, Push push) {
  bytes_ += push.payload.size();
  entries_.push_back(Entry{page, std::move(push)});
  if (drain_due_) return Pushed::queued;
  drain_due_ = true;
  return Pushed::schedule;
}

PushQueue::Pushed PushQueue::push_event(std::uint64_t page, std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  if (closed_) return Pushed::closed;
  if (!has_room(payload_json.size())) return Pushed::full;
  return append(page, Push{"event", std::string(event), std::move(payload_json), {}});
}

PushQueue::Pushed PushQueue::push_channel(std::uint64_t page, std::uint64_t channel_id, std::string message_json) {
  std::lock_guard lock(mutex_);
  if (closed_) return Pushed::closed;
  if (!has_room(message_json.size())) return Pushed::full;
  // Counters of earlier pages are of no use any more.
  while (!next_index_.empty() && next_index_.begin()->first.first < page) next_index_.erase(next_index_.begin());
  std::uint64_t index = next_index_[{page, channel_id}]++;
  return append(page, Push{"channel", std::to_string(channel_id), std::move(message_json), std::to_string(index)});
}

std::optional<std::vector<Push>> PushQueue::take_batch(std::uint64_t page, std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  std::vector<Push> batch;
  std::size_t bytes = 0;
  while (!entries_.empty()) {
    Entry& front = entries_.front();
    if (front.page != page) {
      bytes_ -= front.push.payload.size();
      entries_.pop_front();
      continue;
    }
    if (!batch.empty() && bytes + front.push.payload.size() > max_bytes) break;
    bytes += front.push.payload.size();
    bytes_ -= front.push.payload.size();
    batch.push_back(std::move(front.push));
    entries_.pop_front();
  }
  if (batch.empty()) {
    drain_due_ = false;
    return std::nullopt;
  }
  return batch;
}

void PushQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  entries_.clear();
  bytes_ = 0;
}

std::size_t PushQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t PushQueue::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace corvane_zozi_lib::host::gtk
