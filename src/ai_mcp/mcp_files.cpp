/*
 * Reads and writes the bridge's small files and turns each failure into one of its codes. Reads
 * keep three outcomes apart: contents, no file, and an error, so a caller can treat a missing file
 * as a normal state. The preference and runtime records pass through the same bounded reader and
 * atomic writer, with encoding and decoding left to the contracts functions.
 */
#include "ai_mcp/mcp_files.h"

#include <system_error>

#include "ai_mcp/broker/protocol.h"
#include "contracts/mcp_records.h"
#include "platform/files.h"
#include "platform/owned_file.h"
#include "workspace_state/workspace_state.h"

namespace corvane_zozi_lib::ai_mcp {

namespace fs = std::filesystem;

Result<fs::path, Code> storage_dir() {
  auto root = workspace_state::storage_root();
  if (!root) return make_err(kStorageUnavailable);
  return std::move(root).value();
}

Result<std::optional<std::string>, Code> read_small_file(const fs::path& path) {
  auto read = platform::read_regular_file(path, kSmallFileLimit);
  if (!read) return make_err(kStorageUnavailable);
  switch (read->status) {
    case platform::ReadStatus::ok:
      // A file that exists but is empty comes back as an engaged optional holding an empty string,
      // which callers must tell from the disengaged one below.
      return std::optional<std::string>(std::move(read->contents));
    case platform::ReadStatus::not_found:
      return std::optional<std::string>();
    case platform::ReadStatus::too_large:
      return make_err(kStorageInvalid);
    case platform::ReadStatus::not_regular:
      break;
  }
  return make_err(kStorageUnavailable);
}

Result<std::optional<std::string>, Code> read_token_file(const fs::path& path) {
  auto read = platform::read_secret_file(path, kSmallFileLimit);
  if (!read) return make_err(kStorageUnavailable);
  switch (read->status) {
    case platform::OwnedFileStatus::ok:
      return std::optional<std::string>(std::move(read->contents));
    case platform::OwnedFileStatus::not_found:
      return std::optional<std::string>();
    case platform::OwnedFileStatus::too_large:
      return make_err(kStorageInvalid);
    // These four cases are listed without a default and share the error after the switch: the file
    // exists, but its contents are not used.
    case platform::OwnedFileStatus::symlink:
    case platform::OwnedFileStatus::not_regular:
    case platform::OwnedFileStatus::foreign:
    case platform::OwnedFileStatus::linked:
      break;
  }
  return make_err(kStorageUnavailable);
}

Result<Unit, Code> write_file_atomic(const fs::path& path, std::string_view bytes) {
  // The limit equals the one for reading, so a file written here can be read back: 8192 bytes
  // pass, 8193 are refused before the disk is touched.
  if (bytes.size() > kSmallFileLimit) return make_err(kStorageInvalid);
  // A bare file name has no parent path and is refused, since the next step needs a folder to
  // create.
  if (!path.has_parent_path() || !path.has_filename()) return make_err(kStorageUnavailable);
  if (!platform::create_directories(path.parent_path(), 0700)) return make_err(kStorageUnavailable);
  if (!platform::write_file_atomically(path, bytes, 0600)) return make_err(kStorageUnavailable);
  return Unit{};
}

Result<bool, Code> load_preferences(const fs::path& dir) {
  auto text = read_small_file(dir / kPreferencesFile);
  if (!text) return make_err(text.error());
  if (!*text) return false;
  auto preferences = contracts::decode_preferences(**text);
  // A record that decodes but carries another version is refused as well, so its enabled flag is
  // never taken on trust.
  if (!preferences || preferences->version != contracts::kMcpRecordVersion) return make_err(kStorageInvalid);
  return preferences->enabled;
}

Result<Unit, Code> save_preferences(const fs::path& dir, bool enabled) {
  return write_file_atomic(dir / kPreferencesFile, contracts::encode_preferences(enabled));
}

Result<fs::path, Code> write_runtime_endpoint(const fs::path& dir, std::string_view server_id, std::uint16_t port) {
  // Both values are checked before anything is written, so a refused call leaves an existing
  // runtime file as it was.
  if (!is_hex_digits(server_id, 32) || port == 0) return make_err(kRuntimeInvalid);
  fs::path path = dir / kRuntimeFile;
  if (auto written = write_file_atomic(path, contracts::encode_runtime_endpoint(server_id, port)); !written) {
    return make_err(written.error());
  }
  return path;
}

void remove_runtime_file(const fs::path& dir, std::string_view server_id) {
  const fs::path path = dir / kRuntimeFile;
  auto text = read_small_file(path);
  if (!text || !*text) return;
  auto endpoint = contracts::decode_runtime_endpoint(**text);
  // An unreadable record is left in place like another broker's, because its owner cannot be told.
  if (!endpoint || endpoint->server_id != server_id) return;
  // The error_code overload keeps a failed removal from throwing.
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace corvane_zozi_lib::ai_mcp
