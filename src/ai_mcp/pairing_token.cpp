/*
 * Hands out one stored pairing token and makes a new one when the stored value is missing or
 * malformed. A non-null credential store takes the whole call and the token file is then not
 * touched; otherwise the file under the given folder is used. A fresh token is stored before it is
 * returned, so a caller does not receive one that the next start would not find. Resetting deletes
 * from the same place, and the next ensure call then makes a new token.
 */
#include "ai_mcp/pairing_token.h"

#include <array>
#include <system_error>

#include "json/reader.h"

namespace corvane_zozi_lib::ai_mcp {

namespace {

// The characters with the Unicode White_Space property, as UTF-8.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Repeats whole passes until one removes nothing, so mixed runs such as space, tab, space go
// whatever the table's order. The text must be valid UTF-8, or a match could cut through a broken
// sequence. The result points into the caller's text.
std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::string_view ws : kWhiteSpace) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        trimmed = true;
      }
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        trimmed = true;
      }
    }
  }
  return text;
}

}  // namespace

const platform::CredentialEntry& pairing_token_entry() {
  static const platform::CredentialEntry entry{"corvane-zozi.mcp", "pairing-token-v1"};
  return entry;
}

Result<std::string, Code> ensure_pairing_token(const TokenStore& store, const std::filesystem::path& dir) {
  if (store.credentials) {
    auto stored = store.credentials->read(pairing_token_entry());
    if (stored && is_pairing_token(*stored)) return std::move(stored).value();
    // Only not_found leads on to a new token; another error may hide a good token that a write
    // would replace.
    if (!stored && stored.error() != platform::CredentialError::not_found) return make_err(kSecureStorageUnavailable);
    auto fresh = random_hex(store.random, 32);
    if (!fresh) return make_err(kSecureStorageUnavailable);
    if (!store.credentials->write(pairing_token_entry(), *fresh)) return make_err(kSecureStorageUnavailable);
    return std::move(fresh).value();
  }
  const std::filesystem::path path = dir / kTokenFile;
  auto stored = read_token_file(path);
  if (!stored) return make_err(stored.error());
  if (*stored && json::is_valid_utf8(**stored)) {
    std::string_view token = trim_white_space(**stored);
    // Copied, because the view points into the local file text.
    if (is_pairing_token(token)) return std::string(token);
  }
  auto fresh = random_hex(store.random, 32);
  if (!fresh) return make_err(kSecureStorageUnavailable);
  if (auto written = write_file_atomic(path, *fresh); !written) return make_err(written.error());
  return std::move(fresh).value();
}

Result<Unit, Code> reset_pairing_token(const TokenStore& store, const std::filesystem::path& dir) {
  if (store.credentials) {
    auto removed = store.credentials->remove(pairing_token_entry());
    if (!removed && removed.error() != platform::CredentialError::not_found) {
      return make_err(kSecureStorageUnavailable);
    }
    return Unit{};
  }
  std::error_code error;
  // A missing file sets no error here, so it counts as success.
  std::filesystem::remove(dir / kTokenFile, error);
  if (error) return make_err(kStorageUnavailable);
  return Unit{};
}

}  // namespace corvane_zozi_lib::ai_mcp
