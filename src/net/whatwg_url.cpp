/*
 * Parses absolute URLs in the manner of the WHATWG URL Standard and writes them back as text.
 * parse_whatwg_url walks the input once with a single index: scheme, authority, path, query,
 * fragment, each step starting where the last one stopped. The scheme steers the rest: special
 * ones treat a backslash as a slash and have their hosts read as domain names or IPv4 addresses.
 * parse_host and parse_path produce normalised, percent-encoded text, so host_and_port and href
 * only join the parts. Failure is an empty result without a reason.
 */
#include "net/whatwg_url.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace corvane_zozi_lib::net {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character that passed is_hex; others give meaningless numbers.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" is special but has no default port, so it is named separately.
bool is_special_scheme(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

// Percent-encode sets of the Standard, from the smallest up.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// The percent sign is in none of the sets, so escapes already written stay as they are and are not
// encoded twice. Bytes from 0x7F up are in all of them, so UTF-8 is encoded byte by byte: "é"
// becomes "%C3%A9".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      // The range from "[" to "]" includes the backslash.
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept: "%41%4" gives "A%4". Decoding is a single
    // pass, so "%2541" gives "%41" and not "A".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Host names are checked with this after percent-decoding, which can yield arbitrary bytes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      // Reached by stray continuation bytes, by C0 and C1, which could only start overlong forms,
      // and by F5 and above, which lie beyond U+10FFFF.
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Catches what the lead byte alone cannot show: overlong forms, surrogates and values past the
    // end of Unicode. E0 80 80 decodes to 0 and ED A0 80 to 0xD800, and both are refused.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

bool forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':  // NOLINT
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':  // NOLINT
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Domains are percent-decoded before this test, so a "%" still present is either a broken escape
  // or one that was encoded twice.
  return forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// Keeps empty parts and gives at least one: "a." yields "a" and "", and empty text yields a single
// "". Callers rely on that when they use back(). The parts are views into `text`, which must
// outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// One IPv4 part in decimal, octal ("0" prefix) or hexadecimal ("0x");
// saturates far above any valid value instead of overflowing.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // Examples: "0x7f" gives 127, "010" gives 8, a bare "0x" gives 0, and "08" fails because 8 is
  // not an octal digit.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // The cap of 2^40 lies above 2^32, the highest limit parse_ipv4 applies, so a capped value is
    // still refused there. Even times 16 it fits easily in 64 bits.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Decides from the last label alone whether a host has to be an IPv4 address; one trailing dot is
// ignored, so "1.2.3.4." counts too.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even where they are no valid number: "a.08" counts, so parse_ipv4
  // refuses the host and it does not pass as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes that the earlier ones leave. For "127.1" there are two
  // parts, so the limit is 2^24 and the address is 127 * 2^24 + 1, which is 127.0.0.1. With four
  // parts the limit is 256.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Takes the text between the brackets. Pieces are stored from the front in reading order; `piece`
// is the next free slot and `compress` the slot after a "::", or -1 without one. The pieces behind
// the "::" are moved to the back at the end.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  if (at(p) == ':') {
    // A colon at the start is valid only as half of "::".
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return std::nullopt;
    if (input[p] == ':') {
      // The colon after a piece is consumed along with that piece, so one found here is the second
      // of "::". Only one such gap is allowed, since two would leave their lengths open.
      if (compress != -1) return std::nullopt;
      ++p;
      // The gap takes a slot of its own, so it stands for at least one zero piece.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < input.size() && is_hex(input[p])) {
      value = value * 16 + hex_value(input[p]);
      ++p;
      ++length;
    }
    if (p < input.size() && input[p] == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal begin a dotted IPv4 tail, so step back and read them
      // again as decimal. The tail fills two pieces and can therefore start at index 6 at the
      // latest.
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < input.size()) {
        int ipv4_piece = -1;
        if (seen > 0) {
          if (input[p] == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= input.size() || !is_digit(input[p])) return std::nullopt;
        while (p < input.size() && is_digit(input[p])) {
          const int number = input[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A zero followed by another digit is refused, so there is no octal form here, unlike
            // in parse_ipv4.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one piece: "1.2" becomes 0x0102. Hence `piece` advances after the
        // second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (p < input.size() && input[p] == ':') {
      ++p;
      // A single colon must be followed by something, so "1:2:" fails.
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Swaps the pieces behind the gap to the end, last one first, leaving zeros in between. For
    // "::1" the 1 was stored in slot 1, with `compress` 1 and `piece` 2; the one swap moves it to
    // slot 7. Without a gap, exactly eight pieces must have been read.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs, and the starting length of 1 leaves
    // a lone zero as "0".
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The piece before the gap has already written its colon, so one more completes the "::";
      // only a gap at the very start writes both. 1:0:0:2:0:0:3:4 comes out as "1::2:0:0:3:4".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    // Writes hex digits from the lowest up, without leading zeros. The test comes after the
    // insert, so a zero piece still gives "0".
    for (unsigned v = a[i];; v >>= 4) {
      piece.insert(piece.begin(), kHex[v & 15]);
      if (v < 16) break;
    }
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// UTS #46 ToASCII as the URL Standard asks for it (no strict checks).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // A pure ASCII name with no "xn--" label only needs lower-casing. The rest goes through libidn2,
  // including ASCII names with such a label, because their encoded form has to be checked.
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode = false;
  for (const auto label : split_dots(domain)) {
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-')
      punycode = true;
  }
  std::string out;
  if (ascii && !punycode) {
    out.reserve(domain.size());
    for (const char c : domain) out += lower(c);
  } else {
    // libidn2 is handed a zero-terminated string, so an embedded zero byte would silently cut the
    // name short.
    if (!valid_utf8(domain) || domain.find('\0') != std::string::npos) return std::nullopt;
    char* converted = nullptr;
    if (idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) {
      return std::nullopt;
    }
    out = converted;
    idn2_free(converted);
    // The encoder accepts any well-formed A-label; decoding it back checks it.
    for (const auto label : split_dots(out)) {
      if (label.size() < 4 || label.substr(0, 4) != "xn--") continue;
      char* decoded = nullptr;
      const std::string text(label);
      if (idn2_to_unicode_8z8z(text.c_str(), &decoded, 0) != IDN2_OK) return std::nullopt;
      idn2_free(decoded);
    }
  }
  // Tested on the result, because decoding and mapping can bring in characters that the written
  // text did not show: "a%2Fb" arrives as "a/b" and is refused.
  if (out.empty() || std::any_of(out.begin(), out.end(), forbidden_domain_char)) return std::nullopt;
  return out;
}

// Brackets mean IPv6 under any scheme. Other hosts depend on `special`: a special one ends up as a
// domain or an IPv4 address, a non-special one as opaque or empty text.
std::optional<UrlHost> parse_host(std::string_view input, bool special) {
  UrlHost host;
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    host.kind = UrlHost::Kind::ipv6;
    host.ipv6 = *address;
    host.text = serialize_ipv6(*address);
    return host;
  }
  if (!special) {
    if (std::any_of(input.begin(), input.end(), forbidden_host_char)) return std::nullopt;
    host.kind = input.empty() ? UrlHost::Kind::empty : UrlHost::Kind::opaque;
    percent_encode(host.text, input, EncodeSet::c0);
    return host;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    host.kind = UrlHost::Kind::ipv4;
    host.ipv4 = *address;
    host.text = serialize_ipv4(*address);
    return host;
  }
  host.kind = UrlHost::Kind::domain;
  host.text = std::move(*ascii);
  return host;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Paths are not percent-decoded, so the escaped spellings of a dot have to be recognised here;
// otherwise "%2e%2e" would stay in the path as an ordinary segment.
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string t;
  for (char c : s) t += lower(c);
  return t == ".%2e" || t == "%2e." || t == "%2e%2e";
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// Parses a hierarchical path up to "?" or "#" into `url.path`; returns where it stopped.
std::size_t parse_path(WhatwgUrl& url, std::string_view in, std::size_t p) {
  const bool special = url.special();
  std::vector<std::string> segments;
  std::string buffer;
  for (;; ++p) {
    const bool end = p >= in.size() || in[p] == '?' || in[p] == '#';
    if (end || is_slash(in[p], special)) {
      const bool slash = !end;
      if (double_dot(buffer)) {
        // At the root there is nothing to remove, so extra ".." segments have no effect. A dot
        // segment that ends the path leaves an empty one behind, which keeps the trailing slash:
        // "a/b/.." gives "/a/".
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        // Empty segments count too: "a//b" gives "/a//b", and empty input gives "/".
        segments.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
      continue;
    }
    percent_encode(buffer, in.substr(p, 1), EncodeSet::path);
  }
  for (const auto& segment : segments) url.path += "/" + segment;
  return p;
}

}  // namespace

bool WhatwgUrl::special() const { return is_special_scheme(scheme); }

std::string WhatwgUrl::host_and_port() const {
  if (!host) return {};
  // Parsing drops a port equal to the scheme's default, so only a different one shows up here.
  return port ? host->text + ":" + std::to_string(*port) : host->text;
}

std::string WhatwgUrl::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_and_port();
  } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path that starts with "//" would be read back as an authority.
    // "foo:/a/..//b" has the path "//b" and is written "foo:/.//b", which parses to the same path
    // again.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<WhatwgUrl> parse_whatwg_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so do all tabs and newlines.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string cleaned;
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  const std::string_view in = cleaned;

  WhatwgUrl url;
  std::size_t p = 0;
  // There is no base URL to resolve against, so text without a scheme is refused.
  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  while (p < in.size() && (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.')) {
    url.scheme += lower(in[p++]);
  }
  if (p >= in.size() || in[p] != ':') return std::nullopt;
  ++p;
  const bool special = url.special();
  const auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };

  bool authority = false;
  if (url.scheme == "file") {
    // A file URL has a host from the start; an empty authority or "localhost" leaves this default
    // in place.
    url.host = UrlHost{};
    if (is_slash(at(p), true) && is_slash(at(p + 1), true)) {
      p += 2;
      std::size_t end = p;
      while (end < in.size() && !is_slash(in[end], true) && in[end] != '?' && in[end] != '#') ++end;
      const std::string_view host_text = in.substr(p, end - p);
      const bool drive =
          host_text.size() == 2 && is_alpha(host_text[0]) && (host_text[1] == ':' || host_text[1] == '|');
      if (!drive) {
        if (!host_text.empty()) {
          auto host = parse_host(host_text, true);
          if (!host) return std::nullopt;
          if (host->text != "localhost") url.host = std::move(*host);
        }
        p = end;
      }
    }
    if (is_slash(at(p), true)) ++p;
    p = parse_path(url, in, p);
  } else if (special) {
    while (is_slash(at(p), true)) ++p;
    authority = true;
  } else if (at(p) == '/' && at(p + 1) == '/') {
    p += 2;
    authority = true;
  } else if (at(p) == '/') {
    p = parse_path(url, in, p + 1);
  } else {
    std::size_t end = p;
    while (end < in.size() && in[end] != '?' && in[end] != '#') ++end;
    // With no slash after the scheme, the path is opaque text, as in "mailto:a@b": it is not split
    // into segments, and dots have no meaning.
    percent_encode(url.path, in.substr(p, end - p), EncodeSet::c0);
    p = end;
  }

  if (authority) {
    std::size_t end = p;
    while (end < in.size() && !is_slash(in[end], special) && in[end] != '?' && in[end] != '#') ++end;
    std::string_view rest = in.substr(p, end - p);
    // The last "@" ends the credentials; earlier ones are part of them. "a@b@host" gives the user
    // name "a%40b" and the host "host".
    const std::size_t at_sign = rest.rfind('@');
    if (at_sign != std::string_view::npos) {
      const std::string_view userinfo = rest.substr(0, at_sign);
      const std::size_t colon = userinfo.find(':');
      percent_encode(url.username, userinfo.substr(0, colon), EncodeSet::userinfo);
      if (colon != std::string_view::npos)
        percent_encode(url.password, userinfo.substr(colon + 1), EncodeSet::userinfo);
      rest.remove_prefix(at_sign + 1);
      if (rest.empty()) return std::nullopt;
    }
    std::size_t colon = std::string_view::npos;
    bool brackets = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // Colons inside brackets belong to an IPv6 address and do not start the port.
      if (rest[i] == '[') brackets = true;
      if (rest[i] == ']') brackets = false;
      if (rest[i] == ':' && !brackets) {
        colon = i;
        break;
      }
    }
    const std::string_view host_text = rest.substr(0, colon);
    if (host_text.empty() && (special || colon != std::string_view::npos)) return std::nullopt;
    auto host = parse_host(host_text, special);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
    if (colon != std::string_view::npos) {
      const std::string_view port = rest.substr(colon + 1);
      if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
      if (!port.empty()) {
        std::uint32_t value = 0;
        for (const char c : port) {
          value = value * 10 + static_cast<std::uint32_t>(c - '0');
          // Checked after each digit, so a long run of digits cannot overflow `value`. Leading
          // zeros do no harm: "00443" is 443.
          if (value > 65535) return std::nullopt;
        }
        // A scheme without a default port compares unequal to every number, so its port is kept.
        if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
      }
    }
    p = end;
    if (special) {
      p = parse_path(url, in, p + (is_slash(at(p), true) ? 1 : 0));
    } else if (p < in.size() && in[p] == '/') {
      p = parse_path(url, in, p + 1);
    }
  }

  if (p < in.size() && in[p] == '?') {
    const std::size_t end = std::min(in.find('#', p), in.size());
    url.query.emplace();
    percent_encode(*url.query, in.substr(p + 1, end - p - 1), special ? EncodeSet::special_query : EncodeSet::query);
    p = end;
  }
  if (p < in.size() && in[p] == '#') {
    url.fragment.emplace();
    percent_encode(*url.fragment, in.substr(p + 1), EncodeSet::fragment);
  }
  return url;
}

}  // namespace corvane_zozi_lib::net
