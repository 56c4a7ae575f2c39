// platform: the user that owns a TCP socket of this machine, from the Linux
// socket-diagnostics interface (a NETLINK_SOCK_DIAG request, inet_diag_req_v2,
// for the exact IPv4 address and port 4-tuple). Needs no privilege: any
// process may ask about any socket of its network namespace. One netlink
// socket per call, with a receive time limit, so a caller never hangs on the
// kernel. Thread-safe (no shared state).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <system_error>

#include "base/result.h"

namespace corvane_zozi_lib::platform {

struct Tcp4Endpoint {
  std::uint32_t address = 0;  // in network byte order, as in sockaddr_in
  std::uint16_t port = 0;     // in host byte order
};

// The uid that owns the socket whose own end is `local` and whose peer is
// `remote`; with `remote` 0.0.0.0:0, the listener that a connection to
// `local` reaches (bound to that address or to any). ENOENT when the kernel
// knows no such socket (it is gone, or diagnostics for TCP are missing);
// other failures of the interface as their errno. A connection that is still
// completing its handshake is reported as owned by uid 0, as the kernel
// keeps no owner for it: ask about the listener in that case.
Result<uid_t, std::error_code> tcp4_socket_owner(Tcp4Endpoint local, Tcp4Endpoint remote);

}  // namespace corvane_zozi_lib::platform
