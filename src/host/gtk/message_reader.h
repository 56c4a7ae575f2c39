// host/gtk: reads the page's bridge messages (JSON text) away from the main
// thread. Reading a message costs about 130 ms per MB on one core, so a
// large one (a result file, a long MCP reply) read on the main thread froze
// the window. A small message with nothing queued ahead is read at once;
// everything else goes to the reader's own thread, and the readings come
// back to the main thread, through `post`, in the order the messages came.
// Thread-safety: `read` is called on the main thread only; the done
// callbacks run there (through `post`).
// Lifetime: the reader owns its thread; the destructor drops the messages
// still waiting, lets the one being read finish and joins the thread, so no
// reading (nor the thread's own clean-up) outlives the reader. A reading
// handed to `post` may still run its done callback afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "json/value.h"

namespace corvane_zozi_lib::host::gtk {

// Messages up to this size are read on the main thread when none waits ahead.
inline constexpr std::size_t kInlineReadBytes = 64 * 1024;

class MessageReader {
 public:
  using Post = std::function<void(std::function<void()>)>;
  // The message read (at most one level deeper than command arguments), or nothing.
  using Done = std::function<void(std::optional<json::Value>)>;

  explicit MessageReader(Post post);
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  void read(std::string text, Done done);

  // The reading of one message, as `read` does it.
  static std::optional<json::Value> read_now(std::string_view text);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;  // main thread only; started by the first message sent away
};

}  // namespace corvane_zozi_lib::host::gtk
