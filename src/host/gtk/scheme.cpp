/*
 * Answers requests for the application's scheme out of an asset source held in memory.
 * Registration puts the origin and the source into one heap state, which WebKit passes back with
 * each request and releases through the destroy callback. A request goes through the origin check,
 * the lookup and then the building of the response; failing either of the first two finishes it
 * with an error.
 */
#include "host/gtk/scheme.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace corvane_zozi_lib::host::gtk {
namespace {

struct SchemeState {
  AppOrigin origin;
  AssetSource assets;
};

void fail(WebKitURISchemeRequest* request, int code, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, SchemeState& state) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // An empty asset source is refused here too, since calling an empty std::function would throw.
  if (!uri || !state.origin.owns(uri) || !state.assets) {
    fail(request, G_IO_ERROR_PERMISSION_DENIED, "not the application's origin");
    return;
  }
  std::string_view wanted = request_path_of(path ? path : "/");
  auto asset = state.assets(wanted);
  if (!asset) {
    fail(request, G_IO_ERROR_NOT_FOUND, "asset not found");
    return;
  }
  // The body can be read after this function has returned, so it moves into a heap string owned by
  // the GBytes, whose free function deletes it with the last reference. No bytes are copied.
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  gsize length = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so this one can go; the length was read
  // beforehand.
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The path decides the type only when the asset names none. `wanted` still points into the
  // request's own path string, so it is used before the request is finished.
  std::string type = asset->content_type.empty() ? std::string(content_type_for_path(wanted)) : asset->content_type;
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Cache-Control", "no-cache");
  // Appending, unlike replacing, keeps repeated names: two entries with the same name both go out.
  for (const auto& [name, value] : asset->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

// "/a.html?v=1#top" gives "/a.html". The result is a view into the caller's characters and lives
// no longer than they do.
std::string_view request_path_of(std::string_view path) {
  std::size_t end = path.find_first_of("?#");
  if (end != std::string_view::npos) path = path.substr(0, end);
  return path;
}

void register_asset_scheme(WebKitWebContext* context, const AppOrigin& origin, AssetSource assets) {
  auto* state = new SchemeState{origin, std::move(assets)};
  webkit_web_context_register_uri_scheme(
      context, origin.scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) { serve(request, *static_cast<SchemeState*>(data)); }, state,
      [](gpointer data) { delete static_cast<SchemeState*>(data); });
}

}  // namespace corvane_zozi_lib::host::gtk
