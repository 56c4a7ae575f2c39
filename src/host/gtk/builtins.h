// host/gtk: the framework's built-in commands ("plugin:<module>|<command>").
// Each call passes the permission check first (the authorizer, given by the
// application); only the commands the user interface uses exist: event
// listen/unlisten, window is/set fullscreen, opener open_url and the app's
// name, version and identifier. A granted name that is none of these fails
// as not found.
// Thread-safety: EventListeners is thread-safe; Builtins::call runs on the
// main thread (it touches the window).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "host/gtk/opener.h"
#include "host/host.h"

namespace corvane_zozi_lib::host::gtk {

inline constexpr std::string_view kBuiltinPrefix = "plugin:";

// The permission check for one built-in call from the window labelled
// `window_label`: the scopes that apply, or the refusal text.
using BuiltinAuthorizer =
    std::function<Result<CallScopes, std::string>(std::string_view command, std::string_view window_label)>;

struct AppIdentity {
  std::string name;
  std::string version;
  std::string identifier;
};

// Event names each page listens to. Events reach a page only while it has a
// listener for them; a new page starts with none.
class EventListeners {
 public:
  std::uint64_t listen(std::uint64_t page, std::string event);
  // False when no such listener of that page exists.
  bool unlisten(std::uint64_t page, std::uint64_t id);
  bool wanted(std::uint64_t page, std::string_view event) const;
  // Forgets every listener of pages other than `page`.
  void keep_only(std::uint64_t page);

 private:
  struct Listener {
    std::uint64_t page;
    std::string event;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Listener> by_id_;
  std::map<std::pair<std::uint64_t, std::string>, std::size_t, std::less<>> counts_;
};

// The window as the built-in commands see it.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual std::string_view label() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual void set_fullscreen(bool on) = 0;
};

class Builtins {
 public:
  // `launcher` null: no URL opener attached (open_url fails as not found).
  Builtins(AppIdentity identity, BuiltinAuthorizer authorizer, std::shared_ptr<UrlLauncher> launcher,
           WindowControl& window, EventListeners& listeners)
      : identity_(std::move(identity)),
        authorizer_(std::move(authorizer)),
        launcher_(std::move(launcher)),
        window_(window),
        listeners_(listeners) {}

  // Carries out one call from `page` of the window labelled `window_label`
  // and answers it through `responder` (now, or later for open_url).
  void call(std::string_view name, const json::Value& args, std::string_view window_label, std::uint64_t page,
            const Responder& responder);

 private:
  AppIdentity identity_;
  BuiltinAuthorizer authorizer_;
  std::shared_ptr<UrlLauncher> launcher_;
  WindowControl& window_;
  EventListeners& listeners_;
};

// The rejection text for a call whose argument is missing or of the wrong
// type: "invalid args `<key>` for command `<command>`: <reason>".
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

}  // namespace corvane_zozi_lib::host::gtk
