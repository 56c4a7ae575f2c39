// runtime: BlockingPool, a capped pool of threads for jobs that block.
//
// Threads are created on demand up to the cap and exit after sitting idle for
// the idle time; jobs beyond the cap wait in a FIFO queue. A thread that has
// left is joined by the next submit or by shutdown, so shutdown returns only
// after every thread has fully ended (its thread-local destructors included:
// libraries such as OpenSSL free per-thread state there, which must happen
// before the process's exit handlers). Every submitted
// item is invoked exactly once: with cancelled=false on a pool thread, or with
// cancelled=true when the pool will never run it (shut down, or no thread
// could be created). Thread-safe; shutdown() must not be called from a pool
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane_zozi_lib::runtime {

class BlockingPool {
 public:
  // Must not throw; a throw is swallowed so the thread count stays right.
  using Item = std::function<void(bool cancelled)>;

  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(Item item);

  // Cancels the queued items, then waits for running ones to end. Later
  // submits are cancelled at once. Idempotent.
  void shutdown();

  std::size_t live_threads() const;
  std::size_t peak_threads() const;

 private:
  void thread_main();
  // Joins the threads that have left; called without the lock held.
  void join_exited();

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<Item> queue_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> exited_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  std::size_t peak_ = 0;
  bool stopping_ = false;
};

}  // namespace corvane_zozi_lib::runtime
