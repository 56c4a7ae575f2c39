/*
 * Checks endpoint settings one rule at a time and returns at the first one broken. The URL is
 * parsed only after the plain fields pass, and its scheme is judged last, using is_local_host on
 * the parsed host. No state is kept between calls.
 */
#include "ai_api/settings.h"

namespace corvane_zozi_lib::ai_api {
namespace {

constexpr std::string_view kInvalidConfiguration = "invalid_configuration";
constexpr std::string_view kInvalidEndpoint = "invalid_endpoint";
constexpr std::string_view kInsecureEndpoint = "insecure_endpoint";

// Below U+0020, or DEL and the C1 controls U+007F..U+009F (C2 80..C2 9F in UTF-8).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // C2 85 (U+0085) is caught, while C2 A0 (U+00A0) passes. Only the upper bound is tested, as a
    // continuation byte in valid UTF-8 is at least 80.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

bool is_local_host(const net::UrlHost& host) {
  switch (host.kind) {
    case net::UrlHost::Kind::domain:
    case net::UrlHost::Kind::opaque:
      return host.text == "localhost";
    case net::UrlHost::Kind::ipv4: {
      const std::uint32_t a = host.ipv4;
      // Each shift leaves just the network prefix. For 172.16/12 that is 0xAC1: 172.31.x.x still
      // gives 0xAC1, but 172.32.x.x gives 0xAC2 and is not local.
      return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) ||
             (a >> 16) == ((192u << 8) | 168u);
    }
    case net::UrlHost::Kind::ipv6: {
      const auto& p = host.ipv6;
      bool loopback = p[7] == 1;
      for (int i = 0; i < 7; ++i) loopback = loopback && p[i] == 0;
      // The mask keeps the top seven bits, so groups starting FC or FD match and FE80 does not.
      return loopback || (p[0] & 0xFE00) == 0xFC00;
    }
    case net::UrlHost::Kind::empty:
      return false;
  }
  return false;
}

Result<net::WhatwgUrl, std::string_view> validate_settings(const contracts::Settings& s) {
  if (s.endpoint.size() > kMaxEndpointBytes) return make_err(kInvalidConfiguration);
  if (s.model.empty() || s.model.size() > kMaxModelBytes || has_control_character(s.model)) {
    return make_err(kInvalidConfiguration);
  }
  if (s.max_tokens < kMinMaxTokens || s.max_tokens > kMaxMaxTokens) return make_err(kInvalidConfiguration);
  if (s.timeout_seconds < kMinTimeoutSeconds || s.timeout_seconds > kMaxTimeoutSeconds) {
    return make_err(kInvalidConfiguration);
  }
  if (s.chat_token_field != "max_tokens" && s.chat_token_field != "max_completion_tokens") {
    return make_err(kInvalidConfiguration);
  }
  auto url = net::parse_whatwg_url(s.endpoint);
  if (!url) return make_err(kInvalidEndpoint);
  // User name and password are tested for being empty, query and fragment for being there at all.
  // The host is tested for presence before its kind is read.
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment || !url->host ||
      url->host->kind == net::UrlHost::Kind::empty) {
    return make_err(kInvalidEndpoint);
  }
  if (url->scheme == "https") return std::move(*url);
  // The setting alone is not enough: plain "http" to a host that is not local is still refused.
  if (url->scheme == "http" && s.allow_local_http && is_local_host(*url->host)) return std::move(*url);
  return make_err(kInsecureEndpoint);
}

}  // namespace corvane_zozi_lib::ai_api
