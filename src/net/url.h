// net: the URL parser of the network clients. It splits an absolute
// "scheme://authority/path?query" URL into its parts the way a WHATWG parser
// would for the http(s) and ws(s) schemes the program speaks: the scheme and
// host are lower-cased, a bracketed IPv6 host loses its brackets, the port is
// checked to be 0..65535, the fragment is dropped. Credentials in the
// authority are reported so callers can refuse them. Pure functions.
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
  std::optional<std::uint16_t> port;  // only when written
  std::string target;                 // path and query; "/" when empty

  // The explicit port, else 443 for https/wss and 80 for http/ws.
  std::uint16_t port_or_default() const;
  // "host" or "host:port" as written in a Host header (IPv6 in brackets).
  std::string host_header() const;
};

// Fails with a short English reason: "empty URL", "missing scheme",
// "invalid scheme", "invalid character", "missing host", "invalid port".
Result<Url, std::string> parse_url(std::string_view text);

// True for a dotted-decimal IPv4 address ("127.0.0.1").
bool is_ipv4_literal(std::string_view host);

}  // namespace corvane_zozi_lib::net
