// platform: the user's credential store, where secrets (the AI key profile,
// the MCP pairing token) outlive the process. One entry is found by its
// (service, account) pair and holds one secret text.
//
// Implementations: the desktop's Secret Service through libsecret (the
// application's store), and MemoryCredentialStore for tests, with failure
// injection and a gate that holds calls until the test releases them.
//
// Every call may block (a D-Bus round trip, an unlock prompt): run it on a
// thread meant for blocking work. All implementations are thread-safe.
// Secrets are never logged or put into error values.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace corvane_zozi_lib::platform {

struct CredentialEntry {
  std::string service;
  std::string account;
  auto operator<=>(const CredentialEntry&) const = default;
};

enum class CredentialError {
  not_found,    // no such entry (read, remove)
  unavailable,  // the store could not be reached or refused the call
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The entry's secret; not_found when there is none.
  virtual Result<std::string, CredentialError> read(const CredentialEntry& entry) = 0;
  // Creates the entry or replaces its secret.
  virtual Result<Unit, CredentialError> write(const CredentialEntry& entry, std::string_view secret) = 0;
  // Deletes the entry; not_found when there was none.
  virtual Result<Unit, CredentialError> remove(const CredentialEntry& entry) = 0;
};

// The Secret Service store (GNOME Keyring, KWallet, ...) in the default
// collection. Items carry the attributes "service" and "account"; their label
// names the service and account only. A missing or locked-and-unopenable
// store answers unavailable.
std::shared_ptr<CredentialStore> make_secret_service_store();

// Which calls an injected failure applies to.
enum class CredentialOp { read, write, remove };

class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::string, CredentialError> read(const CredentialEntry& entry) override;
  Result<Unit, CredentialError> write(const CredentialEntry& entry, std::string_view secret) override;
  Result<Unit, CredentialError> remove(const CredentialEntry& entry) override;

  // Every later `op` call fails with unavailable (until cleared with false).
  void set_failing(CredentialOp op, bool failing);
  // The largest secret write accepts (larger: unavailable); none by default.
  void set_capacity(std::optional<std::size_t> max_bytes);

  // While closed, calls wait inside the store (after being counted as
  // waiting) until the gate opens again.
  void close_gate();
  void open_gate();
  // Blocks until at least `count` calls wait at the closed gate.
  void wait_for_waiting(std::size_t count);

  // Direct access for tests, bypassing gate and failures.
  void put(const CredentialEntry& entry, std::string secret);
  std::optional<std::string> peek(const CredentialEntry& entry) const;
  // How many calls of `op` reached the store (including failed ones).
  std::size_t calls(CredentialOp op) const;

 private:
  // Waits at the gate, counts the call; false when `op` is set to fail.
  bool enter(std::unique_lock<std::mutex>& lock, CredentialOp op);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<CredentialEntry, std::string> entries_;
  bool failing_[3] = {false, false, false};
  std::size_t calls_[3] = {0, 0, 0};
  std::optional<std::size_t> capacity_;
  bool gate_closed_ = false;
  std::size_t waiting_ = 0;
};

}  // namespace corvane_zozi_lib::platform
