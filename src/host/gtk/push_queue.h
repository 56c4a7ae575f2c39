// host/gtk: the ordered queue of pushes (events and channel messages) from
// native code to the page. Any thread appends; the main thread takes them in
// batches, in the order appended, dropping what was meant for a page that
// has gone. Channel messages are numbered 0, 1, 2, ... per channel as they
// are appended, so the page can restore their order.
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
#include <vector>

namespace corvane_zozi_lib::host::gtk {

struct Push {
  std::string kind;     // "event" or "channel"
  std::string name;     // event name, or channel id in decimal
  std::string payload;  // JSON text
  std::string index;    // channel message number in decimal; empty for events
};

class PushQueue {
 public:
  enum class Pushed {
    closed,    // the queue is closed: nothing will be delivered any more
    queued,    // a drain is already due
    schedule,  // queued, and the caller must schedule a drain
  };
  Pushed push_event(std::uint64_t page, std::string_view event, std::string payload_json);
  Pushed push_channel(std::uint64_t page, std::uint64_t channel_id, std::string message_json);

  // Takes the next batch for `page`: the pushes at the front, up to about
  // `max_bytes` of payload (at least one). Pushes for other pages are
  // dropped on the way. None when nothing is left; the queue then counts as
  // idle, so the next push asks for a drain again.
  std::optional<std::vector<Push>> take_batch(std::uint64_t page, std::size_t max_bytes);

  // Drops everything; later pushes report closed.
  void close();

  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t page;
    Push push;
  };
  Pushed append(std::uint64_t page, Push push);

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> next_index_;  // (page, channel)
  bool drain_due_ = false;
  bool closed_ = false;
};

}  // namespace corvane_zozi_lib::host::gtk
