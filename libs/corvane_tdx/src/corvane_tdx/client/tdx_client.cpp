/*
 * Carries framed requests and replies over one non-blocking TCP socket, with poll() supplying the
 * waits. Connecting resolves the host, opens the socket and runs two setup commands before the
 * client is handed out. After that each public operation passes an encoder and a parser to one
 * shared template, which runs the round trip and decides whether the connection can still be used.
 * The descriptor, the sequence counter and the broken flag are the state that operations share, so
 * calls on one client must not overlap.
 */
#include "corvane_tdx/client/tdx_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace corvane_tdx {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

std::error_code errno_code(int value) { return {value, std::system_category()}; }

TdxError io_errno(std::string_view what, int value) {
  return TdxError::io(errno_code(value), std::string(what) + ": " + errno_code(value).message());
}

std::string millis_text(nanoseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) + " ms";
}

// Waits until the socket is ready for `events`, at most until `limit` (the
// earlier of the operation's own deadline and the round trip's). Retries on
// EINTR with the time that is left.
TdxResult<Unit> wait_ready(int fd, short events, Clock::time_point limit, std::string_view what, nanoseconds timeout) {
  // A poll that runs out returns 0 and falls through to the top, where the check of the remaining
  // time produces the timeout error. An interrupted poll takes the same path with a freshly
  // computed remainder.
  for (;;) {
    auto left = limit - Clock::now();
    if (left <= nanoseconds::zero()) {
      return tdx_err(TdxError::io(std::make_error_code(std::errc::timed_out),
                                  std::string(what) + " timed out after " + millis_text(timeout)));
    }
    // Round up so a sub-millisecond remainder still waits instead of spinning.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd entry{fd, events, 0};
    // The clamp keeps the value inside poll's int argument; a longer wait simply goes round the
    // loop again.
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(ms, 1 << 30)));
    // An error or hang-up on the socket also counts as ready. The caller's next send, recv or
    // SO_ERROR query then reports the actual cause.
    if (ready > 0) return Unit{};
    if (ready < 0 && errno != EINTR) return tdx_err(io_errno(what, errno));
  }
}

struct Deadlines {
  nanoseconds timeout;
  // Fixed once per round trip, while the per-wait limit is counted afresh from now at each call of
  // next().
  Clock::time_point round_trip_end;

  // With a 1.5 s timeout and an end at 15 s, a wait starting at 14 s is cut to 15 s instead of
  // running to 15.5 s.
  Clock::time_point next() const { return std::min(Clock::now() + timeout, round_trip_end); }
};

TdxResult<Unit> write_all(int fd, std::span<const std::uint8_t> bytes, const Deadlines& deadlines) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection return EPIPE; without it SIGPIPE could end
    // the process.
    ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ready = wait_ready(fd, POLLOUT, deadlines.next(), "write", deadlines.timeout); !ready) return ready;
      continue;
    }
    // A send that returns 0 sets no errno, so EIO stands in for the cause.
    return tdx_err(io_errno("write", sent < 0 ? errno : EIO));
  }
  return Unit{};
}

// Exactly out.size() bytes; short reads are repeated, each wait bounded.
TdxResult<Unit> read_exact(int fd, std::span<std::uint8_t> out, std::string_view what, const Deadlines& deadlines) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::recv(fd, out.data() + done, out.size() - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    // Since the loop asks for at least one byte, 0 can only mean that the peer closed its side.
    // The counts in the message show how far the item got, for example 5 of 20 bytes.
    if (got == 0) {
      return tdx_err(TdxError::io(std::make_error_code(std::errc::connection_reset),
                                  "connection closed by peer after " + std::to_string(done) + " of " +
                                      std::to_string(out.size()) + " " + std::string(what) + " bytes"));
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait_ready(fd, POLLIN, deadlines.next(), "read", deadlines.timeout); !ready) return ready;
      continue;
    }
    return tdx_err(io_errno("read", errno));
  }
  return Unit{};
}

timeval to_timeval(nanoseconds duration) {
  // 1500 ms becomes 1500000 microseconds, which splits into 1 s and 500000 microseconds; tv_usec
  // has to stay below one million.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  if (micros <= 0) micros = 1;  // zero would mean "wait forever"
  timeval value{};
  value.tv_sec = static_cast<time_t>(micros / 1000000);
  value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  return value;
}

// Opens a non-blocking socket connected to `address` within `timeout`.
TdxResult<int> open_connected(const wire::ResolvedAddress& resolved, nanoseconds timeout) {
  // The stored address is a plain byte array without the alignment of a socket address, so it is
  // copied into sockaddr_storage before the family is read or a pointer goes to connect().
  sockaddr_storage address{};
  std::memcpy(&address, resolved.bytes.data(), resolved.length);
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return tdx_err(io_errno("socket", errno));
  // The descriptor is a bare int until a Client takes it over, so every error exit below has to go
  // through this helper or it would leak.
  auto fail = [fd](TdxError error) {
    ::close(fd);
    return tdx_err(std::move(error));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(resolved.length)) != 0) {
    // Both codes mean that the attempt goes on in the background, so the outcome is awaited below.
    // Calling connect() again after EINTR would not restart it.
    if (errno != EINPROGRESS && errno != EINTR) return fail(io_errno("connect", errno));
    if (auto ready = wait_ready(fd, POLLOUT, Clock::now() + timeout, "connect", timeout); !ready) {
      return fail(std::move(ready).error());
    }
    // A refused connection makes the socket writable too, so only SO_ERROR tells success from
    // failure.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail(io_errno("connect", errno));
    if (error != 0) return fail(io_errno("connect", error));
  }
  // The waits above and below are poll()s on a non-blocking socket; the
  // kernel timeouts are set as well so the socket carries them on its own.
  timeval limit = to_timeval(timeout);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return fail(io_errno("set receive timeout", errno));
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return fail(io_errno("set send timeout", errno));
  }
  // Requests are small and each waits for its reply, so letting the kernel hold back short
  // segments would add delay to round trips.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return fail(io_errno("set TCP_NODELAY", errno));
  }
  return fd;
}

}  // namespace

namespace wire {

// resolve_host accepts lengths up to sizeof(sockaddr_storage), so this bound is what keeps its
// memcpy inside the byte array.
static_assert(sizeof(sockaddr_storage) <= ResolvedAddress::kMaxAddressBytes);

TdxResult<std::vector<ResolvedAddress>> resolve_host(std::string_view host) {
  auto invalid = [host](std::string_view why) {
    return tdx_err(TdxError::invalid_argument("invalid host " + std::string(host) + ": " + std::string(why)));
  };
  std::string_view address;
  std::string_view port;
  // An IPv6 address contains colons itself, so brackets mark where it ends: "[::1]:80" gives "::1"
  // and "80". Without brackets the last colon separates the port.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return invalid("unterminated IPv6 address");
    address = host.substr(1, close - 1);
    if (close + 1 >= host.size() || host[close + 1] != ':') return invalid("missing port");
    port = host.substr(close + 2);
  } else {
    auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return invalid("missing port");
    address = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (address.empty()) return invalid("missing address");
  unsigned port_value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_value);
  // The whole text must be digits: "80x" stops early and fails the end check, and a number too
  // large for unsigned fails through ec. Port 0 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || port_value > 65535) {
    return invalid("invalid port");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The service is already a number, so the resolver needs no service name lookup.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string node(address);
  std::string service = std::to_string(port_value);
  int status = ::getaddrinfo(node.c_str(), service.c_str(), &hints, &found);
  if (status != 0) {
    return invalid(status == EAI_SYSTEM ? errno_code(errno).message() : std::string(::gai_strerror(status)));
  }
  std::vector<ResolvedAddress> addresses;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress resolved;
    resolved.family = entry->ai_family == AF_INET    ? ResolvedAddress::Family::ipv4
                      : entry->ai_family == AF_INET6 ? ResolvedAddress::Family::ipv6
                                                     : ResolvedAddress::Family::other;
    std::memcpy(resolved.bytes.data(), entry->ai_addr, entry->ai_addrlen);
    resolved.length = entry->ai_addrlen;
    addresses.push_back(resolved);
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace wire

TdxResult<Client> Client::connect(std::string_view host, std::chrono::nanoseconds timeout) {
  auto addresses = wire::resolve_host(host);
  if (!addresses) return tdx_err(std::move(addresses).error());
  if (addresses->empty()) {
    return tdx_err(TdxError::invalid_argument("host " + std::string(host) + " has no address"));
  }
  auto fd = open_connected(addresses->front(), timeout);
  if (!fd) return tdx_err(std::move(fd).error());
  // From here the client owns the descriptor.
  Client client(*fd, timeout);
  // A failed setup drops `client`, which closes the socket.
  if (auto first = client.setup(0x01); !first) return tdx_err(std::move(first).error());
  if (auto second = client.setup(0x02); !second) return tdx_err(std::move(second).error());
  return client;
}

// The source keeps no descriptor, so its destructor closes nothing and a later request on it
// reports not_connected. The sequence numbering continues in the new object.
Client::Client(Client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      timeout_(other.timeout_),
      next_sequence_(other.next_sequence_),
      broken_(other.broken_) {}

Client& Client::operator=(Client&& other) noexcept {
  // Without this check a self-move would close the socket and leave the client unconnected.
  if (this != &other) {
    close_socket();
    fd_ = std::exchange(other.fd_, -1);
    timeout_ = other.timeout_;
    next_sequence_ = other.next_sequence_;
    broken_ = other.broken_;
  }
  return *this;
}

Client::~Client() { close_socket(); }

void Client::close_socket() noexcept {
  // The field becomes -1 as the descriptor is closed, so a second call does nothing and cannot
  // close a number the system has since reused.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

TdxResult<Bytes> Client::request(std::uint16_t command, std::span<const std::uint8_t> body) {
  const std::uint32_t sequence = next_sequence_++;
  auto frame = wire::encode_frame(wire::kFrameMarker, sequence, command, body);
  if (!frame) return tdx_err(std::move(frame).error());
  if (fd_ < 0) return tdx_err(TdxError::io(std::make_error_code(std::errc::not_connected)));

  // One end time covers the write, the header and the body together: 15 s with the default timeout
  // of 1.5 s.
  const Deadlines deadlines{timeout_, Clock::now() + timeout_ * kRoundTripLimitFactor};
  if (auto sent = write_all(fd_, *frame, deadlines); !sent) return tdx_err(std::move(sent).error());

  std::array<std::uint8_t, wire::kResponseHeaderSize> header_bytes{};
  if (auto got = read_exact(fd_, header_bytes, "header", deadlines); !got) return tdx_err(std::move(got).error());
  auto header = wire::parse_response_header(header_bytes);
  if (!header) return tdx_err(std::move(header).error());

  // The header gives the size on the wire, which is what must be drained before decoding. A size
  // of 0 returns without touching the socket.
  Bytes reply(header->wire_size, 0);
  if (auto got = read_exact(fd_, reply, "body", deadlines); !got) return tdx_err(std::move(got).error());
  // Checked after the body has been read, so even a reply to another request is taken off the
  // stream whole.
  if (auto mismatch = wire::pairing_error(*header, sequence, command)) return tdx_err(std::move(*mismatch));
  return wire::decode_body(*header, std::move(reply));
}

template <typename Parsed, typename Encode, typename Parse>
TdxResult<Parsed> Client::command(std::uint16_t code, Encode&& encode, Parse&& parse) {
  // Refused before encoding, so a broken client neither sends nor uses up a sequence number.
  if (broken_) return tdx_err(TdxError::broken());
  Bytes body;
  // Arguments are rejected before request() runs, which leaves the connection and the sequence
  // counter untouched.
  if (auto encoded = encode(body); !encoded) return tdx_err(std::move(encoded).error());
  auto reply = request(code, body);
  if (!reply) {
    // After a failure the stream may still hold part of a reply, and the next call would read
    // those bytes as its header.
    broken_ = true;
    return tdx_err(std::move(reply).error());
  }
  // The reply has been consumed in full by now, so a parser error leaves the stream at a frame
  // boundary and the client usable.
  return parse(std::as_const(*reply));
}

// The reply's content is ignored, but it must still arrive, match the request and decode, or the
// client breaks.
TdxResult<Unit> Client::setup(std::uint8_t byte) {
  return command<Unit>(
      wire::kCmdSetup,
      [byte](Bytes& body) -> TdxResult<Unit> {
        wire::push_byte(body, byte);
        return Unit{};
      },
      [](const Bytes&) -> TdxResult<Unit> { return Unit{}; });
}

TdxResult<std::vector<ExRightsRecord>> Client::get_ex_rights(std::uint8_t market, const SecurityCode& code) {
  return command<std::vector<ExRightsRecord>>(
      wire::kCmdExRights,
      [&](Bytes& body) -> TdxResult<Unit> {
        wire::encode_ex_rights_request(body, market, code);
        return Unit{};
      },
      [](const Bytes& reply) { return wire::parse_ex_rights(reply); });
}

TdxResult<std::vector<TdxBar>> Client::get_bars(const wire::BarsRequest& request) {
  return command<std::vector<TdxBar>>(
      wire::kCmdBars, [&](Bytes& body) { return wire::encode_bars_request(body, request); },
      [&](const Bytes& reply) { return wire::parse_bars(reply, request.period); });
}

// Sends the same command and body as get_bars; only the parser and the record type differ. The
// period goes to the parser as well as into the request.
TdxResult<std::vector<TdxBarWide>> Client::get_bars_wide(const wire::BarsRequest& request) {
  return command<std::vector<TdxBarWide>>(
      wire::kCmdBars, [&](Bytes& body) { return wire::encode_bars_request(body, request); },
      [&](const Bytes& reply) { return wire::parse_bars_wide(reply, request.period); });
}

TdxResult<std::vector<TdxQuote>> Client::get_quotes(std::span<const wire::QuoteTarget> securities) {
  return command<std::vector<TdxQuote>>(
      wire::kCmdQuotes, [&](Bytes& body) { return wire::encode_quotes_request(body, securities); },
      [](const Bytes& reply) { return wire::parse_quotes(reply); });
}

TdxResult<std::vector<TdxTrade>> Client::get_transactions(const wire::TransactionsRequest& request) {
  return command<std::vector<TdxTrade>>(
      wire::kCmdTransactions, [&](Bytes& body) { return wire::encode_transactions_request(body, request); },
      [](const Bytes& reply) { return wire::parse_transactions(reply); });
}

// This encoder has no result to pass on, so the lambda supplies the success value that command()
// expects.
TdxResult<std::uint16_t> Client::get_security_count(std::uint8_t market) {
  return command<std::uint16_t>(
      wire::kCmdSecurityCount,
      [market](Bytes& body) -> TdxResult<Unit> {
        wire::encode_security_count_request(body, market);
        return Unit{};
      },
      [](const Bytes& reply) { return wire::parse_security_count(reply); });
}

TdxResult<std::vector<TdxSecurity>> Client::get_security_list(std::uint8_t market, std::uint16_t start) {
  return command<std::vector<TdxSecurity>>(
      wire::kCmdSecurityList,
      [market, start](Bytes& body) -> TdxResult<Unit> {
        wire::encode_security_list_request(body, market, start);
        return Unit{};
      },
      [](const Bytes& reply) { return wire::parse_security_list(reply); });
}

}  // namespace corvane_tdx
