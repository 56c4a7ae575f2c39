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

namespace {

// The end of a slice starting at `from`: at most `max_bytes` further, moved
// back to the start of a character when it would split one.
std::size_t slice_end(const std::string& text, std::size_t from, std::size_t max_bytes) {
  std::size_t end = from + std::min(max_bytes, text.size() - from);
  if (end == text.size()) return end;
  std::size_t back = end;
  while (back > from && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
  // A slice smaller than one character still ends after a whole one.
  if (back == from) {
    back = from + 1;
    while (back < text.size() && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) ++back;
  }
  return back;
}

}  // namespace

std::optional<Taken> PushQueue::take(std::uint64_t page, std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  std::vector<Push> batch;
  std::size_t bytes = 0;
  while (!entries_.empty()) {
    Entry& front = entries_.front();
    const std::size_t size = front.push.payload.size();
    if (front.page != page) {
      bytes_ -= size;
      sliced_ = 0;
      entries_.pop_front();
      continue;
    }
    // A push begun as slices goes on as slices, even when the batch size
    // has grown meanwhile: the page is already joining its parts.
    if (size > max_bytes || sliced_ > 0) {
      if (!batch.empty()) break;
      const std::size_t end = slice_end(front.push.payload, sliced_, max_bytes);
      PushSlice slice{front.push.kind, front.push.name, front.push.index,
                      front.push.payload.substr(sliced_, end - sliced_), end == size};
      sliced_ = end;
      if (slice.last) {
        bytes_ -= size;
        sliced_ = 0;
        entries_.pop_front();
      }
      return slice;
    }
    if (!batch.empty() && bytes + size > max_bytes) break;
    bytes += size;
    bytes_ -= size;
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
  sliced_ = 0;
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
