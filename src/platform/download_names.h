// platform: where a download from the page is saved. The name the page
// suggests becomes one plain file name (no folders, no hidden file, no
// characters that cause trouble on common systems), and the file is created
// new inside the target folder: an existing file is never replaced, a taken
// name gets " (1)", " (2)", ... before its extension.
// Thread-safety: thread-safe (no shared state); two callers racing for one
// name get different files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace corvane_zozi_lib::platform {

inline constexpr std::string_view kFallbackDownloadName = "download";
inline constexpr std::size_t kMaxDownloadNameBytes = 200;

// One safe file name from a suggested one: only its last path component;
// control characters, invalid UTF-8 and / \ : * ? " < > | become "_"; leading
// dots and spaces and trailing dots and spaces are removed; the result is cut
// (on a character boundary, keeping a short extension) to at most
// kMaxDownloadNameBytes bytes. Nothing usable left: "download".
std::string sanitize_download_name(std::string_view suggested);

// Creates a new empty file (mode 0644, never following a link) named `name`
// inside `folder`, or the first free variant "stem (N).ext" (N up to 9999).
// `name` must be a sanitised name. Returns the created file's path.
Result<std::filesystem::path, std::error_code> create_unique_file(const std::filesystem::path& folder,
                                                                  std::string_view name);

}  // namespace corvane_zozi_lib::platform
