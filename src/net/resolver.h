// net: blocking host-name lookup through the system resolver, for clients
// that connect with WebSocketConnection::connect_tcp. Literal IPv4 and IPv6
// addresses come back as they are. Thread-safe; blocks only its caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/websocket.h"

namespace corvane_zozi_lib::net {

// The addresses of host:port in the resolver's order, or the resolver's
// error text.
Result<std::vector<SocketAddress>, std::string> resolve_addresses(std::string_view host, std::uint16_t port);

}  // namespace corvane_zozi_lib::net
