// host/gtk: the notice a window application shows instead of its window when
// it must not start: its texts in both languages of the interface (one
// table) and the native message dialog. This header includes no GTK header.
#pragma once

#include <string_view>

namespace corvane_zozi_lib::host::gtk {

enum class NoticeLanguage { chinese, english };

// One line: Corvane Zozi is already open with this workspace, and the open
// window is the one to use.
std::string_view already_open_text(NoticeLanguage language);

// Opens the display and shows `text` in a modal message dialog titled
// `title` until the user closes it or a termination request (SIGTERM,
// SIGINT, SIGHUP) arrives. Main thread, before any other GTK use; false, with
// nothing shown, when no display opens.
bool show_notice(std::string_view title, std::string_view text);

}  // namespace corvane_zozi_lib::host::gtk
