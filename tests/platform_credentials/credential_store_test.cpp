/*
 * Exercises two credential stores that share read, write and remove: one in memory, with hooks for
 * tests, and one backed by the desktop's Secret Service. The in-memory tests first fix the plain
 * contract, then inject failures per operation, limit the secret size, and hold calls at a gate to
 * observe them before they take effect. Here peek and put reach the entries around the injected
 * failures and the gate. The keyring test repeats the same contract against a real service and is
 * skipped unless its environment variable is set.
 */
#include "platform/credential_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>

#include "platform/random.h"

namespace corvane_zozi_lib::platform {
namespace {

const CredentialEntry kEntry{"com.example.app.ai-api", "active-profile-v1"};

TEST(MemoryCredentialStore, KeepsReplacesAndRemovesOneSecretPerEntry) {
  MemoryCredentialStore store;
  auto missing = store.read(kEntry);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), CredentialError::not_found);

  ASSERT_TRUE(store.write(kEntry, "first").ok());
  ASSERT_TRUE(store.write(kEntry, "second").ok());
  // Same service, different account: the entry is told apart by both fields, so this must not
  // disturb "second".
  ASSERT_TRUE(store.write({kEntry.service, "other"}, "third").ok());
  EXPECT_EQ(*store.read(kEntry), "second");
  EXPECT_EQ(*store.read({kEntry.service, "other"}), "third");

  ASSERT_TRUE(store.remove(kEntry).ok());
  auto again = store.remove(kEntry);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), CredentialError::not_found);
  EXPECT_EQ(store.peek({kEntry.service, "other"}), "third");
}

TEST(MemoryCredentialStore, InjectedFailuresAndCapacityLeaveEntriesAlone) {
  MemoryCredentialStore store;
  store.put(kEntry, "kept");
  store.set_failing(CredentialOp::write, true);
  store.set_failing(CredentialOp::remove, true);
  EXPECT_EQ(store.write(kEntry, "new").error(), CredentialError::unavailable);
  EXPECT_EQ(store.remove(kEntry).error(), CredentialError::unavailable);
  EXPECT_EQ(*store.read(kEntry), "kept");

  store.set_failing(CredentialOp::read, true);
  EXPECT_EQ(store.read(kEntry).error(), CredentialError::unavailable);
  // The successful read above and the refused one both count, which gives 2.
  EXPECT_EQ(store.calls(CredentialOp::read), 2u);

  store.set_failing(CredentialOp::write, false);
  // The limit is inclusive: five bytes are refused and exactly four are stored.
  store.set_capacity(4);
  EXPECT_EQ(store.write(kEntry, "12345").error(), CredentialError::unavailable);
  EXPECT_TRUE(store.write(kEntry, "1234").ok());
  EXPECT_EQ(store.peek(kEntry), "1234");
}

TEST(MemoryCredentialStore, GateHoldsCallsUntilOpened) {
  MemoryCredentialStore store;
  store.close_gate();
  auto writer = std::async(std::launch::async, [&] { return store.write(kEntry, "x").ok(); });
  auto reader = std::async(std::launch::async, [&] { return store.read({"s", "a"}).ok(); });
  // Both calls must be blocked at the gate before the checks below; otherwise they could pass
  // merely because the threads had not started yet.
  store.wait_for_waiting(2);
  // A call is counted once it passes the gate, not when it arrives.
  EXPECT_EQ(store.calls(CredentialOp::write), 0u);
  EXPECT_FALSE(store.peek(kEntry).has_value());
  store.open_gate();
  EXPECT_TRUE(writer.get());
  // This entry was never written, so the read fails however the two released calls are ordered.
  EXPECT_FALSE(reader.get());
  EXPECT_EQ(store.peek(kEntry), "x");
}

// Needs a Secret Service on the session bus: run_with_keyring.sh starts one
// (dbus-run-session with an unlocked gnome-keyring-daemon).
TEST(SecretServiceStore, RoundTripsThroughTheDesktopKeyring) {
  if (std::getenv("CORVANE_KEYRING_SESSION") == nullptr) {
    GTEST_SKIP() << "no private keyring session (see run_with_keyring.sh)";
  }
  std::uint8_t bytes[8];
  ASSERT_TRUE(fill_random(bytes).ok());
  std::string suffix;
  // A random suffix gives each run its own service name, so the first read finds nothing left by
  // an earlier run.
  for (auto b : bytes) suffix += std::to_string(b);
  const CredentialEntry entry{"com.corvane.test." + suffix, "active-profile-v1"};
  auto store = make_secret_service_store();

  EXPECT_EQ(store->read(entry).error(), CredentialError::not_found);
  const std::string secret = R"({"version":1,"profile":{"key":"sk-\u00e9 tail"}})";
  ASSERT_TRUE(store->write(entry, secret).ok());
  ASSERT_TRUE(store->write(entry, secret + "2").ok());
  auto read = store->read(entry);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, secret + "2");
  EXPECT_EQ(store->read({entry.service, "other"}).error(), CredentialError::not_found);
  ASSERT_TRUE(store->remove(entry).ok());
  EXPECT_EQ(store->remove(entry).error(), CredentialError::not_found);
  EXPECT_EQ(store->read(entry).error(), CredentialError::not_found);
}

}  // namespace
}  // namespace corvane_zozi_lib::platform
