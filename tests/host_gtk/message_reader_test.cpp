#include "host/gtk/message_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/thread_exit_probe.h"
#include "json/writer.h"

namespace corvane_zozi_lib::host::gtk {
namespace {

// The main loop of the test: tasks posted from the reader's thread wait here
// until the test runs them, as GTK's main loop would.
class MainLoop {
 public:
  MessageReader::Post poster() {
    return [this](std::function<void()> task) {
      std::lock_guard guard(lock_);
      tasks_.push_back(std::move(task));
      posted_.notify_all();
    };
  }
  // Runs posted tasks until `count` have run; false when they do not come.
  bool run(std::size_t count) {
    for (std::size_t ran = 0; ran < count; ++ran) {
      std::function<void()> task;
      {
        std::unique_lock guard(lock_);
        if (!posted_.wait_for(guard, std::chrono::seconds(30), [this] { return !tasks_.empty(); })) return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
};

std::string message_of(std::size_t bytes, int number) {
  std::string text = R"({"n":)" + std::to_string(number) + R"(,"pad":")";
  text.append(bytes > text.size() + 2 ? bytes - text.size() - 2 : 0, 'x');
  return text + "\"}";
}

TEST(MessageReader, SmallMessagesAreReadAtOnceLargeOnesAwayAndAllInOrder) {
  MainLoop loop;
  MessageReader reader(loop.poster());
  std::vector<std::string> seen;
  const auto record = [&seen](std::optional<json::Value> value) {
    seen.push_back(value ? json::write(*value->find("n")) : "unreadable");
  };
  reader.read(message_of(100, 1), record);
  EXPECT_EQ(seen, std::vector<std::string>{"1"}) << "a small message with nothing ahead is read at once";

  // A large message is read on the reader's thread: nothing is handed back
  // until the main loop runs, and the small messages behind it wait their turn.
  reader.read(message_of(kInlineReadBytes + 1, 2), record);
  reader.read(message_of(100, 3), record);
  reader.read("{not json", record);
  EXPECT_EQ(seen.size(), 1u);
  ASSERT_TRUE(loop.run(3));
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "unreadable"}));

  // With the queue empty again, small messages are read at once once more.
  reader.read(message_of(kInlineReadBytes, 4), record);
  EXPECT_EQ(seen.back(), "4");
}

TEST(MessageReader, ReadsOneLevelBeyondTheArgumentsDepth) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(MessageReader::read_now(nested(129)).has_value());
  EXPECT_FALSE(MessageReader::read_now(nested(130)).has_value());
  EXPECT_FALSE(MessageReader::read_now("{\"a\":\"\xff\"}").has_value());
}

TEST(MessageReader, ItsThreadHasEndedWhenTheReaderIsGone) {
  MainLoop loop;
  const MessageReader::Post post = loop.poster();
  auto probe = std::make_shared<thread_probe::ThreadExitProbe>();
  auto reader = std::make_unique<MessageReader>([post, probe](std::function<void()> task) {
    thread_probe::mark_thread(probe);
    post(std::move(task));
  });
  bool done = false;
  reader->read(message_of(kInlineReadBytes + 1, 1),
               [&done](std::optional<json::Value> value) { done = value.has_value(); });
  ASSERT_TRUE(loop.run(1));
  EXPECT_TRUE(done);
  reader.reset();
  EXPECT_TRUE(probe->all_ended());
}

// The page's bridge hands `post` a weak reference to the reader's owner, so
// the owner (and the reader with it) can end on the reader's own thread.
TEST(MessageReader, CanEndOnItsOwnThread) {
  MainLoop loop;
  const MessageReader::Post post = loop.poster();
  auto owner = std::make_shared<std::unique_ptr<MessageReader>>();
  std::weak_ptr<std::unique_ptr<MessageReader>> weak = owner;
  std::atomic<bool> ended_here{false};
  *owner = std::make_unique<MessageReader>([&, weak](std::function<void()> task) {
    if (auto alive = weak.lock()) {
      alive->reset();
      ended_here = true;
    }
    post(std::move(task));
  });
  bool done = false;
  (*owner)->read(message_of(kInlineReadBytes + 1, 1), [&done](std::optional<json::Value>) { done = true; });
  ASSERT_TRUE(loop.run(1));
  EXPECT_TRUE(done);
  EXPECT_TRUE(ended_here.load());
}

}  // namespace
}  // namespace corvane_zozi_lib::host::gtk
