/*
 * Builds the grant table for the window labelled "main" and decides from such a table whether a
 * caller may run a command. authorize() looks at refusals first, then needs a grant that applies,
 * and finally collects scope values. It returns those values without testing any argument against
 * them, so that part is left to its caller.
 */
#include "host/permissions.h"

#include "host/host.h"

namespace corvane_zozi_lib::host {
namespace {

constexpr std::uint64_t kOpenUrlScope = 1;

bool any_glob(const std::vector<std::string>& patterns, std::string_view text) {
  for (const std::string& pattern : patterns) {
    if (host::glob_match(pattern, text)) return true;
  }
  return false;
}

// The origin must be equal; after that a match on either label is enough. An entry with both
// pattern lists empty applies to nobody.
bool applies(const GrantEntry& entry, const Caller& caller) {
  if (entry.origin != caller.origin) return false;
  return any_glob(entry.window_patterns, caller.window_label) || any_glob(entry.webview_patterns, caller.webview_label);
}

GrantEntry main_window_grant(std::optional<std::uint64_t> scope = std::nullopt) {
  return GrantEntry{{"main"}, {}, CallOrigin::local, scope};
}

// "plugin:event|listen" -> "event"
std::string_view module_of(std::string_view command) {
  constexpr std::string_view kPrefix = "plugin:";
  if (command.substr(0, kPrefix.size()) != kPrefix) return {};
  command.remove_prefix(kPrefix.size());
  // Without a '|' find() gives npos, so the whole remainder is the module name.
  return command.substr(0, command.find('|'));
}

}  // namespace

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

PermissionSet main_window_permissions() {
  PermissionSet set;
  // What the user interface calls: realtime event listeners, its full-screen
  // button, outside links, and the application's identity.
  for (std::string_view command :
       {"plugin:app|identifier", "plugin:app|name", "plugin:app|version", "plugin:event|listen",
        "plugin:event|unlisten", "plugin:window|is_fullscreen", "plugin:window|set_fullscreen"}) {
    set.grants[std::string(command)].push_back(main_window_grant());
  }
  set.grants["plugin:opener|open_url"].push_back(main_window_grant(kOpenUrlScope));

  json::Value https = json::Object{};
  https.push_member("url", json::Value("https://*"));
  // Stored under the key that the opener's grant names. If the two differed, the call would still
  // be granted, but with empty scope lists.
  set.scopes[kOpenUrlScope] = ScopeEntry{{std::move(https)}, {}};
  return set;
}

Result<GrantedScopes, std::string> authorize(const PermissionSet& set, std::string_view command, const Caller& caller) {
  // A refusal beats any grant and is matched on origin alone; its label patterns are not
  // consulted.
  if (auto refused = set.refusals.find(command); refused != set.refusals.end()) {
    for (const GrantEntry& entry : refused->second) {
      if (entry.origin == caller.origin) return make_err(not_allowed_text(command));
    }
  }
  auto granted = set.grants.find(command);
  if (granted == set.grants.end()) return make_err(not_allowed_text(command));
  GrantedScopes scopes;
  // Kept apart from the scopes because a grant without a scope permits the call yet adds nothing
  // to the lists.
  bool any = false;
  for (const GrantEntry& entry : granted->second) {
    if (!applies(entry, caller)) continue;
    any = true;
    if (!entry.scope) continue;
    if (auto scope = set.scopes.find(*entry.scope); scope != set.scopes.end()) {
      scopes.allow.insert(scopes.allow.end(), scope->second.allow.begin(), scope->second.allow.end());
      scopes.deny.insert(scopes.deny.end(), scope->second.deny.begin(), scope->second.deny.end());
    }
  }
  if (!any) return make_err(not_allowed_text(command));
  // Reached once a grant has applied, so a module-wide scope cannot permit a command by itself.
  if (auto module = set.module_scopes.find(module_of(command)); module != set.module_scopes.end()) {
    scopes.allow.insert(scopes.allow.end(), module->second.allow.begin(), module->second.allow.end());
    scopes.deny.insert(scopes.deny.end(), module->second.deny.begin(), module->second.deny.end());
  }
  return scopes;
}

}  // namespace corvane_zozi_lib::host
