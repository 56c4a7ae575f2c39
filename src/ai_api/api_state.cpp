#include "ai_api/api_state.h"

namespace corvane_zozi_lib::ai_api {

bool ApiState::add_request(const std::string& request_id, std::shared_ptr<CancelSignal> signal) {
  std::lock_guard lock(mutex_);
  return running_.emplace(request_id, std::move(signal)).second;
}

bool ApiState::cancel(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(request_id);
  if (it == running_.end()) return false;
  it->second->raise();
  running_.erase(it);
  return true;
}

void ApiState::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, signal] : running_) signal->raise();
  running_.clear();
}

std::size_t ApiState::running_count() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

}  // namespace corvane_zozi_lib::ai_api
