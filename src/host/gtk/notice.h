// host/gtk: the notice a window application shows instead of its window when
// it must not start: its texts in both languages of the interface (one
// table) and the native message dialog. This header includes no GTK header.
#pragma once

#include <string_view>

namespace corvane_zozi_lib::host::gtk {

enum class NoticeLanguage { chinese, english };

struct Notice {
  std::string_view text;    // one line
  std::string_view button;  // the button that closes the dialog
};

// Corvane Zozi is already open with this workspace, and the open window is
// the one to use.
Notice already_open_notice(NoticeLanguage language);

// Opens the display and shows the notice in a modal message dialog titled
// `title` until the user closes it or a termination request (SIGTERM,
// SIGINT, SIGHUP) arrives. Main thread, before any other GTK use; false, with
// nothing shown, when no display opens.
bool show_notice(std::string_view title, const Notice& notice);

}  // namespace corvane_zozi_lib::host::gtk
