/*
 * Checks two decisions about URLs: whether one belongs to the application's own origin, and what
 * becomes of a request to navigate to it. Both tests walk a table of rows against one shared
 * constant origin, so rows do not affect each other and can be added in any order. The second
 * passes the origin along with each request, since the same URL can be allowed, saved, opened
 * outside or refused depending on whose it is and how it was asked for.
 */
#include "host/gtk/navigation.h"

#include <gtest/gtest.h>

namespace corvane_zozi_lib::host::gtk {
namespace {

const AppOrigin kOrigin{"corvane", "app"};

// The scheme matches in any case, but the host must match exactly, so `App` is not owned. The host
// also has to end where the URL ends or at a delimiter such as `/` or `#`: a bare prefix test
// would wrongly accept `apps`, `app.evil` and `app@evil`.
TEST(AppOrigin, OwnsOnlyItsSchemeAndHost) {
  struct Case {
    const char* url;
    bool owned;
  } cases[] = {
      {"corvane://app", true},
      {"corvane://app/", true},
      {"corvane://app/index.html?phase=1", true},
      {"CORVANE://app/index.html", true},
      {"corvane://app#top", true},
      {"corvane://apps/index.html", false},
      {"corvane://app.evil/", false},
      {"corvane://app@evil/", false},
      {"corvane://App/", false},
      {"corvane:app/", false},
      {"https://app/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kOrigin.owns(c.url), c.owned) << c.url;
  EXPECT_EQ(kOrigin.url("/index.html"), "corvane://app/index.html");
}

TEST(Navigation, VerdictTable) {
  struct Case {
    const char* url;
    NavigationKind kind;
    // An https URL opens outside only in rows where this and `gesture` are both true; a click
    // without a gesture is refused.
    bool link_clicked;
    bool gesture;
    NavigationVerdict verdict;
  } cases[] = {
      // The application's own pages load in place, however asked for.
      {"corvane://app/index.html", NavigationKind::in_place, false, false, NavigationVerdict::allow},
      {"corvane://app/index.html", NavigationKind::in_place, true, true, NavigationVerdict::allow},
      // Blobs it made are saved, never shown in place.
      {"blob:corvane://app/5f0c", NavigationKind::in_place, false, false, NavigationVerdict::download},
      {"BLOB:corvane://app/5f0c", NavigationKind::in_place, true, true, NavigationVerdict::download},
      {"blob:corvane://app/5f0c", NavigationKind::new_window, false, false, NavigationVerdict::refuse},
      // A clicked https link goes to the browser, in place or as a new window.
      {"https://example.com/", NavigationKind::in_place, true, true, NavigationVerdict::open_external},
      {"HTTPS://example.com/", NavigationKind::new_window, true, true, NavigationVerdict::open_external},
      // Scripts cannot send the user anywhere.
      {"https://example.com/", NavigationKind::in_place, false, false, NavigationVerdict::refuse},
      {"https://example.com/", NavigationKind::in_place, true, false, NavigationVerdict::refuse},
      {"https://example.com/", NavigationKind::new_window, false, false, NavigationVerdict::refuse},
      // Other schemes and new windows of our own pages are refused.
      {"http://example.com/", NavigationKind::in_place, true, true, NavigationVerdict::refuse},
      {"file:///etc/passwd", NavigationKind::in_place, true, true, NavigationVerdict::refuse},
      {"data:text/html,hi", NavigationKind::in_place, false, false, NavigationVerdict::refuse},
      {"javascript:alert(1)", NavigationKind::in_place, true, true, NavigationVerdict::refuse},
      {"about:blank", NavigationKind::in_place, false, false, NavigationVerdict::refuse},
      {"blob:https://example.com/5f0c", NavigationKind::in_place, false, false, NavigationVerdict::refuse},
      {"corvane://app/index.html", NavigationKind::new_window, true, true, NavigationVerdict::refuse},
      {"corvane://other/index.html", NavigationKind::in_place, false, false, NavigationVerdict::refuse},
      {"https://", NavigationKind::in_place, true, true, NavigationVerdict::refuse},
  };
  for (const Case& c : cases) {
    NavigationRequest request{c.url, c.kind, c.link_clicked, c.gesture};
    // The message names only the URL, which several rows share, so use the two verdicts to find
    // the failing row.
    EXPECT_EQ(decide_navigation(kOrigin, request), c.verdict) << c.url;
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::host::gtk
