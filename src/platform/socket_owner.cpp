/*
 * Asks the kernel over netlink which user owns one IPv4 TCP socket. Each lookup opens its own
 * netlink socket, sends one request, then reads datagrams until a matching answer, an error or the
 * time limit ends the wait. Messages that do not belong to the request are skipped rather than
 * treated as failures. Descriptor closes the socket on every return path.
 */
#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane_zozi_lib::platform {

namespace {

constexpr std::uint32_t kSequence = 1;
// The kernel answers at once; the limit only guards against a wedged system.
constexpr timeval kReplyWait{1, 0};

std::error_code errno_code(int e) { return std::error_code(e, std::system_category()); }

struct Descriptor {
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

// Sent as one block, so the body must directly follow the header; the 16-byte nlmsghdr already
// meets netlink's alignment and leaves no gap.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

}  // namespace

Result<uid_t, std::error_code> tcp4_socket_owner(Tcp4Endpoint local, Tcp4Endpoint remote) {
  Descriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink.fd < 0) return make_err(errno_code(errno));
  if (::setsockopt(netlink.fd, SOL_SOCKET, SO_RCVTIMEO, &kReplyWait, sizeof kReplyWait) != 0) {
    return make_err(errno_code(errno));
  }

  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // an exact lookup, not a dump
  request.header.nlmsg_seq = kSequence;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the request excludes no TCP state.
  request.body.idiag_states = ~0u;
  request.body.id.idiag_src[0] = local.address;
  request.body.id.idiag_dst[0] = remote.address;
  // Only the ports are converted, because the addresses already arrive in network byte order;
  // swapping those too would look up a different socket.
  request.body.id.idiag_sport = htons(local.port);
  request.body.id.idiag_dport = htons(remote.port);
  // The caller knows the socket by its addresses alone, so the kernel is told not to compare its
  // cookie.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The port id stays zero, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent =
        ::sendto(netlink.fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent == static_cast<ssize_t>(sizeof request)) break;
    if (sent < 0 && errno == EINTR) continue;
    return make_err(errno_code(sent < 0 ? errno : EIO));
  }

  // Aligned because the headers are read in place through an nlmsghdr pointer.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    sockaddr_nl sender{};
    socklen_t sender_length = sizeof sender;
    const ssize_t received =
        ::recvfrom(netlink.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (received < 0) {
      if (errno == EINTR) continue;
      // An expired SO_RCVTIMEO shows up as EAGAIN, which is reported as a timeout.
      return make_err(errno_code(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno));
    }
    if (sender.nl_pid != 0) continue;  // only the kernel answers
    // Signed, because NLMSG_NEXT subtracts the padded message length and may go below zero; an
    // unsigned count would wrap and keep the loop running past the data.
    int length = static_cast<int>(received);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_seq != kSequence) continue;
      if (header->nlmsg_type == NLMSG_DONE) return make_err(errno_code(ENOENT));
      if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return make_err(errno_code(EPROTO));
        nlmsgerr error;
        // Copied out only after the length check, so a truncated message is never read beyond its
        // end.
        std::memcpy(&error, NLMSG_DATA(header), sizeof error);
        if (error.error == 0) continue;  // an acknowledgement
        // Netlink carries errors as negative errno values, so -2 becomes ENOENT.
        return make_err(errno_code(-error.error));
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return make_err(errno_code(EPROTO));
      inet_diag_msg message;
      std::memcpy(&message, NLMSG_DATA(header), sizeof message);
      // An exact lookup answers with the one socket it found (a listener may
      // be bound to any address), so only the family and port are checked.
      if (message.idiag_family != AF_INET || ntohs(message.id.idiag_sport) != local.port) continue;
      return static_cast<uid_t>(message.idiag_uid);
    }
  }
}

}  // namespace corvane_zozi_lib::platform
