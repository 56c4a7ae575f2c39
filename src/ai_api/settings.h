// ai_api: the check every set of AI endpoint settings passes before it is
// kept or used, and the limits it enforces. The check returns the parsed
// endpoint, which is the one URL requests are posted to. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "contracts/ai_api_records.h"
#include "net/whatwg_url.h"

namespace corvane_zozi_lib::ai_api {

inline constexpr std::size_t kMaxEndpointBytes = 1024;
inline constexpr std::size_t kMaxModelBytes = 128;
inline constexpr std::uint32_t kMinMaxTokens = 128;
inline constexpr std::uint32_t kMaxMaxTokens = 1'000'000;
inline constexpr std::uint32_t kMinTimeoutSeconds = 15;
inline constexpr std::uint32_t kMaxTimeoutSeconds = 3600;

// The endpoint to post to, or "invalid_configuration", "invalid_endpoint"
// or "insecure_endpoint" for the first rule the settings break: lengths and
// ranges first, then the URL (absolute, without user name, password, query
// or fragment, with a host), then its security: "https", or "http" to a
// local host when the settings allow it.
Result<net::WhatwgUrl, std::string_view> validate_settings(const contracts::Settings& settings);

// "localhost" exactly (after dropping brackets), or an address in 127/8,
// 10/8, 172.16/12, 192.168/16, ::1 or fc00::/7.
bool is_local_host(const net::UrlHost& host);

}  // namespace corvane_zozi_lib::ai_api
