#include "net/url.h"

#include <charconv>

namespace corvane_zozi_lib::net {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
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

Result<Url, std::string> parse_url(std::string_view text) {
  if (text.empty()) return make_err(std::string("empty URL"));
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return make_err(std::string("invalid character"));
  }
  const auto colon = text.find("://");
  if (colon == std::string_view::npos) return make_err(std::string("missing scheme"));
  std::string_view scheme = text.substr(0, colon);
  if (scheme.empty() || !is_alpha(scheme.front())) return make_err(std::string("invalid scheme"));
  for (char c : scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return make_err(std::string("invalid scheme"));
    }
  }
  Url url;
  url.scheme = lowered(scheme);
  std::string_view rest = text.substr(colon + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return make_err(std::string("missing host"));
    for (char c : authority.substr(1, close - 1)) {
      if (!(is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.')) {
        return make_err(std::string("invalid character"));
      }
    }
    url.host = lowered(authority.substr(1, close - 1));
    url.host_is_ipv6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return make_err(std::string("invalid port"));
      port_text = after.substr(1);
      if (port_text.empty()) port_text = {};
    }
  } else {
    const auto port_colon = authority.rfind(':');
    std::string_view host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
    for (char c : host) {
      if (std::string_view("<>\\^|%[]\"{}`").find(c) != std::string_view::npos) {
        return make_err(std::string("invalid character"));
      }
    }
    url.host = lowered(host);
  }
  if (url.host.empty()) return make_err(std::string("missing host"));
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || value > 65535 || port_text.front() == '+') {
      return make_err(std::string("invalid port"));
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  url.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return url;
}

}  // namespace corvane_zozi_lib::net
