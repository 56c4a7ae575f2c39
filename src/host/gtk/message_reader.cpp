#include "host/gtk/message_reader.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "json/reader.h"
#include "platform/threads.h"

namespace corvane_zozi_lib::host::gtk {

struct MessageReader::Shared {
  explicit Shared(Post p) : post(std::move(p)) {}

  struct Job {
    std::string text;
    Done done;
  };

  const Post post;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Job> jobs;     // guarded by lock
  bool stopping = false;    // guarded by lock
  std::size_t queued = 0;   // main thread only: read, not yet handed back

  static void run(const std::shared_ptr<Shared>& self) {
    platform::name_current_thread("cv-bridge-read");
    Shared& shared = *self;
    for (;;) {
      Job job;
      {
        std::unique_lock guard(shared.lock);
        shared.wake.wait(guard, [&shared] { return shared.stopping || !shared.jobs.empty(); });
        if (shared.stopping) return;
        job = std::move(shared.jobs.front());
        shared.jobs.pop_front();
      }
      auto value = std::make_shared<std::optional<json::Value>>(read_now(job.text));
      job.text = std::string();
      shared.post([self, value, done = std::move(job.done)] {
        --self->queued;
        done(std::move(*value));
      });
    }
  }
};

MessageReader::MessageReader(Post post) : shared_(std::make_shared<Shared>(std::move(post))) {}

MessageReader::~MessageReader() {
  {
    std::lock_guard guard(shared_->lock);
    shared_->stopping = true;
    shared_->wake.notify_all();
  }
  if (!thread_.joinable()) return;
  // `post` may hold the last reference to the reader's owner, which then
  // ends the reader on its own thread: that thread keeps the shared state
  // and leaves at its next look at `stopping`.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

std::optional<json::Value> MessageReader::read_now(std::string_view text) {
  // One level more than the arguments may have: they sit inside the message.
  json::ReadOptions options;
  options.max_depth = 129;
  auto parsed = json::read(text, options);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

void MessageReader::read(std::string text, Done done) {
  Shared& shared = *shared_;
  if (shared.queued == 0 && text.size() <= kInlineReadBytes) return done(read_now(text));
  ++shared.queued;
  if (!thread_.joinable()) {
    try {
      // The posted readings keep the shared state alive after the reader.
      thread_ = std::thread([keep = shared_] { Shared::run(keep); });
    } catch (const std::system_error&) {
      --shared.queued;
      return done(read_now(text));
    }
  }
  std::lock_guard guard(shared.lock);
  shared.jobs.push_back({std::move(text), std::move(done)});
  shared.wake.notify_one();
}

}  // namespace corvane_zozi_lib::host::gtk
