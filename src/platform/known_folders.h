// platform: the user's known folders (Desktop, Documents, Downloads) as the
// desktop names them (XDG user directories). Nothing is ever created.
// Thread-safety: thread-safe.
#pragma once

#include <filesystem>
#include <optional>

namespace corvane_zozi_lib::platform {

enum class KnownFolder { desktop, documents, downloads };

// The folder when it is known and is an existing directory; none otherwise.
// Without an XDG entry the conventional folder under $HOME is used when it
// exists.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

}  // namespace corvane_zozi_lib::platform
