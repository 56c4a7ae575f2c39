// assets: the content security policies of the app's pages. Both policies
// have the same ten directives; development adds the dev server's
// WebSocket origin to connect-src. Pure functions, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/assets/assets.h"

namespace corvane_zozi_lib::assets {

struct Directive {
  std::string_view name;
  std::vector<std::string_view> sources;  // in order
};

// Directives in the order they are written.
using Policy = std::vector<Directive>;

// Origins the policies name. The bridge is a script-message handler and no
// local-file protocol is registered, so the IPC and local-file origins sit
// under the reserved ".invalid" name: they keep their place in the policy
// and can never reach anything.
inline constexpr std::string_view kIpcOrigin = "http://ipc.invalid";
inline constexpr std::string_view kLocalFileOrigin = "http://asset.invalid";
inline constexpr std::string_view kDevServerSocket = "ws://127.0.0.1:5173";

// The two outside image hosts (https origins) the logos load from.
std::string_view symbol_logo_host();
std::string_view company_logo_host();

Policy production_policy();
Policy development_policy();

// "name source source; name source; …". Script hash sources are appended to
// script-src, style hash sources to style-src.
std::string policy_text(const Policy& policy, std::span<const HashSource> hashes = {});

}  // namespace corvane_zozi_lib::assets
