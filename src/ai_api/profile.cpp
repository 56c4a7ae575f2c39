/*
 * Checks a settings and key pair and moves it between memory and a single entry of the credential
 * store. Saving and loading both apply the settings check, the key rule and the size cap, so a
 * stored document gets no more trust than fresh input. Text buffers that held the encoded profile
 * are wiped once used, and the functions keep no state between calls.
 */
#include "ai_api/profile.h"

#include <algorithm>

#include "ai_api/settings.h"

namespace corvane_zozi_lib::ai_api {
namespace {

constexpr std::string_view kUnavailable = "secure_storage_unavailable";
constexpr std::string_view kInvalidStored = "secure_storage_invalid";
constexpr std::string_view kInvalidKey = "invalid_api_key";

}  // namespace

bool valid_api_key(std::string_view key) {
  // The range test also rejects bytes above 0x7F where char is signed: they compare as negative
  // and fail the lower bound.
  return key.size() <= kMaxApiKeyBytes &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

platform::CredentialEntry profile_entry(std::string_view identifier) {
  std::string service(identifier);
  service += kProfileServiceSuffix;
  return {std::move(service), std::string(kProfileAccount)};
}

Result<contracts::StoredProfile, std::string_view> validate_key_change(
    const contracts::Settings& settings, const std::optional<std::string>& key,
    const std::optional<contracts::StoredProfile>& current) {
  std::string chosen;
  if (key) {
    chosen = *key;
  } else if (!current) {
    return make_err(std::string_view("api_key_required"));
  } else if (current->settings.endpoint == settings.endpoint && current->settings.protocol == settings.protocol) {
    // The current key is reused only for the same endpoint and protocol, so changing either one
    // never sends an old key to a new destination.
    chosen = current->key;
  } else {
    return make_err(std::string_view("endpoint_change_requires_key"));
  }
  if (auto checked = validate_settings(settings); !checked) return make_err(checked.error());
  if (!valid_api_key(chosen)) return make_err(kInvalidKey);
  return contracts::StoredProfile{settings, std::move(chosen)};
}

Result<Unit, std::string_view> save_profile(platform::CredentialStore& store, std::string_view identifier,
                                            const std::optional<contracts::StoredProfile>& profile) {
  const auto entry = profile_entry(identifier);
  if (!profile) {
    auto removed = store.remove(entry);
    // Deleting twice gives the same result as deleting once; only other store errors are reported.
    if (!removed && removed.error() != platform::CredentialError::not_found) return make_err(kUnavailable);
    return Unit{};
  }
  if (auto checked = validate_settings(profile->settings); !checked) return make_err(checked.error());
  if (!valid_api_key(profile->key)) return make_err(kInvalidKey);
  std::string text = contracts::encode_persisted_profile(*profile);
  // The cap covers the whole encoded document: a key of 2048 bytes leaves at most 352 of the 2400
  // for the settings and the encoding itself.
  if (text.size() > kMaxStoredProfileBytes) {
    wipe(text);
    return make_err(std::string_view("secure_storage_capacity"));
  }
  auto written = store.write(entry, text);
  wipe(text);
  if (!written) return make_err(kUnavailable);
  return Unit{};
}

Result<std::optional<contracts::StoredProfile>, std::string_view> load_profile(platform::CredentialStore& store,
                                                                               std::string_view identifier) {
  auto read = store.read(profile_entry(identifier));
  if (!read) {
    // A missing entry is a successful load of nothing, which callers must tell apart from an
    // unusable store.
    if (read.error() == platform::CredentialError::not_found) return std::optional<contracts::StoredProfile>();
    return make_err(kUnavailable);
  }
  std::string text = std::move(read).value();
  if (text.size() > kMaxStoredProfileBytes) {
    wipe(text);
    return make_err(kInvalidStored);
  }
  auto decoded = contracts::decode_persisted_profile(text);
  wipe(text);
  // The version is compared before the profile is used, so a document of another version is
  // refused even if it decodes.
  if (!decoded || decoded->version != contracts::kPersistedProfileVersion) return make_err(kInvalidStored);
  contracts::StoredProfile profile = std::move(decoded->profile);
  if (auto checked = validate_settings(profile.settings); !checked) return make_err(checked.error());
  if (!valid_api_key(profile.key)) {
    wipe(profile.key);
    return make_err(kInvalidKey);
  }
  return std::optional<contracts::StoredProfile>(std::move(profile));
}

void wipe(std::string& secret) {
  // Writing through a volatile pointer keeps the compiler from dropping the stores as dead. The
  // loop must come before clear(), which sets the size to zero.
  volatile char* bytes = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
  secret.clear();
}

}  // namespace corvane_zozi_lib::ai_api
