/*
 * Decides whether a URL may be opened and, separately, launches one through GIO. The check brings
 * the URL into its normal form, matches that form against the scopes and returns it, so the caller
 * launches the very string the patterns saw. The launcher applies no scopes itself, which is why
 * admission has to come first.
 */
#include "host/gtk/opener.h"

#include <gio/gio.h>

namespace corvane_zozi_lib::host::gtk {
namespace {

bool has_forbidden_characters(std::string_view url) {
  for (unsigned char c : url) {
    // With unsigned bytes, those from 0x80 up count as large values and pass; as negative chars
    // they would fall under the 0x20 test.
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The URL as the patterns see it: parsed strictly and written back in its
// normal form, so "HTTPS://Example.com" and "https://example.com" agree.
std::optional<std::string> normalised(std::string_view url) {
  if (url.empty() || has_forbidden_characters(url)) return std::nullopt;
  std::string text(url);
  GError* error = nullptr;
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (!parsed) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<std::string> result;
  const char* host = g_uri_get_host(parsed);
  // User information in a link ("https://bank.example@evil.example/") only
  // serves to mislead.
  if (host && *host && !g_uri_get_userinfo(parsed)) {
    char* written = g_uri_to_string(parsed);
    result = std::string(written);
    g_free(written);
  }
  g_uri_unref(parsed);
  return result;
}

bool matches_any(const std::vector<json::Value>& values, std::string_view url) {
  for (const json::Value& value : values) {
    const json::Value* pattern = value.find("url");
    // An entry whose "url" is absent or not a string matches nothing, in either list.
    if (pattern && pattern->is_string() && glob_match(pattern->as_string(), url)) return true;
  }
  return false;
}

class GioUrlLauncher final : public UrlLauncher {
 public:
  void launch(const std::string& url, Done done) override {
    // The callback has to outlive this call, so it travels through the C interface as a heap
    // pointer. The completion lambda takes it back into a unique_ptr, which frees it once it has
    // run.
    auto* heap = new Done(std::move(done));
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> callback(static_cast<Done*>(data));
          GError* error = nullptr;
          if (g_app_info_launch_default_for_uri_finish(result, &error)) {
            (*callback)(std::nullopt);
          } else {
            std::string text = error ? error->message : "failed to open url";
            g_clear_error(&error);
            (*callback)(text);
          }
        },
        heap);
  }
};

}  // namespace

Result<std::string, std::string> admit_open_url(std::string_view url, const std::optional<std::string>& with,
                                                const CallScopes& scopes) {
  std::string refusal = "Not allowed to open url " + std::string(url);
  if (with) return make_err(refusal + " with " + *with);
  auto normal = normalised(url);
  if (!normal) return make_err(std::move(refusal));
  // Deny wins over allow, and an empty allow list refuses every URL.
  if (!matches_any(scopes.allow, *normal) || matches_any(scopes.deny, *normal)) return make_err(std::move(refusal));
  return std::move(*normal);
}

std::shared_ptr<UrlLauncher> make_default_url_launcher() { return std::make_shared<GioUrlLauncher>(); }

}  // namespace corvane_zozi_lib::host::gtk
