// host/gtk: downloads the page starts (a chart image, an export) are saved
// into the user's Downloads folder under a sanitised name, always as a new
// file: an existing file is never replaced. Without a Downloads folder the
// download is cancelled.
// Thread-safety: main thread only.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace corvane_zozi_lib::host::gtk {

void attach_download_handler(WebKitWebContext* context);

}  // namespace corvane_zozi_lib::host::gtk
