#include "host/gtk/navigation.h"

#include <cctype>

namespace corvane_zozi_lib::host::gtk {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace

bool AppOrigin::owns(std::string_view url) const {
  std::string prefix = scheme + "://";
  if (!starts_with_nocase(url, prefix)) return false;
  url.remove_prefix(prefix.size());
  if (url.substr(0, host.size()) != host) return false;
  url.remove_prefix(host.size());
  return url.empty() || url.front() == '/' || url.front() == '?' || url.front() == '#';
}

bool is_https_url(std::string_view url) { return starts_with_nocase(url, "https://") && url.size() > 8; }

NavigationVerdict decide_navigation(const AppOrigin& origin, const NavigationRequest& request) {
  // A clicked https link leaves the application for the browser, whether it
  // targets this view or a new window. A script cannot do this on its own.
  if (request.link_clicked && request.user_gesture && is_https_url(request.url)) {
    return NavigationVerdict::open_external;
  }
  if (request.kind == NavigationKind::new_window) return NavigationVerdict::refuse;
  if (origin.owns(request.url)) return NavigationVerdict::allow;
  // Blobs the page made itself (a download link, for instance) are saved
  // before any load starts: shown in place, or failing to show, they would
  // end the application's page (its number and its work) for nothing.
  if (starts_with_nocase(request.url, "blob:") && origin.owns(request.url.substr(5)))
    return NavigationVerdict::download;
  return NavigationVerdict::refuse;
}

}  // namespace corvane_zozi_lib::host::gtk
