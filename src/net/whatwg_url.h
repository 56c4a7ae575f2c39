// net: absolute URLs parsed the way web browsers parse them (the WHATWG
// URL Standard): scheme and domain hosts lower-cased, international domain
// names turned into their ASCII form (UTS #46 through libidn2), IPv4 hosts
// in every number form (0x7f.1, 2130706433, 017.0.0.1) and IPv6 hosts
// normalised, default ports dropped, dot segments of the path resolved and
// the parts percent-encoded as the Standard says. Only absolute URLs: there
// is no base URL. Callers put their own rules on top (which schemes, hosts
// and credentials they accept). Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_zozi_lib::net {

struct UrlHost {
  enum class Kind { domain, ipv4, ipv6, opaque, empty };
  Kind kind = Kind::empty;
  std::string text;  // as serialised: "example.com", "127.0.0.1", "[::1]"
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};

struct WhatwgUrl {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<UrlHost> host;        // none: the URL has no authority
  std::optional<std::uint16_t> port;  // none: absent or the scheme's default
  std::string path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  // The whole URL as the Standard serialises it (the "href").
  std::string href() const;
  // The host followed by ":" and the port when it is not the default one;
  // empty without a host.
  std::string host_and_port() const;
};

// None when `input` is not a valid absolute URL.
std::optional<WhatwgUrl> parse_whatwg_url(std::string_view input);

}  // namespace corvane_zozi_lib::net
