// ai_api: the key profile as the credential store keeps it. The key rule,
// the entry that names the profile, and saving and loading the stored
// document with its 2,400-byte cap. The key never appears in a code or a
// log line. Functions here block on the store: call them on a thread meant
// for blocking work. Thread-safe (no shared state of their own).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "contracts/ai_api_records.h"
#include "platform/credential_store.h"

namespace corvane_zozi_lib::ai_api {

inline constexpr std::size_t kMaxApiKeyBytes = 2048;
inline constexpr std::size_t kMaxStoredProfileBytes = 2400;
inline constexpr std::string_view kProfileServiceSuffix = ".ai-api";
inline constexpr std::string_view kProfileAccount = "active-profile-v1";

// At most 2048 bytes, each 0x21..0x7E; the empty key passes.
bool valid_api_key(std::string_view key);

// The one credential entry of the profile: service = identifier + ".ai-api".
platform::CredentialEntry profile_entry(std::string_view identifier);

// The active profile's settings and key before they become active: the
// given key, or (none given) the current key when endpoint and protocol are
// unchanged byte for byte. "api_key_required", "endpoint_change_requires_key",
// the settings check's codes, "invalid_api_key".
Result<contracts::StoredProfile, std::string_view> validate_key_change(
    const contracts::Settings& settings, const std::optional<std::string>& key,
    const std::optional<contracts::StoredProfile>& current);

// Writes `profile` (none: deletes the entry, where a missing entry counts as
// success). "invalid_configuration" and the other settings codes,
// "invalid_api_key", "secure_storage_capacity" (the store is not touched),
// "secure_storage_unavailable".
Result<Unit, std::string_view> save_profile(platform::CredentialStore& store, std::string_view identifier,
                                            const std::optional<contracts::StoredProfile>& profile);

// The stored profile, none when there is no entry. "secure_storage_unavailable",
// "secure_storage_invalid" (too long, not exactly a version 1 document), the
// settings codes, "invalid_api_key". A bad entry is left as it is.
Result<std::optional<contracts::StoredProfile>, std::string_view> load_profile(platform::CredentialStore& store,
                                                                               std::string_view identifier);

// Overwrites the text's bytes before emptying it, so a key does not linger
// in freed memory.
void wipe(std::string& secret);

}  // namespace corvane_zozi_lib::ai_api
