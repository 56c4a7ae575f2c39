/*
 * Wraps non-blocking Boost.Asio sockets in calls that try the operation first and poll only when
 * it would block. Connections from connect_loopback and from LoopbackListener::accept both end up
 * as a LoopbackStream, whose read_some and write_all rely on the non-blocking mode set there to
 * keep their time limits. The owner queries read the addresses of both ends from the descriptor
 * and look the wanted socket up with tcp4_socket_owner. All sockets share one io_context.
 */
#include "platform/loopback.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <optional>

#include "platform/socket_owner.h"

namespace corvane_zozi_lib::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Sockets need an execution context even for synchronous calls; nothing is
// ever run on it. Leaked on purpose: detached broker threads may hold
// sockets until the process ends.
asio::io_context& socket_context() {
  // Initialising a local static is thread-safe, so the first use may come from several threads at
  // once.
  static auto* context = new asio::io_context();
  return *context;
}

std::error_code errno_code(int e) { return std::error_code(e, std::system_category()); }

// Used for sockets that Asio creates; connect_loopback gets the flag from SOCK_CLOEXEC instead.
// The other descriptor flags are kept.
void set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Waits for `events` on `fd` at most `timeout`: 1 ready, 0 timed out (or
// interrupted), -1 failed with errno set.
int wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  // poll takes a negative time as "wait forever", so it is raised to 0; connect_loopback passes
  // one when its deadline has gone by.
  const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, timeout.count())));
  if (n < 0 && errno == EINTR) return 0;
  // Ready also covers POLLERR and POLLHUP, which poll reports unasked; the socket call that
  // follows then yields the actual error.
  return n;
}

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// Keeps the Asio types out of the header.
struct LoopbackStream::Impl {
  explicit Impl(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
};

LoopbackStream::LoopbackStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackStream::~LoopbackStream() {
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

IoResult LoopbackStream::read_some(std::span<char> out, std::chrono::milliseconds timeout) {
  // Ok with 0 bytes means only that there was no room; the end of the stream is reported as `end`.
  if (out.empty()) return {IoStatus::ok, 0, {}};
  // At most read, wait, read. Data already there costs no poll, and if the second read still finds
  // nothing the call gives up instead of starting another full wait.
  for (int attempt = 0; attempt < 2; ++attempt) {
    boost::system::error_code ec;
    const std::size_t n = impl_->socket.read_some(asio::buffer(out.data(), out.size()), ec);
    if (!ec) return {IoStatus::ok, n, {}};
    if (ec == asio::error::eof) return {IoStatus::end, 0, {}};
    if (ec == asio::error::interrupted) return {IoStatus::timed_out, 0, {}};
    if (!would_block(ec)) return {IoStatus::failed, 0, ec};
    if (attempt == 1) break;
    const int ready = wait_for(impl_->socket.native_handle(), POLLIN, timeout);
    if (ready < 0) return {IoStatus::failed, 0, errno_code(errno)};
    if (ready == 0) return {IoStatus::timed_out, 0, {}};
  }
  return {IoStatus::timed_out, 0, {}};
}

IoResult LoopbackStream::write_all(std::string_view data, std::chrono::milliseconds stall_timeout) {
  std::size_t written = 0;
  while (written < data.size()) {
    boost::system::error_code ec;
    // Without MSG_NOSIGNAL, writing to a closed connection could end the process through SIGPIPE;
    // with it the call fails with EPIPE.
    const std::size_t n =
        impl_->socket.send(asio::buffer(data.data() + written, data.size() - written), MSG_NOSIGNAL, ec);
    if (!ec) {
      // A send may be partial: of 10 bytes with 6 taken, the next one starts at offset 6 with 4
      // left.
      written += n;
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (!would_block(ec)) return {IoStatus::failed, written, ec};
    // The limit starts afresh at each wait, so a peer that keeps taking a little can stretch the
    // whole call well beyond `stall_timeout`.
    const int ready = wait_for(impl_->socket.native_handle(), POLLOUT, stall_timeout);
    if (ready < 0) return {IoStatus::failed, written, errno_code(errno)};
    if (ready == 0) return {IoStatus::timed_out, written, {}};
  }
  return {IoStatus::ok, written, {}};
}

// Shuts down without closing: the descriptor number stays reserved while another thread is still
// polling or reading it. Closing is left to the destructor.
void LoopbackStream::shutdown_both() {
  boost::system::error_code ignored;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
}

std::uint16_t LoopbackStream::local_port() const {
  boost::system::error_code ec;
  const tcp::endpoint local = impl_->socket.local_endpoint(ec);
  return ec ? 0 : local.port();
}

std::uint16_t LoopbackStream::remote_port() const {
  boost::system::error_code ec;
  const tcp::endpoint remote = impl_->socket.remote_endpoint(ec);
  return ec ? 0 : remote.port();
}

namespace {

// The connection's two ends; none when it is gone (or not IPv4).
struct Ends {
  Tcp4Endpoint ours;
  Tcp4Endpoint theirs;
};

std::optional<Ends> connection_ends(int fd, bool& gone) {
  sockaddr_in local{}, remote{};
  socklen_t local_length = sizeof local, remote_length = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0) {
    // Only ENOTCONN counts as gone. An address of another family leaves `gone` as the caller set
    // it, so callers start it at false.
    gone = errno == ENOTCONN;
    return std::nullopt;
  }
  if (local.sin_family != AF_INET || remote.sin_family != AF_INET) return std::nullopt;
  // Addresses stay in network byte order while ports are converted to host order; endpoints passed
  // to the lookup have to keep to this.
  return Ends{{local.sin_addr.s_addr, ntohs(local.sin_port)}, {remote.sin_addr.s_addr, ntohs(remote.sin_port)}};
}

// The owner of the socket (`local`, `remote`) as seen from the connection `ends`.
LoopbackStream::PeerOwner owner_of(Tcp4Endpoint local, Tcp4Endpoint remote, const Ends& ends) {
  using PeerOwner = LoopbackStream::PeerOwner;
  auto owner = tcp4_socket_owner(local, remote);
  if (owner) return *owner == ::geteuid() ? PeerOwner::same_user : PeerOwner::other_user;
  // Only this error means that the lookup ran and found nothing; any other says nothing about the
  // owner.
  if (owner.error() != std::errc::no_such_file_or_directory) return PeerOwner::unknown;
  // Not found: either that socket is gone, or the system keeps no
  // diagnostics for TCP. Our own end tells which.
  return tcp4_socket_owner(ends.ours, ends.theirs) ? PeerOwner::other_user : PeerOwner::unknown;
}

}  // namespace

LoopbackStream::PeerOwner LoopbackStream::peer_owner() const {
  bool gone = false;
  auto ends = connection_ends(impl_->socket.native_handle(), gone);
  if (!ends) return gone ? PeerOwner::other_user : PeerOwner::unknown;
  // The ends are swapped because the lookup takes the peer's view. If our port is 5000 and the
  // client's 40000, it asks for the socket with local port 40000 and remote port 5000.
  return owner_of(ends->theirs, ends->ours, *ends);
}

LoopbackStream::PeerOwner LoopbackStream::listener_owner() const {
  bool gone = false;
  auto ends = connection_ends(impl_->socket.native_handle(), gone);
  if (!ends) return gone ? PeerOwner::other_user : PeerOwner::unknown;
  // A listening socket has no peer, so its remote end is left empty; its local end is the address
  // this connection reached.
  return owner_of(ends->theirs, Tcp4Endpoint{}, *ends);
}

Result<std::shared_ptr<LoopbackStream>, std::error_code> connect_loopback(std::uint16_t port,
                                                                          std::chrono::milliseconds timeout) {
  // Non-blocking from the start, so that connect returns at once and the wait below can be
  // limited.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_err(errno_code(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect. After EINTR the attempt also
    // goes on in the background, so both cases wait for the outcome instead of calling connect
    // again.
    if (errno != EINPROGRESS && errno != EINTR) {
      const int e = errno;
      ::close(fd);
      return make_err(errno_code(e));
    }
    // A fixed deadline keeps interrupted waits from extending the total: with 100 ms allowed and
    // an interruption after 30, the next round waits about 70.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int ready = wait_for(fd, POLLOUT, left);
      if (ready < 0) {
        const int e = errno;
        ::close(fd);
        return make_err(errno_code(e));
      }
      if (ready > 0) break;
      // wait_for gives 0 for an interruption too, so only a round that began with no time left
      // ends in ETIMEDOUT.
      if (left.count() <= 0) {
        ::close(fd);
        return make_err(errno_code(ETIMEDOUT));
      }
    }
    // Writable means only that the attempt is over; SO_ERROR tells how, with 0 for connected and
    // ECONNREFUSED, for example, when nothing listens on the port.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
      ::close(fd);
      return make_err(errno_code(error));
    }
  }
  tcp::socket socket(socket_context());
  boost::system::error_code ec;
  // Once this succeeds `socket` owns `fd`; until then each failure path has to close it.
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return make_err(std::error_code(ec.value(), std::system_category()));
  }
  // Asio keeps its own note of this mode. Without it a synchronous read or send would wait inside
  // Asio, past any time limit, although the descriptor is already non-blocking.
  socket.non_blocking(true, ec);
  // Lines are written whole: holding back a small write for coalescing
  // only adds latency (Nagle's wait for the peer's delayed ack).
  socket.set_option(tcp::no_delay(true), ec);
  return std::make_shared<LoopbackStream>(std::make_unique<LoopbackStream::Impl>(std::move(socket)));
}

struct LoopbackListener::Impl {
  tcp::acceptor acceptor{socket_context()};
  std::uint16_t port = 0;
};

LoopbackListener::LoopbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackListener::~LoopbackListener() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::uint16_t LoopbackListener::port() const { return impl_->port; }

Result<std::unique_ptr<LoopbackListener>, std::error_code> LoopbackListener::open() {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  // Captures `ec` by reference, so it reports the latest failing step. The acceptor closes when
  // `impl` goes out of scope.
  auto fail = [&]() -> Result<std::unique_ptr<LoopbackListener>, std::error_code> {
    return make_err(std::error_code(ec.value(), std::system_category()));
  };
  impl->acceptor.open(tcp::v4(), ec);
  if (ec) return fail();
  set_cloexec(impl->acceptor.native_handle());
  impl->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) return fail();
  impl->acceptor.listen(64, ec);
  if (ec) return fail();
  impl->acceptor.non_blocking(true, ec);
  if (ec) return fail();
  // The bind asked for port 0, meaning any free port, so the real number has to be read back here.
  const tcp::endpoint local = impl->acceptor.local_endpoint(ec);
  if (ec) return fail();
  impl->port = local.port();
  return std::make_unique<LoopbackListener>(std::move(impl));
}

LoopbackListener::Accepted LoopbackListener::accept() {
  tcp::socket socket(socket_context());
  tcp::endpoint peer;
  boost::system::error_code ec;
  impl_->acceptor.accept(socket, peer, ec);
  Accepted out;
  if (ec) {
    out.error = std::error_code(ec.value(), std::system_category());
    if (would_block(ec)) {
      out.status = AcceptStatus::none_waiting;
      return out;
    }
    // accept(2) reports errors of the connection being accepted, and
    // shortages that pass; those say nothing about the listener.
    switch (ec.value()) {
      case ECONNABORTED:
      case EINTR:
      // When descriptors run out the connection stays queued, so an immediate retry is likely to
      // fail the same way.
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
      case EPROTO:
      case EPERM:
      case ETIMEDOUT:
      case ENETDOWN:
      case ENETUNREACH:
      case EHOSTDOWN:
      case EHOSTUNREACH:
      case ENONET:
      case EOPNOTSUPP:
        out.status = AcceptStatus::transient;
        return out;
      default:
        out.status = AcceptStatus::failed;
        return out;
    }
  }
  // On Linux an accepted socket inherits neither close-on-exec nor non-blocking mode from the
  // listener, so both are set for each connection.
  set_cloexec(socket.native_handle());
  socket.non_blocking(true, ec);
  // Gives up this connection only; `socket` closes it on return and the listener stays usable.
  if (ec) {
    out.status = AcceptStatus::transient;
    out.error = std::error_code(ec.value(), std::system_category());
    return out;
  }
  socket.set_option(tcp::no_delay(true), ec);
  const auto address = peer.address();
  // An IPv4-mapped IPv6 address is turned back into IPv4 first, since the IPv6 test accepts only
  // ::1.
  out.from_loopback =
      address.is_loopback() || (address.is_v6() && address.to_v6().is_v4_mapped() &&
                                asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback());
  out.status = AcceptStatus::accepted;
  out.stream = std::make_shared<LoopbackStream>(std::make_unique<LoopbackStream::Impl>(std::move(socket)));
  return out;
}

}  // namespace corvane_zozi_lib::platform
