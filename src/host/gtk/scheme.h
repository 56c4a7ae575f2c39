// host/gtk: the custom URI scheme that serves the application's origin from
// memory. Every response carries its Content-Type header explicitly (once
// custom headers are set WebKit no longer passes the content type on, and
// workers then fail silently) and the headers the asset source adds.
// Thread-safety: registration and requests on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/content_types.h"
#include "host/gtk/navigation.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace corvane_zozi_lib::host::gtk {

// One response of the application's origin.
struct ServedAsset {
  std::string body;
  // Empty: chosen by the path's extension.
  std::string content_type;
  // Further response headers (the content security policy, for instance).
  std::vector<std::pair<std::string, std::string>> headers;
};

// Looks a request path ("/index.html", still percent-encoded as requested,
// with its query removed) up; none answers "not found".
using AssetSource = std::function<std::optional<ServedAsset>(std::string_view request_path)>;

// The request path without query and fragment.
std::string_view request_path_of(std::string_view path);

// Serves `origin` in `context` from `assets`; requests for another host of
// the scheme fail.
void register_asset_scheme(WebKitWebContext* context, const AppOrigin& origin, AssetSource assets);

}  // namespace corvane_zozi_lib::host::gtk
