// market_providers/polymarket: the URL parse behind the gateway setting,
// after the WHATWG URL rules for an absolute URL without a base: leading and
// trailing C0 controls and spaces are dropped and tabs and newlines removed,
// the scheme is lower-cased, special schemes (http, https, ws, wss, ftp,
// file) take "\" as "/", hosts are percent-decoded, mapped to ASCII (IDNA),
// lower-cased and checked, IPv4 forms (also hex and octal parts) and IPv6
// literals are normalised, a scheme's default port is dropped, "." and ".."
// path segments are resolved and the path, query and fragment are
// percent-encoded. `href` is the normalised text; it is what a request must
// be sent to, since the raw text can mean something else to another parser.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_zozi_lib::market_providers::polymarket {

struct ParsedUrl {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> host;    // normalised; IPv6 in brackets
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  std::string path;
  std::optional<std::string> query;     // without "?"; present even when empty
  std::optional<std::string> fragment;  // without "#"; present even when empty

  // The serialised URL.
  std::string href() const;
  // The host followed by ":" and the port when it is not the default one;
  // empty without a host.
  std::string host_and_port() const;
};

// The URL `input` names, or none when it is not a valid absolute URL.
// `input` must be valid UTF-8.
std::optional<ParsedUrl> parse_url(std::string_view input);

}  // namespace corvane_zozi_lib::market_providers::polymarket
