// corvane_tdx: Client, one blocking TCP connection to one TDX quote host -
// resolve, connect under a deadline, the two setup round trips, then one
// request/response round trip at a time. Every socket wait is a poll() with
// the connection's timeout, so no read or write ever blocks longer than that;
// a whole round trip is also capped (kRoundTripLimitFactor). The first failed
// round trip breaks the client for good. A client is used by one thread at a
// time (callers share it under their own lock); distinct clients are
// independent.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_tdx/wire/tdx_wire.h"

namespace corvane_tdx {

// Connect limit and the limit of every single socket read or write.
inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::milliseconds(1500);
// A round trip whose reads keep arriving just inside the timeout still ends
// after this many timeouts in total, so a trickling host cannot hold a
// caller (and the locks it holds) for hours.
inline constexpr int kRoundTripLimitFactor = 10;

namespace wire {

// One address of a host, as the system resolver gave it. The socket
// address itself is kept as opaque bytes: only the client reads them.
struct ResolvedAddress {
  enum class Family : std::uint8_t { ipv4, ipv6, other };

  static constexpr std::size_t kMaxAddressBytes = 128;  // the system's largest socket address

  Family family = Family::other;
  std::array<std::byte, kMaxAddressBytes> bytes{};
  std::size_t length = 0;
};

// "ADDRESS:PORT" (or "[V6]:PORT") through the system resolver, in the
// resolver's order. InvalidArgument "invalid host H: …" when it cannot be
// split or resolved; an empty list is returned as it is.
TdxResult<std::vector<ResolvedAddress>> resolve_host(std::string_view host);

}  // namespace wire

class Client {
 public:
  // Resolves `host`, connects to its first address within `timeout`, sets
  // the socket's receive/send timeouts and TCP_NODELAY, and performs setup
  // 0x01 then 0x02 (sequences 1 and 2). On any failure the socket is closed
  // and no client is returned.
  static TdxResult<Client> connect(std::string_view host, std::chrono::nanoseconds timeout = kDefaultTimeout);

  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();  // closes the socket

  // The raw round trip: frame, write, header, body, pairing, decode_body.
  // Consumes a sequence number first, whatever happens next. Does not look
  // at or set the broken flag.
  TdxResult<Bytes> request(std::uint16_t command, std::span<const std::uint8_t> body);

  // Command operations: Broken at once on a broken client; an argument
  // error sends nothing and leaves the client usable; a failed round trip
  // breaks it; a Decode error from the reply parser does not.
  TdxResult<Unit> setup(std::uint8_t byte);
  TdxResult<std::vector<ExRightsRecord>> get_ex_rights(std::uint8_t market, const SecurityCode& code);
  TdxResult<std::vector<TdxBar>> get_bars(const wire::BarsRequest& request);
  TdxResult<std::vector<TdxBarWide>> get_bars_wide(const wire::BarsRequest& request);
  TdxResult<std::vector<TdxQuote>> get_quotes(std::span<const wire::QuoteTarget> securities);
  TdxResult<std::vector<TdxTrade>> get_transactions(const wire::TransactionsRequest& request);
  // The number of entries in a market's security list, and one page of it
  // (at most wire::kSecurityListPage entries from `start`; empty past the end).
  TdxResult<std::uint16_t> get_security_count(std::uint8_t market);
  TdxResult<std::vector<TdxSecurity>> get_security_list(std::uint8_t market, std::uint16_t start);

  bool broken() const { return broken_; }
  // The sequence number the next round trip will carry.
  std::uint32_t next_sequence() const { return next_sequence_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  Client(int fd, std::chrono::nanoseconds timeout) : fd_(fd), timeout_(timeout) {}

  template <typename Parsed, typename Encode, typename Parse>
  TdxResult<Parsed> command(std::uint16_t code, Encode&& encode, Parse&& parse);

  void close_socket() noexcept;

  int fd_ = -1;
  std::chrono::nanoseconds timeout_{};
  std::uint32_t next_sequence_ = 1;
  bool broken_ = false;
};

}  // namespace corvane_tdx
