// tests/fakes: a probe of whether the threads an owner started have fully
// ended. Libraries such as OpenSSL keep per-thread state that a thread frees
// only as it ends, in its thread-local destructors; an owner whose
// destruction or shutdown returns while that clean-up still runs leaves it
// racing the process's exit (a leak report under LSan) or the owner's
// memory. A thread marked here runs a deliberately slow thread-local
// destructor that counts the thread as ended only at its close.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace corvane_zozi_lib::thread_probe {

struct ThreadExitProbe {
  std::atomic<int> marked{0};
  std::atomic<int> ended{0};

  // Every marked thread has ended, and there was at least one.
  bool all_ended() const { return marked.load() > 0 && ended.load() == marked.load(); }
};

// Marks the calling thread for `probe`; a thread is marked once, for the
// first probe only.
inline void mark_thread(const std::shared_ptr<ThreadExitProbe>& probe) {
  struct Mark {
    std::shared_ptr<ThreadExitProbe> probe;
    ~Mark() {
      if (!probe) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      probe->ended.fetch_add(1);
    }
  };
  thread_local Mark mark;
  if (mark.probe) return;
  mark.probe = probe;
  probe->marked.fetch_add(1);
}

}  // namespace corvane_zozi_lib::thread_probe
