// ai_api: the AI API client's state. So far the table of running requests,
// each with the cancellation signal its request task watches, and the epoch
// counter. Thread-safe: the table is guarded by its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corvane_zozi_lib::ai_api {

// Raised once; watched by a running request's task.
class CancelSignal {
 public:
  void raise() { raised_.store(true, std::memory_order_release); }
  bool raised() const { return raised_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> raised_{false};
};

class ApiState {
 public:
  // Registers a running request; false when the id is already running.
  bool add_request(const std::string& request_id, std::shared_ptr<CancelSignal> signal);

  // Removes the request and raises its signal while the lock is held.
  // Returns whether the id was running.
  bool cancel(const std::string& request_id);

  // Removes and cancels every running request.
  void cancel_all();

  std::size_t running_count() const;

  std::atomic<std::uint64_t> epoch{0};

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CancelSignal>> running_;
};

}  // namespace corvane_zozi_lib::ai_api
