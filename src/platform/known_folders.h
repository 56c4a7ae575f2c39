// platform: the user's known folders (Desktop, Documents, Downloads) as the
// desktop names them (XDG user directories), and the folder that holds
// per-user application data. Nothing is ever created.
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

// The folder under which an application keeps its per-user data: $APPDATA
// when set and non-empty (none when it is relative), else an absolute
// $XDG_CONFIG_HOME, else ".config" in the home folder ($HOME when absolute,
// else the user's account entry). None when no absolute folder is known.
std::optional<std::filesystem::path> user_data_folder();

}  // namespace corvane_zozi_lib::platform
