/*
 * Shows the native GTK folder dialog and reports the choice through a callback. A request made on
 * some thread is packed into a heap job and handed to the default main context, where the dialog
 * is opened. Ownership of the title and callback moves from the job to the dialog's response
 * handler, which delivers the result and releases the dialog.
 */
#include "platform/folder_picker.h"

#include <gtk/gtk.h>

#include <memory>

namespace corvane_zozi_lib::platform {
namespace {

struct PickRequest {
  std::string title;
  FolderPicker::Done done;
};

void open_dialog(GtkWindow* parent, std::unique_ptr<PickRequest> request) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request->title.c_str(), parent,
                                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Limits the choice to local folders, since the result is passed on as a file system path.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     // Takes back the request released at connect time, so it is freed when this
                     // handler ends. It must therefore run only once per dialog.
                     std::unique_ptr<PickRequest> owned(static_cast<PickRequest*>(data));
                     // Stays empty when the user cancels or no path is available, and done is
                     // called in those cases too.
                     std::optional<std::filesystem::path> folder;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         folder = std::filesystem::path(path);
                         // GTK returns a newly allocated string that the caller must free; the
                         // path above already holds its own copy.
                         g_free(path);
                       }
                     }
                     owned->done(std::move(folder));
                     g_object_unref(d);
                   }),
                   request.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

class GtkFolderPicker final : public FolderPicker {
 public:
  explicit GtkFolderPicker(std::function<void*()> parent) : parent_(std::move(parent)) {}

  void pick_folder(std::string title, Done done) override {
    // GTK lives on the main thread: the dialog opens there, whoever asks.
    struct Job {
      std::function<void*()> parent;
      std::unique_ptr<PickRequest> request;
    };
    // The C callback takes just one raw pointer, so the job travels unowned until the lambda wraps
    // it again.
    auto* job = new Job{parent_, std::make_unique<PickRequest>(PickRequest{std::move(title), std::move(done)})};
    g_main_context_invoke_full(
        g_main_context_default(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          std::unique_ptr<Job> owned(static_cast<Job*>(data));
          // Asked for when the dialog opens, on the main context, so the window is the current
          // one. Without a window the dialog has no parent.
          void* window = owned->parent ? owned->parent() : nullptr;
          open_dialog(window ? GTK_WINDOW(window) : nullptr, std::move(owned->request));
          // Keeps the callback from running again with a job that has already been freed.
          return G_SOURCE_REMOVE;
        },
        job, nullptr);
  }

 private:
  std::function<void*()> parent_;
};

}  // namespace

std::shared_ptr<FolderPicker> make_native_folder_picker(std::function<void*()> parent_window) {
  return std::make_shared<GtkFolderPicker>(std::move(parent_window));
}

}  // namespace corvane_zozi_lib::platform
