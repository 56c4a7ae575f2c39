// ai_mcp: the pairing token that outside clients present to the broker: 64
// hex digits made from 32 random bytes, kept across broker starts and program
// runs until reset. It lives in the credential store (service
// "corvane-zozi.mcp", account "pairing-token-v1"), or in the storage folder's
// "mcp-token-v1.txt" (0600) when the token store is file-based; that file is
// never read through a link, nor when it belongs to another user or has a
// second name, and it is made 0600 when found looser.
// Thread-safety: stateless; the credential store is thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "ai_mcp/broker/protocol.h"
#include "ai_mcp/mcp_files.h"
#include "base/result.h"
#include "platform/credential_store.h"

namespace corvane_zozi_lib::ai_mcp {

// Where the token is kept: the credential store, or the token file when
// `credentials` is null.
struct TokenStore {
  std::shared_ptr<platform::CredentialStore> credentials;
  RandomSource random = nullptr;
};

const platform::CredentialEntry& pairing_token_entry();

// The stored token when it is one (64 hex digits, used exactly as stored; in
// the file, white space around it is ignored), else a new one that is stored
// first. Codes: the file codes, or kSecureStorageUnavailable when the
// credential store or the random source fails.
Result<std::string, Code> ensure_pairing_token(const TokenStore& store, const std::filesystem::path& dir);

// Forgets the stored token (a missing one is fine).
Result<Unit, Code> reset_pairing_token(const TokenStore& store, const std::filesystem::path& dir);

}  // namespace corvane_zozi_lib::ai_mcp
