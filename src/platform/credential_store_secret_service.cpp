// The Secret Service store through libsecret's synchronous calls (each runs
// its own main context, so any thread may call them).
#include <libsecret/secret.h>

#include <string>

#include "platform/credential_store.h"

namespace corvane_zozi_lib::platform {
namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {"com.corvane.zozi.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, static_cast<SecretSchemaAttributeType>(0)},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Owns a GError and frees it; the message is never shown (it may quote
// attributes, never secrets, but nothing here needs it).
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
};

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::string, CredentialError> read(const CredentialEntry& entry) override {
    ErrorHolder err;
    gchar* secret = secret_password_lookup_sync(credential_schema(), nullptr, &err.error, "service",
                                                entry.service.c_str(), "account", entry.account.c_str(), nullptr);
    if (err.error != nullptr) return make_err(CredentialError::unavailable);
    if (secret == nullptr) return make_err(CredentialError::not_found);
    std::string out(secret);
    secret_password_free(secret);  // wipes the copy libsecret held
    return out;
  }

  Result<Unit, CredentialError> write(const CredentialEntry& entry, std::string_view secret) override {
    // The store takes a C string: a secret with a NUL byte cannot be kept whole.
    if (secret.find('\0') != std::string_view::npos) return make_err(CredentialError::unavailable);
    const std::string text(secret);
    const std::string label = "Corvane Zozi (" + entry.service + ", " + entry.account + ")";
    ErrorHolder err;
    const gboolean stored = secret_password_store_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &err.error, "service",
        entry.service.c_str(), "account", entry.account.c_str(), nullptr);
    if (err.error != nullptr || !stored) return make_err(CredentialError::unavailable);
    return Unit{};
  }

  Result<Unit, CredentialError> remove(const CredentialEntry& entry) override {
    ErrorHolder err;
    const gboolean removed =
        secret_password_clear_sync(credential_schema(), nullptr, &err.error, "service", entry.service.c_str(),
                                   "account", entry.account.c_str(), nullptr);
    if (err.error != nullptr) return make_err(CredentialError::unavailable);
    if (!removed) return make_err(CredentialError::not_found);
    return Unit{};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace corvane_zozi_lib::platform
