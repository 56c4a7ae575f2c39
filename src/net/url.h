// net: the network clients' view of an absolute "scheme://authority/path?query"
// URL. The parsing is the WHATWG parser's (whatwg_url.h), so a URL means
// here what it means in the settings and in a browser: scheme and host
// lower-cased, IPv4 and IPv6 hosts normalised (IPv6 without brackets here),
// the port checked to be 0..65535 and dropped when it is the scheme's
// default, the path's dot segments resolved, the fragment dropped. The view
// adds what the clients need: the request target, the Host header, the port
// to connect to, and whether credentials were written so callers can refuse
// them. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane_zozi_lib::net {

struct Url {
  std::string scheme;  // lower case, without "://"
  bool has_userinfo = false;
  std::string host;                   // lower case; IPv6 without brackets
  bool host_is_ipv6 = false;          // written in brackets
  std::optional<std::uint16_t> port;  // only when written and not the scheme's default
  std::string target;                 // path and query; "/" when empty

  // The explicit port, else 443 for https/wss and 80 for http/ws.
  std::uint16_t port_or_default() const;
  // "host" or "host:port" as written in a Host header (IPv6 in brackets).
  std::string host_header() const;
};

// Fails with a short English reason: "empty URL", "invalid character" (white
// space or a control character anywhere), "missing scheme" (no "://"),
// "invalid URL" (refused by the WHATWG parser), "missing host".
Result<Url, std::string> parse_url(std::string_view text);

// True for a dotted-decimal IPv4 address ("127.0.0.1").
bool is_ipv4_literal(std::string_view host);

}  // namespace corvane_zozi_lib::net
