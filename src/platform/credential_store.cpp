/*
 * Keeps secrets in an in-memory map and lets tests steer how its operations behave. Reads, writes
 * and removals take the mutex and pass through enter, which may hold them, counts them and decides
 * whether they fail, before they touch the map. The gate, the waiting count and the map share that
 * one mutex, and a single condition variable serves both the held calls and a test waiting for
 * them.
 */
#include "platform/credential_store.h"

namespace corvane_zozi_lib::platform {

bool MemoryCredentialStore::enter(std::unique_lock<std::mutex>& lock, CredentialOp op) {
  if (gate_closed_) {
    ++waiting_;
    // Wakes wait_for_waiting, which sleeps on the same condition variable. The wait below releases
    // the mutex, so open_gate and set_failing can run meanwhile.
    changed_.notify_all();
    changed_.wait(lock, [this] { return !gate_closed_; });
    --waiting_;
  }
  // Runs after the gate, so a held call is counted only once released, and a failure set while it
  // waited still applies to it.
  const auto index = static_cast<std::size_t>(op);
  ++calls_[index];
  return !failing_[index];
}

Result<std::string, CredentialError> MemoryCredentialStore::read(const CredentialEntry& entry) {
  std::unique_lock lock(mutex_);
  if (!enter(lock, CredentialOp::read)) return make_err(CredentialError::unavailable);
  const auto found = entries_.find(entry);
  if (found == entries_.end()) return make_err(CredentialError::not_found);
  return found->second;
}

Result<Unit, CredentialError> MemoryCredentialStore::write(const CredentialEntry& entry, std::string_view secret) {
  std::unique_lock lock(mutex_);
  if (!enter(lock, CredentialOp::write)) return make_err(CredentialError::unavailable);
  // A secret of exactly the capacity is accepted. A refused write leaves the previous secret in
  // place.
  if (capacity_ && secret.size() > *capacity_) return make_err(CredentialError::unavailable);
  entries_[entry] = std::string(secret);
  return Unit{};
}

Result<Unit, CredentialError> MemoryCredentialStore::remove(const CredentialEntry& entry) {
  std::unique_lock lock(mutex_);
  if (!enter(lock, CredentialOp::remove)) return make_err(CredentialError::unavailable);
  if (entries_.erase(entry) == 0) return make_err(CredentialError::not_found);
  return Unit{};
}

void MemoryCredentialStore::set_failing(CredentialOp op, bool failing) {
  std::lock_guard lock(mutex_);
  failing_[static_cast<std::size_t>(op)] = failing;
}

void MemoryCredentialStore::set_capacity(std::optional<std::size_t> max_bytes) {
  std::lock_guard lock(mutex_);
  capacity_ = max_bytes;
}

void MemoryCredentialStore::close_gate() {
  std::lock_guard lock(mutex_);
  gate_closed_ = true;
}

void MemoryCredentialStore::open_gate() {
  std::lock_guard lock(mutex_);
  gate_closed_ = false;
  // Needs notify_all, since several calls may be held and wait_for_waiting callers share the
  // variable.
  changed_.notify_all();
}

void MemoryCredentialStore::wait_for_waiting(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return waiting_ >= count; });
}

void MemoryCredentialStore::put(const CredentialEntry& entry, std::string secret) {
  std::lock_guard lock(mutex_);
  entries_[entry] = std::move(secret);
}

std::optional<std::string> MemoryCredentialStore::peek(const CredentialEntry& entry) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(entry);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

std::size_t MemoryCredentialStore::calls(CredentialOp op) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<std::size_t>(op)];
}

}  // namespace corvane_zozi_lib::platform
