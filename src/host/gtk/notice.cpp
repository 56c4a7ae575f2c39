/*
 * Picks a fixed text and button label by language and shows them in a GTK dialog whose nested main
 * loop blocks the caller. The button and a termination signal both end as a dialog response, so a
 * single path removes the signal watches, destroys the dialog and returns.
 */
#include "host/gtk/notice.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <string>
#include <vector>

namespace corvane_zozi_lib::host::gtk {

namespace {

struct NoticeTexts {
  Notice chinese;
  Notice english;
};

constexpr NoticeTexts kAlreadyOpen{
    {"Corvane Zozi 已打开此工作区，请使用已打开的窗口。", "确定"},
    {"Corvane Zozi is already open with this workspace. Please use the open window.", "OK"},
};

}  // namespace

Notice already_open_notice(NoticeLanguage language) {
  return language == NoticeLanguage::english ? kAlreadyOpen.english : kAlreadyOpen.chinese;
}

bool show_notice(std::string_view title, const Notice& notice) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // The text goes in as an argument of "%s", so a percent sign in it stays literal. The
  // std::string copies supply the terminating null that a string_view does not promise.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                             std::string(notice.text).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(notice.button).c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  // A termination request answers the dialog, so the caller still ends the
  // process the ordinary way.
  std::vector<guint> watches;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    watches.push_back(g_unix_signal_add(
        signal,
        [](gpointer shown) -> gboolean {
          gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_CLOSE);
          // Keeping the source leaves its id valid for the removal after the run.
          return G_SOURCE_CONTINUE;
        },
        dialog));
  }
  gtk_dialog_run(GTK_DIALOG(dialog));
  // The watches hold the bare dialog pointer, so they go before the dialog is destroyed.
  for (guint watch : watches) g_source_remove(watch);
  gtk_widget_destroy(dialog);
  return true;
}

}  // namespace corvane_zozi_lib::host::gtk
