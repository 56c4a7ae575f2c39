#include "runtime/blocking_pool.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/threads.h"

namespace corvane_zozi_lib::runtime {

namespace {

void invoke(BlockingPool::Item& item, bool cancelled) noexcept {
  try {
    item(cancelled);
  } catch (...) {
  }
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Item item) {
  join_exited();
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    invoke(item, true);
    return;
  }
  queue_.push_back(std::move(item));
  // Idle threads that have not yet taken a job each cover one queued job.
  if (queue_.size() <= idle_ || live_ >= max_threads_) {
    lock.unlock();
    work_cv_.notify_one();
    return;
  }
  ++live_;
  peak_ = std::max(peak_, live_);
  try {
    // Registered under the lock, so the thread finds its own handle when it
    // leaves.
    std::thread thread([this] { thread_main(); });
    const auto id = thread.get_id();
    threads_.emplace(id, std::move(thread));
  } catch (...) {
    --live_;
    if (live_ == 0) {
      // Nobody is left to run the queue.
      std::deque<Item> orphans;
      orphans.swap(queue_);
      lock.unlock();
      for (auto& orphan : orphans) invoke(orphan, true);
    }
  }
}

void BlockingPool::thread_main() {
  platform::name_current_thread("cz-blocking");
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      invoke(item, false);
      item = nullptr;  // release the job's captures outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woke = work_cv_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woke) break;
  }
  // Last touch of the pool: handed over and notified under the lock, so the
  // waiter cannot destroy the pool before this thread has let go of it.
  if (auto own = threads_.find(std::this_thread::get_id()); own != threads_.end()) {
    exited_.push_back(std::move(own->second));
    threads_.erase(own);
  }
  if (--live_ == 0) exit_cv_.notify_all();
}

void BlockingPool::join_exited() {
  std::vector<std::thread> exited;
  {
    std::lock_guard lock(mu_);
    exited.swap(exited_);
  }
  for (auto& thread : exited) thread.join();
}

void BlockingPool::shutdown() {
  std::deque<Item> orphans;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    orphans.swap(queue_);
  }
  work_cv_.notify_all();
  for (auto& orphan : orphans) invoke(orphan, true);
  {
    std::unique_lock lock(mu_);
    exit_cv_.wait(lock, [this] { return live_ == 0; });
  }
  join_exited();
}

std::size_t BlockingPool::live_threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::size_t BlockingPool::peak_threads() const {
  std::lock_guard lock(mu_);
  return peak_;
}

}  // namespace corvane_zozi_lib::runtime
