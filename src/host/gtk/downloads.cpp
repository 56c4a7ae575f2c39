/*
 * Saves the downloads of a web context into the user's Downloads folder and cleans up after
 * failures. Each started download gets its own DownloadState, shared by the handlers that follow.
 * Choosing the destination creates an empty file and records its path; a failure deletes that
 * file, and finishing logs a save only when no failure came first.
 */
#include "host/gtk/downloads.h"

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <string>

#include "diagnostics/diagnostics.h"
#include "platform/download_names.h"
#include "platform/known_folders.h"

namespace corvane_zozi_lib::host::gtk {
namespace {

struct DownloadState {
  // Empty while no file on disk belongs to this download; both end handlers test for that.
  std::string path;
  bool failed = false;
};

gboolean decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  auto folder = platform::known_folder(platform::KnownFolder::downloads);
  if (!folder) {
    diagnostics::Line("app.download.refused").text("reason", "no_downloads_folder").emit();
    webkit_download_cancel(download);
    return TRUE;
  }
  std::string name = platform::sanitize_download_name(suggested ? suggested : "");
  auto created = platform::create_unique_file(*folder, name);
  if (!created) {
    diagnostics::Line("app.download.refused").text("reason", created.error().message()).emit();
    webkit_download_cancel(download);
    return TRUE;
  }
  state->path = created.value().string();
  char* uri = g_filename_to_uri(state->path.c_str(), nullptr, nullptr);
  if (!uri) {
    ::unlink(state->path.c_str());
    // Cancelling makes WebKit emit "failed", and the empty path tells on_failed that nothing is
    // left to delete.
    state->path.clear();
    webkit_download_cancel(download);
    return TRUE;
  }
  // The empty file just created is ours to fill.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  // WebKit emits "finished" after "failed" as well, so this flag keeps on_finished from logging a
  // save.
  state->failed = true;
  if (!state->path.empty()) ::unlink(state->path.c_str());
  diagnostics::Line("app.download.failed").text("error", error ? error->message : "").emit();
}

void on_finished(WebKitDownload*, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  if (!state->failed && !state->path.empty()) diagnostics::Line("app.download.saved").text("path", state->path).emit();
}

void on_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  auto* state = new DownloadState();
  // The download object owns the state and deletes it when finalized, so the handlers connected
  // below can use the raw pointer.
  g_object_set_data_full(G_OBJECT(download), "corvane-download", state,
                         [](gpointer data) { delete static_cast<DownloadState*>(data); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), state);
}

}  // namespace

void attach_download_handler(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_started), nullptr);
}

}  // namespace corvane_zozi_lib::host::gtk
