// cz-invoke and the other headless test hosts: whole lines on standard output
// from any thread, and a count of the calls not yet answered.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

namespace corvane_zozi_tools::cz_invoke {

// Writes each line whole and flushed to standard output; thread-safe. The
// newline goes into the text's own buffer (replies keep room for it).
class Output {
 public:
  void line(std::string text) {
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Counts calls not yet answered, so the program can wait for them at the end;
// thread-safe.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

}  // namespace corvane_zozi_tools::cz_invoke
