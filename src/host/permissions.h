// host: the permission set of the main window - which of the framework's
// built-in commands ("plugin:<module>|<command>") a page may call - and the
// access decision over it. Least privilege: only the built-in commands the
// user interface uses are granted, all to the window labelled "main" and to
// the application's own pages; the URL opener's grant carries a scope that
// admits https URLs only. The application's own commands are not governed by
// this set (their handler applies its own window rule).
// Thread-safety: the set is immutable after it is built; authorize is pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace corvane_zozi_lib::host {

enum class CallOrigin {
  local,   // a page of the application's own packaged content
  remote,  // any other page
};

struct GrantEntry {
  std::vector<std::string> window_patterns;   // globs on the calling window's label
  std::vector<std::string> webview_patterns;  // globs on the calling web view's label
  CallOrigin origin = CallOrigin::local;
  std::optional<std::uint64_t> scope;  // key into the scope table
};

struct ScopeEntry {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

struct PermissionSet {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> grants;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> refusals;
  std::map<std::uint64_t, ScopeEntry> scopes;
  std::map<std::string, ScopeEntry, std::less<>> module_scopes;
  // Whether the application's own commands go through the grants too.
  bool application_commands = false;
};

// The set of the main window.
PermissionSet main_window_permissions();

struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  CallOrigin origin = CallOrigin::local;
};

// The scopes handed to a call that may run: the scope entries of the grants
// that apply, then the command's module-wide scope.
struct GrantedScopes {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

// The framework's access decision for a built-in command. Refused: "Command
// <name> not allowed by ACL", with the name as called.
Result<GrantedScopes, std::string> authorize(const PermissionSet& set, std::string_view command, const Caller& caller);

std::string not_allowed_text(std::string_view command);

}  // namespace corvane_zozi_lib::host
