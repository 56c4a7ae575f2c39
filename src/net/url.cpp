#include "net/url.h"

#include "net/whatwg_url.h"

namespace corvane_zozi_lib::net {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::uint16_t Url::port_or_default() const {
  if (port) return *port;
  return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

std::string Url::host_header() const {
  std::string out = host_is_ipv6 ? "[" + host + "]" : host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

bool is_ipv4_literal(std::string_view host) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    unsigned value = 0;
    while (n < host.size() && is_digit(host[n]) && n < 4) {
      value = value * 10 + static_cast<unsigned>(host[n] - '0');
      ++n;
    }
    if (n == 0 || n > 3 || value > 255 || (n > 1 && host[0] == '0')) return false;
    ++parts;
    host.remove_prefix(n);
    if (host.empty()) return parts == 4;
    if (host.front() != '.' || parts == 4) return false;
    host.remove_prefix(1);
  }
}

// The one URL parser is the WHATWG one; this is the clients' view of its
// result. The view is stricter than the parser where the clients rely on it:
// a URL names its authority with "://"; it holds no white space, control
// character or backslash (the parser drops the first two silently and reads a
// backslash as "/", where other readers of the same text, libcurl among them,
// do not); and any "@" in the authority counts as credentials written, even
// empty ones, so a text no two readers agree on is never taken as loopback.
Result<Url, std::string> parse_url(std::string_view text) {
  if (text.empty()) return make_err(std::string("empty URL"));
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') return make_err(std::string("invalid character"));
  }
  const std::size_t authority = text.find("://");
  if (authority == std::string_view::npos) return make_err(std::string("missing scheme"));
  const std::string_view written = text.substr(authority + 3, text.find_first_of("/?#", authority + 3) - (authority + 3));
  auto parsed = parse_whatwg_url(text);
  if (!parsed) return make_err(std::string("invalid URL"));
  if (!parsed->host || parsed->host->text.empty()) return make_err(std::string("missing host"));
  Url url;
  url.scheme = std::move(parsed->scheme);
  url.has_userinfo = written.find('@') != std::string_view::npos;
  url.host_is_ipv6 = parsed->host->kind == UrlHost::Kind::ipv6;
  url.host = url.host_is_ipv6 ? parsed->host->text.substr(1, parsed->host->text.size() - 2) : parsed->host->text;
  url.port = parsed->port;
  url.target = parsed->path.empty() ? "/" : std::move(parsed->path);
  if (parsed->query) url.target += "?" + *parsed->query;
  return url;
}

}  // namespace corvane_zozi_lib::net
