/*
 * Builds the page policies as ordered directive lists and turns such a list into policy text. The
 * development list starts as a copy of the production one, so a change to production_policy()
 * reaches both; policy_text() keeps the order and adds the matching hashes last.
 */
#include "host/assets/csp.h"

namespace corvane_zozi_lib::assets {

std::string_view symbol_logo_host() { return CORVANE_SYMBOL_LOGO_HOST; }
std::string_view company_logo_host() { return CORVANE_COMPANY_LOGO_HOST; }

Policy production_policy() {
  return {
      {"base-uri", {"'none'"}},
      {"connect-src", {"'self'", "ipc:", kIpcOrigin}},
      {"default-src", {"'self'", "customprotocol:", "asset:"}},
      // No form of the page may send its fields anywhere (default-src does not cover form targets).
      {"form-action", {"'none'"}},
      {"frame-src", {"'none'"}},
      {"img-src", {"'self'", "asset:", kLocalFileOrigin, "data:", symbol_logo_host(), company_logo_host()}},
      {"object-src", {"'none'"}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"worker-src", {"'self'"}},
  };
}

Policy development_policy() {
  Policy policy = production_policy();
  for (auto& directive : policy) {
    // Matched by literal name: if production_policy() dropped connect-src, nothing would be added
    // and nothing reported.
    if (directive.name == "connect-src") directive.sources.push_back(kDevServerSocket);
  }
  return policy;
}

std::string policy_text(const Policy& policy, std::span<const HashSource> hashes) {
  std::string out;
  for (const auto& directive : policy) {
    // Written before a directive rather than after it, so the text has no trailing separator and
    // an empty policy gives an empty string.
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (auto source : directive.sources) {
      out += ' ';
      out += source;
    }
    const bool scripts = directive.name == "script-src";
    // Under CSP a hash in style-src makes browsers ignore its 'unsafe-inline', so passing a style
    // hash blocks inline styles that match none.
    const bool styles = directive.name == "style-src";
    if (!scripts && !styles) continue;
    for (const auto& hash : hashes) {
      if ((scripts && hash.kind == HashKind::script) || (styles && hash.kind == HashKind::style)) {
        out += ' ';
        out += hash.text;
      }
    }
  }
  return out;
}

}  // namespace corvane_zozi_lib::assets
