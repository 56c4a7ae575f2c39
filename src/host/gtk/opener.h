// host/gtk: the URL opener. Opens a URL with the system's default handler
// when the permission scopes handed to the call admit it; a named program to
// open it with is always refused (only the default handler is used).
// Thread-safety: the checks are pure; a UrlLauncher is called on the main
// thread and answers through its callback (on the main thread for the GIO one).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "host/host.h"
#include "json/value.h"

namespace corvane_zozi_lib::host::gtk {

// Allow and deny values of the scopes that apply to one call; the opener
// reads their "url" patterns.
struct CallScopes {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

using host::glob_match;

// The URL to open (in its normal form) when `url` may be opened; otherwise
// the refusal text "Not allowed to open url <url>" (+ " with <program>" when
// one was named). A URL is admitted when it is a well-formed absolute URL
// without control characters, spaces or user information, matches the "url"
// pattern of at least one allowed value and of no denied value, and no
// program is named.
Result<std::string, std::string> admit_open_url(std::string_view url, const std::optional<std::string>& with,
                                                const CallScopes& scopes);

class UrlLauncher {
 public:
  using Done = std::function<void(std::optional<std::string> error)>;
  virtual ~UrlLauncher() = default;
  // Opens `url` with the system's default handler; `done` gets the failure
  // text, or none.
  virtual void launch(const std::string& url, Done done) = 0;
};

// The desktop's default handler through GIO.
std::shared_ptr<UrlLauncher> make_default_url_launcher();

}  // namespace corvane_zozi_lib::host::gtk
