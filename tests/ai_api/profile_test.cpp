/*
 * Runs the configure, load and forget commands against a credential store in memory and checks
 * their answers, the active profile and the stored entry. The fixture turns the callback commands
 * into blocking calls on one shared ApiState. A configure has to name the revision of the profile
 * it replaces, so tests hand the revision from one answer on to the next call. reset_page drops
 * the profile in memory but leaves the store alone, which makes the next load read it back.
 */
#include "ai_api/profile.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "ai_api/api_state.h"
#include "ai_api/profile_commands.h"
#include "platform/credential_store.h"
#include "runtime/task_runtime.h"

namespace corvane_zozi_lib::ai_api {
namespace {

using contracts::Configure;
using contracts::SettingsSnapshot;
using platform::CredentialOp;

constexpr const char* kIdentifier = "com.example.test";

// A valid https profile, so that a test can break one field at a time. The protocol keeps its
// default, which appears as chat in the stored text.
contracts::Settings settings(std::string endpoint = "https://api.example.com/v1/chat/completions") {
  contracts::Settings s;
  s.endpoint = std::move(endpoint);
  s.model = "model-a";
  s.stream = true;
  s.chat_token_field = "max_tokens";
  s.max_tokens = 4096;
  s.timeout_seconds = 120;
  return s;
}

// A key of nullopt means keep the current one, while an empty string means no key. expected is the
// revision being replaced, or nullopt when no profile is active.
Configure configure_input(std::optional<std::string> key, bool remember, std::optional<std::string> expected,
                          contracts::Settings s = settings()) {
  return Configure{std::move(s), std::move(key), remember, std::move(expected)};
}

class ProfileCommands : public ::testing::Test {
 protected:
  ProfileCommands() {
    ApiServices services(store, kIdentifier);
    services.new_revision = [this]() -> std::optional<std::string> {
      if (random_broken) return std::nullopt;
      return random_revision();
    };
    state = std::make_shared<ApiState>(std::move(services));
  }

  // Waits for the answer, so the promise is still there when the callback sets it. The error is
  // copied into a string because the callback gets only a view.
  Result<SettingsSnapshot, std::string> configure(Configure input) {
    std::promise<Result<SettingsSnapshot, std::string>> answer;
    configure_profile(rt, state, std::move(input), [&](Result<SettingsSnapshot, std::string_view> r) {
      if (r) return answer.set_value(*r);
      answer.set_value(make_err(std::string(r.error())));
    });
    return answer.get_future().get();
  }
  Result<std::optional<SettingsSnapshot>, std::string> load() {
    std::promise<Result<std::optional<SettingsSnapshot>, std::string>> answer;
    load_active_profile(rt, state, [&](Result<std::optional<SettingsSnapshot>, std::string_view> r) {
      if (r) return answer.set_value(*r);
      answer.set_value(make_err(std::string(r.error())));
    });
    return answer.get_future().get();
  }
  std::string forget() {
    std::promise<std::string> answer;
    forget_profile(rt, state,
                   [&](Result<Unit, std::string_view> r) { answer.set_value(r ? "ok" : std::string(r.error())); });
    return answer.get_future().get();
  }
  // peek does not count as a read; the zero reads expected after a repeated load depend on that.
  std::optional<std::string> stored() { return store->peek(profile_entry(kIdentifier)); }
  // The active key, read under the profile lock (a command may still hold it
  // for a moment after it answered).
  std::string active_key() {
    std::promise<std::string> key;
    state->profile_lock.lock(
        rt, [&](runtime::AsyncMutex::LockHold) { key.set_value(state->profile ? state->profile->key : "<none>"); });
    return key.get_future().get();
  }

  // Members are destroyed in reverse order: the fixture lets go of state first, while the store
  // and random_broken, which its services use, still exist.
  runtime::TaskRuntime rt;
  std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
  bool random_broken = false;
  std::shared_ptr<ApiState> state;
};

// The tilde, 0x7E, is the last printable ASCII character; the space is refused although it is
// printable too. The explicit length 3 keeps the zero byte in the key, as the constructor would
// otherwise stop before it and test a plain sk.
TEST(ApiKeyRule, PrintableAsciiUpTo2048Bytes) {
  EXPECT_TRUE(valid_api_key(""));
  EXPECT_TRUE(valid_api_key(std::string(2048, '~')));
  EXPECT_FALSE(valid_api_key(std::string(2049, 'k')));
  EXPECT_FALSE(valid_api_key("sk key"));
  EXPECT_FALSE(valid_api_key("sk-\xC3\xA9"));
  EXPECT_FALSE(valid_api_key(std::string("sk\0", 3)));
  // Saved profiles are found by this pair, so changing either part would orphan them.
  EXPECT_EQ(profile_entry("com.corvane.zozi"),
            (platform::CredentialEntry{"com.corvane.zozi.ai-api", "active-profile-v1"}));
}

TEST_F(ProfileCommands, FirstConfigurationNeedsAKeyAndNoExpectedRevision) {
  EXPECT_EQ(configure(configure_input(std::nullopt, false, std::nullopt)).error(), "api_key_required");
  EXPECT_EQ(configure(configure_input("sk-1", false, "0123")).error(), "configuration_stale");
  EXPECT_EQ(configure(configure_input("sk 1", false, std::nullopt)).error(), "invalid_api_key");
  EXPECT_EQ(configure(configure_input("sk-1", false, std::nullopt, settings("http://example.com/"))).error(),
            "insecure_endpoint");

  // The failures above left no profile active, or nullopt as the expected revision would be stale
  // here.
  auto empty_key = configure(configure_input("", false, std::nullopt));
  ASSERT_TRUE(empty_key) << empty_key.error();
  EXPECT_FALSE(empty_key->has_key);
  EXPECT_FALSE(empty_key->remembered);
  EXPECT_EQ(empty_key->revision.size(), 32u);
  EXPECT_EQ(store->calls(CredentialOp::write) + store->calls(CredentialOp::remove), 0u) << "nothing to remember";
}

TEST_F(ProfileCommands, KeyIsKeptOnlyWhileEndpointAndProtocolStay) {
  auto first = configure(configure_input("sk-secret", false, std::nullopt));
  ASSERT_TRUE(first);
  auto model_change = settings();
  model_change.model = "model-b";
  auto second = configure(configure_input(std::nullopt, false, first->revision, model_change));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->has_key);
  EXPECT_NE(second->revision, first->revision);
  EXPECT_EQ(active_key(), "sk-secret");

  // Endpoints are compared as text: an upper-case host or a trailing slash counts as a change. A
  // kept key is thus not carried over to an endpoint it was not entered for.
  for (auto endpoint :
       {"https://API.example.com/v1/chat/completions", "https://api.example.com/v1/chat/completions/"}) {
    EXPECT_EQ(configure(configure_input(std::nullopt, false, second->revision, settings(endpoint))).error(),
              "endpoint_change_requires_key")
        << endpoint;
  }
  auto protocol_change = settings();
  protocol_change.protocol = contracts::Protocol::anthropic;
  EXPECT_EQ(configure(configure_input(std::nullopt, false, second->revision, protocol_change)).error(),
            "endpoint_change_requires_key");
  // A stale revision, or none while a profile is active.
  EXPECT_EQ(configure(configure_input("sk-2", false, first->revision)).error(), "configuration_stale");
  EXPECT_EQ(configure(configure_input("sk-2", false, std::nullopt)).error(), "configuration_stale");
  EXPECT_EQ(active_key(), "sk-secret");
}

TEST_F(ProfileCommands, SuccessCancelsRunningRequestsAndFailureCancelsNone) {
  auto first = configure(configure_input("sk-1", false, std::nullopt));
  ASSERT_TRUE(first);
  auto running = state->register_request("r1");
  ASSERT_TRUE(running);
  EXPECT_EQ(configure(configure_input("sk 2", false, first->revision)).error(), "invalid_api_key");
  EXPECT_FALSE(running->entry->cancel->raised());
  // Success replaces the profile the request was registered under, so the request is cancelled and
  // unregistered. running still holds the entry, so its signal can be read afterwards.
  ASSERT_TRUE(configure(configure_input("sk-2", false, first->revision)));
  EXPECT_TRUE(running->entry->cancel->raised());
  EXPECT_EQ(state->registered(), 0u);
}

TEST_F(ProfileCommands, RememberedProfileSurvivesARestartUntilForgotten) {
  auto first = configure(configure_input("sk-remembered", true, std::nullopt));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->remembered);
  ASSERT_TRUE(stored());
  EXPECT_NE(stored()->find("\"key\":\"sk-remembered\""), std::string::npos);
  // rfind with position 0 is a prefix test: the version comes first and the order of the members
  // is fixed.
  EXPECT_EQ(stored()->rfind("{\"version\":1,\"profile\":{\"settings\":{\"protocol\":\"chat\"", 0), 0u);

  // Same generation: answered from memory, same revision, store untouched.
  auto again = load();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->revision, first->revision);
  EXPECT_EQ(store->calls(CredentialOp::read), 0u);

  // A page reload: the profile is read back with a new revision.
  state->reset_page();
  auto reloaded = load();
  ASSERT_TRUE(reloaded && *reloaded);
  EXPECT_NE((*reloaded)->revision, first->revision);
  EXPECT_TRUE((*reloaded)->remembered);
  EXPECT_TRUE((*reloaded)->has_key);
  EXPECT_EQ(active_key(), "sk-remembered");

  // remember false after a remembered profile deletes the entry.
  ASSERT_TRUE(configure(configure_input(std::nullopt, false, (*reloaded)->revision)));
  EXPECT_FALSE(stored());
  state->reset_page();
  auto gone = load();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());

  EXPECT_EQ(forget(), "ok");  // nothing stored
  store->put(profile_entry(kIdentifier), contracts::encode_persisted_profile({settings(), "k"}));
  EXPECT_EQ(forget(), "ok");
  EXPECT_FALSE(stored());
}

TEST_F(ProfileCommands, BrokenEntriesAreReportedAndKept) {
  const std::string good = contracts::encode_persisted_profile({settings(), "sk-1"});
  std::string padded = good;
  // Spaces before the closing brace keep the JSON valid and bring the text to exactly 2401 bytes,
  // so its length is the reason for the refusal. good must be shorter than that, or the
  // subtraction would wrap.
  padded.insert(padded.size() - 1, std::string(2401 - good.size(), ' '));
  std::string insecure = contracts::encode_persisted_profile({settings("http://example.com/v1"), "sk-1"});
  std::string bad_key = contracts::encode_persisted_profile({settings(), "sk 1"});
  std::string version2 = good;
  // 11 is the length of the replaced text: nine bytes of quoted name, the colon and the digit.
  version2.replace(version2.find("\"version\":1"), 11, "\"version\":2");
  std::string extra_key = good;
  extra_key.insert(extra_key.size() - 1, ",\"extra\":true");
  // Damage to the form gives secure_storage_invalid; well-formed entries with bad contents give
  // the codes configure uses for the same fault.
  struct Case {
    std::string text;
    const char* code;
  } cases[] = {{padded, "secure_storage_invalid"},    {version2, "secure_storage_invalid"},
               {extra_key, "secure_storage_invalid"}, {good + "x", "secure_storage_invalid"},
               {insecure, "insecure_endpoint"},       {bad_key, "invalid_api_key"}};
  // A failed load leaves no profile active, so the next one goes to the store again and sees the
  // new text.
  for (const auto& c : cases) {
    store->put(profile_entry(kIdentifier), c.text);
    EXPECT_EQ(load().error(), c.code) << c.text;
    EXPECT_EQ(stored(), c.text);
  }
  // A broken entry never blocks a new configuration, which replaces it.
  ASSERT_TRUE(configure(configure_input("sk-new", true, std::nullopt)));
  EXPECT_NE(stored()->find("sk-new"), std::string::npos);
}

TEST_F(ProfileCommands, CapacityAndStoreFailures) {
  // The endpoint has 24 + 200 = 224 bytes; with the key of 2048 that is 2272 before the other
  // members are added, too much for one entry. Both values are valid by themselves, as the run
  // without remember shows.
  auto long_settings = settings("https://api.example.com/" + std::string(200, 'p'));
  const std::string big_key(2048, 'k');
  auto too_big = configure(configure_input(big_key, true, std::nullopt, long_settings));
  EXPECT_EQ(too_big.error(), "secure_storage_capacity");
  EXPECT_EQ(store->calls(CredentialOp::write), 0u) << "the store is not touched";
  auto unremembered = configure(configure_input(big_key, false, std::nullopt, long_settings));
  ASSERT_TRUE(unremembered);

  store->set_failing(CredentialOp::write, true);
  auto refused = configure(configure_input("sk-2", true, unremembered->revision));
  EXPECT_EQ(refused.error(), "secure_storage_unavailable");
  EXPECT_EQ(active_key(), big_key) << "the active profile is unchanged";

  store->set_failing(CredentialOp::read, true);
  // Without the reset, load would answer from memory and not meet the failing read.
  state->reset_page();
  EXPECT_EQ(load().error(), "secure_storage_unavailable");

  store->set_failing(CredentialOp::remove, true);
  EXPECT_EQ(forget(), "secure_storage_unavailable");
  EXPECT_EQ(active_key(), "<none>") << "forget clears the profile anyway";

  random_broken = true;
  EXPECT_EQ(configure(configure_input("sk-3", false, std::nullopt)).error(), "random_unavailable");
}

TEST_F(ProfileCommands, PageResetWhileWaitingForTheStoreMakesTheCommandStale) {
  // With the gate closed a store call waits, and configure keeps the profile lock meanwhile. The
  // command is called directly here, because the fixture's configure would block before the gate
  // could be opened again.
  store->close_gate();
  std::promise<std::string> answer;
  configure_profile(
      rt, state, configure_input("sk-1", true, std::nullopt),
      [&](Result<SettingsSnapshot, std::string_view> r) { answer.set_value(r ? "ok" : std::string(r.error())); });
  // Waits until the command is inside its store call, so the reset is sure to fall between its
  // start and its end.
  store->wait_for_waiting(1);
  state->reset_page();  // the lock is busy: only the generation moves
  store->open_gate();
  EXPECT_EQ(answer.get_future().get(), "configuration_stale");
  EXPECT_TRUE(stored()) << "what the store call wrote stays";
  EXPECT_EQ(active_key(), "<none>");

  // Commands wait for each other: a load queued behind a gated configure
  // sees its result.
  store->close_gate();
  std::promise<std::string> configured;
  configure_profile(rt, state, configure_input("sk-2", true, std::nullopt),
                    [&](Result<SettingsSnapshot, std::string_view> r) {
                      configured.set_value(r ? r->revision : std::string(r.error()));
                    });
  store->wait_for_waiting(1);
  std::promise<std::string> loaded;
  load_active_profile(rt, state, [&](Result<std::optional<SettingsSnapshot>, std::string_view> r) {
    loaded.set_value(r && *r ? (*r)->revision : "<none>");
  });
  store->open_gate();
  const std::string revision = configured.get_future().get();
  // Equal revisions show that load waited for configure and answered from memory: reading the
  // entry back from the store would have drawn a new revision.
  EXPECT_EQ(loaded.get_future().get(), revision);
}

}  // namespace
}  // namespace corvane_zozi_lib::ai_api
