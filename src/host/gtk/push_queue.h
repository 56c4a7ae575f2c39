// host/gtk: the ordered queue of pushes (events and channel messages) from
// native code to the page. Any thread appends; the main thread takes them in
// batches, in the order appended, dropping what was meant for a page that
// has gone. A push too large for a batch is taken as slices of its payload,
// one after another, before anything behind it: handing the page megabytes
// in one call holds both processes' main threads for a long time. Channel messages are numbered 0, 1, 2, ... per channel as they
// are appended, so the page can restore their order. The queue is bounded in
// pushes and payload bytes: while a page takes nothing, a push beyond the
// bound is refused (and never numbered) instead of growing memory.
// Thread-safety: all members are thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane_zozi_lib::host::gtk {

struct Push {
  std::string kind;     // "event" or "channel"
  std::string name;     // event name, or channel id in decimal
  std::string payload;  // JSON text
  std::string index;    // channel message number in decimal; empty for events
};

// One part of a push too large for a batch: its payload's JSON text cut at
// character boundaries (every part is valid UTF-8). The page joins the parts
// in the order taken; `last` marks the one that completes the payload.
struct PushSlice {
  std::string kind;
  std::string name;
  std::string index;
  std::string part;
  bool last = false;
};

// What the page is handed next: whole pushes, or the next slice of one.
using Taken = std::variant<std::vector<Push>, PushSlice>;

// Bounds of the pushes waiting for the page.
inline constexpr std::size_t kMaxQueuedPushes = 65'536;
inline constexpr std::size_t kMaxQueuedBytes = 256 * 1024 * 1024;

class PushQueue {
 public:
  PushQueue(std::size_t max_pushes = kMaxQueuedPushes, std::size_t max_bytes = kMaxQueuedBytes)
      : max_pushes_(max_pushes), max_bytes_(max_bytes) {}

  enum class Pushed {
    closed,    // the queue is closed: nothing will be delivered any more
    full,      // the bound is reached: this push was refused
    queued,    // a drain is already due
    schedule,  // queued, and the caller must schedule a drain
  };
  Pushed push_event(std::uint64_t page, std::string_view event, std::string payload_json);
  Pushed push_channel(std::uint64_t page, std::uint64_t channel_id, std::string message_json);

  // Takes what goes next to `page`: the pushes at the front, up to
  // `max_bytes` of payload together; or, when the front push alone is larger
  // than that, its next slice of at most `max_bytes` (a push is removed with
  // its last slice; one begun as slices is finished as slices whatever
  // `max_bytes` later calls pass). Pushes for other pages are dropped on the way, a sliced
  // one with whatever of it is left. None when nothing is left; the queue
  // then counts as idle, so the next push asks for a drain again.
  std::optional<Taken> take(std::uint64_t page, std::size_t max_bytes);

  // Drops everything; later pushes report closed.
  void close();

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  struct Entry {
    std::uint64_t page;
    Push push;
  };
  Pushed append(std::uint64_t page, Push push);
  // True when one more push of `payload` bytes stays within the bounds (a
  // push larger than the byte bound is taken into an empty queue).
  bool has_room(std::size_t payload) const;

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> next_index_;  // (page, channel)
  const std::size_t max_pushes_;
  const std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::size_t sliced_ = 0;  // payload bytes of the front push already taken as slices
  bool drain_due_ = false;
  bool closed_ = false;
};

}  // namespace corvane_zozi_lib::host::gtk
