/*
 * Parses an absolute URL into a ParsedUrl and writes it back in normalised form, in the manner of
 * the WHATWG URL rules. parse_url cleans the text, reads the scheme, cuts fragment and query off
 * the end, then hands the authority to parse_authority, which picks a host parser by scheme.
 * Special schemes get decoded, lower-cased hosts and resolved dot segments; others keep host and
 * path close to what was written. A part that does not parse makes the whole result none.
 * Components are stored already encoded, so href() only has to join them.
 */
#include "market_providers/polymarket/gateway_url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace corvane_zozi_lib::market_providers::polymarket {

namespace {

struct Scheme {
  std::string_view name;
  int default_port;  // -1: none
};
constexpr std::array<Scheme, 6> kSpecialSchemes = {
    {{"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// Matches exactly, so the scheme must be lower case already. The result points into the static
// table; null marks a non-special scheme and selects the other host and path rules later on.
const Scheme* special_scheme(std::string_view scheme) {
  for (const Scheme& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed is_hex. The 0x20 bit folds upper case to lower, so "F" gives 'f' -
// 'a' + 10 = 15.
int hex_value(unsigned char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Percent-encode sets.
enum class EncodeSet { fragment, query, special_query, path, userinfo };

// "%" is in none of the sets, so escapes already in the text pass through and encoding a result
// again leaves it unchanged.
bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls, DEL and every non-ASCII byte
  auto in = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::fragment:
      return in(" \"<>`");
    case EncodeSet::query:
      return in(" \"#<>");
    case EncodeSet::special_query:
      return in(" \"#<>'");
    case EncodeSet::path:
      return in(" \"#<>?`{}");
    case EncodeSet::userinfo:
      return in(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

std::string encode(std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, so a character of several UTF-8 bytes becomes several escapes.
  for (unsigned char c : text) {
    if (needs_encoding(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // A "%" without two hex digits after it is kept as text. "%41" gives 4 * 16 + 1 = 65, the
    // letter A. Decoding runs once: "%2541" becomes "%41", not "A".
    if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// Refusing "%" here means that a special host with a broken or doubly encoded escape is rejected
// after percent_decode.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// One IPv4 part: decimal, 0x-hex or 0-octal; none when not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // Examples: "010" is octal 8, "08" is none, and a lone "0" stays decimal because the prefixes
  // need two characters. "0x" with no digits after it reads as 0.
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
  for (unsigned char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * radix + digit;
    if (value > (1ULL << 40)) value = 1ULL << 40;  // out of range either way; no overflow
  }
  return value;
}

// Gives at least one part even for empty text, so callers may use back() directly. The parts are
// views and stay valid only as long as the text does.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Decides whether a host must be read as IPv4. A single trailing dot is ignored.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // The emptiness test matters because all_of is true for an empty range, which would make the
  // domain ".." count as a number.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](unsigned char c) { return is_digit(c); })) {
    return true;
  }
  // Decimal and octal-looking parts were accepted above, so only the 0x form is left to test.
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Each part except the last stands for one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the remaining bytes, so with n parts it must be below 256 to the power
  // 5 - n. For the two parts 10 and 258 the limit is 2^24, and 258 + (10 << 24) is written as the
  // bytes 10, 0, 1 and 2.
  if (numbers.back() >= (1ULL << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// Takes the text between the brackets. piece is the next 16-bit slot to fill, and compress is the
// slot just after a "::", or -1 when there was none.
std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Returns -1 past the end, so the parser can look ahead without separate bounds checks.
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // Stepping piece leaves slot 0 as zero, so "::" stands for at least one zero piece.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // The first colon of a "::" was consumed after the previous piece, so a colon here is the
      // second one; only one "::" is allowed.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted IPv4 tail, so the position goes back and
      // they are read again as decimal.
      p -= length;
      // The tail fills two slots, so it can start at slot 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A digit after a leading zero is refused, so "01" is not a valid byte here, unlike in
            // parse_ipv4.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal bytes share one slot: 192 then 168 gives 192 * 256 + 168 = 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The inner loop ran to the end of the text, so nothing can follow the dotted tail.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is refused.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end and leaves zeros in the gap. For "1::2" the 2 sits in
    // slot 2, compress is 2 and piece is 3, so one swap puts it in slot 7.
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

  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Starting best_len at 1 rules out a single zero piece, and the strict comparison keeps the
    // earlier of two equal runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written one colon, so one more completes "::"; at
      // slot 0 both are needed.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string hex;
    unsigned v = address[i];
    // The body runs at least once, so a zero piece is written as "0" and not as nothing.
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// The host of a special URL; none when it is not a valid host.
std::optional<std::string> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here too, so the substr below works on at least two characters.
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes before the character checks, so an escaped "%2F" is judged as "/" and refused.
  std::string domain = percent_decode(input);
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](unsigned char c) { return c < 0x80; });
  if (ascii) {
    std::transform(domain.begin(), domain.end(), domain.begin(), lower);
  } else {
    char* mapped = nullptr;
    if (idn2_to_ascii_8z(domain.c_str(), &mapped, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK) {
      return std::nullopt;
    }
    // The buffer belongs to the IDN library, so it is copied before idn2_free releases it.
    domain = mapped;
    idn2_free(mapped);
    std::transform(domain.begin(), domain.end(), domain.begin(), lower);
  }
  if (domain.empty()) return std::nullopt;
  if (std::any_of(domain.begin(), domain.end(), [](unsigned char c) { return forbidden_domain_char(c); })) {
    return std::nullopt;
  }
  // A host that ends in a number but is not valid IPv4 is refused as a whole instead of being kept
  // as a name.
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// The host of a non-special URL: kept as written, percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // This host is neither decoded nor lower-cased, and a numeric one is not read as IPv4.
  if (std::any_of(input.begin(), input.end(), [](unsigned char c) { return forbidden_host_char(c); })) {
    return std::nullopt;
  }
  return encode(input, EncodeSet::fragment);  // the C0 control set: only non-printables are encoded
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Escaped dots count as dots in any mix and case, so "%2E." also climbs one level.
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string lowered(s);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
  return lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// The path of a special URL: "\" is a separator, dot segments resolve.
std::string special_path(std::string_view text) {
  std::vector<std::string> segments;
  // Empty text still yields one empty segment below, so the path of a special URL comes out as at
  // least "/".
  if (!text.empty()) text.remove_prefix(1);  // the leading slash
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find_first_of("/\\", start);
    std::string_view buffer = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const bool last = end == std::string_view::npos;
    if (double_dot(buffer)) {
      // At the root there is nothing to remove, so extra ".." segments have no effect.
      if (!segments.empty()) segments.pop_back();
      // A final dot segment leaves a trailing slash: "/a/b/.." becomes "/a/".
      if (last) segments.emplace_back();
    } else if (single_dot(buffer)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(buffer, EncodeSet::path));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out;
}

// Fills user name, password, host and port from an authority text.
bool parse_authority(std::string_view authority, const Scheme* special, ParsedUrl& url) {
  // The last "@" ends the user info; earlier ones are part of it and are encoded as "%40".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos) {
      std::string password = encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
      // An empty password stays unset, so "user:@" is written back as "user@".
      if (!password.empty()) url.password = std::move(password);
    }
    if (authority.empty()) return false;
  }
  // The first ":" outside brackets starts the port.
  std::size_t colon = std::string_view::npos;
  // Colons inside brackets belong to an IPv6 host, not to a port.
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port_text = authority.substr(colon + 1);
    // A colon with nothing after it is accepted and leaves the port unset.
    if (!port_text.empty()) {
      if (host_text.empty()) return false;
      std::uint32_t port = 0;
      for (unsigned char c : port_text) {
        if (!is_digit(c)) return false;
        port = port * 10 + (c - '0');
        // Testing after each digit keeps the sum small, so a long run of digits cannot overflow
        // it.
        if (port > 65535) return false;
      }
      // The default port is dropped, so https with and without 443 give the same href().
      if (!special || special->default_port != static_cast<int>(port)) url.port = static_cast<std::uint16_t>(port);
    }
  }
  if (special) {
    if (host_text.empty()) {
      if (special->name != "file") return false;
      // An empty host is stored as present, so href() still writes the "//".
      url.host = "";
      return true;
    }
    url.host = parse_special_host(host_text);
  } else {
    url.host = parse_opaque_host(host_text);
  }
  return url.host.has_value();
}

}  // namespace

std::string ParsedUrl::host_and_port() const {
  if (!host) return {};
  return port ? *host + ":" + std::to_string(*port) : *host;
}

std::string ParsedUrl::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // With a password but no user name the result is ":", the password and "@".
    if (!username.empty() || password) {
      out += username;
      if (password) out += ":" + *password;
      out.push_back('@');
    }
    out += host_and_port();
  }
  out += path;
  // Query and fragment are written when present, even when empty, so a bare "?" survives the round
  // trip.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  // Tabs and line breaks are removed inside the text as well, so one in the middle of a scheme or
  // host does not split it.
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  std::string_view rest = input;

  // Scheme.
  if (rest.empty() || !is_alpha(rest[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < rest.size() &&
         (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
    ++i;
  }
  // Text without a scheme and colon is refused; there is no base URL to resolve it against.
  if (i >= rest.size() || rest[i] != ':') return std::nullopt;
  ParsedUrl url;
  url.scheme = std::string(rest.substr(0, i));
  // Must come before the lookup, which compares with lower-case names.
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(), lower);
  rest.remove_prefix(i + 1);
  const Scheme* special = special_scheme(url.scheme);

  // Fragment and query come off the end first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment has to go first, because a "?" after "#" belongs to it: "a#b?c" has the
    // fragment "b?c" and no query.
    url.fragment = encode(rest.substr(hash + 1), EncodeSet::fragment);
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = encode(rest.substr(question + 1), special ? EncodeSet::special_query : EncodeSet::query);
    rest = rest.substr(0, question);
  }

  // For special schemes the number of slashes after the colon does not matter, and "\" counts as
  // one.
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::size_t end = rest.find_first_of("/\\");
    if (!parse_authority(rest.substr(0, end), special, url)) return std::nullopt;
    url.path = special_path(end == std::string_view::npos ? std::string_view() : rest.substr(end));
    return url;
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    std::size_t end = rest.find('/');
    if (!parse_authority(rest.substr(0, end), nullptr, url)) return std::nullopt;
    // Dot segments are kept as written here, and a missing path stays empty instead of becoming
    // "/".
    if (end != std::string_view::npos) url.path = encode(rest.substr(end), EncodeSet::path);
    return url;
  }
  // No "//" means no authority, so host stays unset and href() writes the path directly after the
  // colon.
  url.path = encode(rest, EncodeSet::fragment);  // an opaque path
  return url;
}

}  // namespace corvane_zozi_lib::market_providers::polymarket
