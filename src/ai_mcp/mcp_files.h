// ai_mcp: the small files of the MCP bridge in the storage folder - the
// preference, the runtime file that tells the stdio bridge where the broker
// listens, and (when the workspace root is set) the pairing token - with the
// reader and the atomic writer behind them. Every file is at most
// kSmallFileLimit bytes in both directions; files are created 0600 in a
// folder created 0700. Failures are the bridge's bare codes.
// Thread-safety: stateless; concurrent writers of one file race only in which
// complete version wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane_zozi_lib::ai_mcp {

inline constexpr std::string_view kPreferencesFile = "mcp-preferences-v1.json";
inline constexpr std::string_view kRuntimeFile = "mcp-runtime-v1.json";
inline constexpr std::string_view kTokenFile = "mcp-token-v1.txt";
inline constexpr std::size_t kSmallFileLimit = 8192;

// Failure codes of the commands and their file work (one home for each).
inline constexpr std::string_view kWindowDenied = "mcp_window_denied";
inline constexpr std::string_view kNotRunning = "mcp_not_running";
inline constexpr std::string_view kAlreadyRunning = "mcp_already_running";
inline constexpr std::string_view kRunning = "mcp_running";
inline constexpr std::string_view kExecutableUnavailable = "mcp_executable_unavailable";
inline constexpr std::string_view kStorageUnavailable = "mcp_storage_unavailable";
inline constexpr std::string_view kStorageInvalid = "mcp_storage_invalid";
inline constexpr std::string_view kSecureStorageUnavailable = "mcp_secure_storage_unavailable";
inline constexpr std::string_view kRuntimeInvalid = "mcp_runtime_invalid";
inline constexpr std::string_view kStartFailed = "mcp_start_failed";
inline constexpr std::string_view kReplyFailed = "mcp_reply_failed";
inline constexpr std::string_view kNotificationFailed = "mcp_notification_failed";

using Code = std::string_view;

// The workspace storage root, or kStorageUnavailable.
Result<std::filesystem::path, Code> storage_dir();

// The whole file, or none when it does not exist. Opens non-blocking and
// reads regular files only (anything else: kStorageUnavailable); larger than
// the limit: kStorageInvalid.
Result<std::optional<std::string>, Code> read_small_file(const std::filesystem::path& path);

// The token file, or none when it does not exist: read like
// read_small_file, but never through a link, and only when it is this
// user's and has no other name (else kStorageUnavailable); group or other
// rights are taken away first.
Result<std::optional<std::string>, Code> read_token_file(const std::filesystem::path& path);

// Replaces the file through a 0600 temporary sibling that is flushed and
// renamed over it; the folder is created (0700) when missing. Content over
// the limit: kStorageInvalid; any other failure: kStorageUnavailable.
Result<Unit, Code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The remembered preference in `dir`: false when there is no file;
// kStorageInvalid for anything but a Preferences record of version 1.
Result<bool, Code> load_preferences(const std::filesystem::path& dir);
Result<Unit, Code> save_preferences(const std::filesystem::path& dir, bool enabled);

// Writes the runtime file for a broker (`server_id` 32 hex digits, `port`
// not 0, else kRuntimeInvalid) and answers its path.
Result<std::filesystem::path, Code> write_runtime_endpoint(const std::filesystem::path& dir, std::string_view server_id,
                                                           std::uint16_t port);

// Deletes the runtime file only while it still names `server_id`, so a stop
// never removes the file of a broker that another run has written since.
// Never fails.
void remove_runtime_file(const std::filesystem::path& dir, std::string_view server_id);

}  // namespace corvane_zozi_lib::ai_mcp
