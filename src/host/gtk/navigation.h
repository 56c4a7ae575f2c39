// host/gtk: the navigation policy of the application's web view. Only the
// application's own origin loads in the web view; an https link the user
// clicks goes to the system's browser; everything else (other schemes,
// script-driven navigation away, new windows) is refused.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace corvane_zozi_lib::host::gtk {

// The application's own origin, e.g. scheme "corvane", host "app".
struct AppOrigin {
  std::string scheme;
  std::string host;

  // "corvane://app"
  std::string text() const { return scheme + "://" + host; }
  // "corvane://app/index.html" for "/index.html".
  std::string url(std::string_view path) const { return text() + std::string(path); }
  // True when `url` is on this origin: "<scheme>://<host>" followed by the
  // end, "/", "?" or "#" (the scheme compared without case, the host exactly).
  bool owns(std::string_view url) const;
};

enum class NavigationKind {
  in_place,    // a navigation of a frame of the web view
  new_window,  // a request for a new window (target=_blank, window.open)
};

struct NavigationRequest {
  std::string_view url;
  NavigationKind kind = NavigationKind::in_place;
  bool link_clicked = false;  // the user clicked a link
  bool user_gesture = false;
};

enum class NavigationVerdict {
  allow,          // load it in the web view
  open_external,  // refuse it here and hand the URL to the opener
  download,       // save it as a file; never shown in place
  refuse,
};

NavigationVerdict decide_navigation(const AppOrigin& origin, const NavigationRequest& request);

// True for an absolute "https:" URL (scheme compared without case).
bool is_https_url(std::string_view url);

}  // namespace corvane_zozi_lib::host::gtk
