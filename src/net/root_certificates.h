// net: the built-in root certificate authorities of the WebSocket/TLS layer,
// generated at build time from Debian's ca-certificates bundle (DER, bundle
// order). The operating system's store is never read at run time. Immutable
// static data; safe from any thread.
#pragma once

#include <span>

namespace corvane_zozi_lib::net {

std::span<const std::span<const unsigned char>> builtin_root_certificates();

}  // namespace corvane_zozi_lib::net
