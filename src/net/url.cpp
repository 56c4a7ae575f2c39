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
// result. The view is stricter than the parser in two ways the clients rely
// on: a URL names its authority with "://", and holds no white space or
// control character (the parser would drop them silently).
Result<Url, std::string> parse_url(std::string_view text) {
  if (text.empty()) return make_err(std::string("empty URL"));
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return make_err(std::string("invalid character"));
  }
  if (text.find("://") == std::string_view::npos) return make_err(std::string("missing scheme"));
  auto parsed = parse_whatwg_url(text);
  if (!parsed) return make_err(std::string("invalid URL"));
  if (!parsed->host || parsed->host->text.empty()) return make_err(std::string("missing host"));
  Url url;
  url.scheme = std::move(parsed->scheme);
  url.has_userinfo = !parsed->username.empty() || !parsed->password.empty();
  url.host_is_ipv6 = parsed->host->kind == UrlHost::Kind::ipv6;
  url.host = url.host_is_ipv6 ? parsed->host->text.substr(1, parsed->host->text.size() - 2) : parsed->host->text;
  url.port = parsed->port;
  url.target = parsed->path.empty() ? "/" : std::move(parsed->path);
  if (parsed->query) url.target += "?" + *parsed->query;
  return url;
}

}  // namespace corvane_zozi_lib::net
