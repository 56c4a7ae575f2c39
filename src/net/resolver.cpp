/*
 * Looks up a host synchronously with Boost.Asio; the io_context is local and never run, because
 * this resolve overload does its work in the calling thread.
 */
#include "net/resolver.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvane_zozi_lib::net {

Result<std::vector<SocketAddress>, std::string> resolve_addresses(std::string_view host, std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code error;
  auto results = resolver.resolve(std::string(host), std::to_string(port), error);
  // The error_code overload reports a failed lookup here instead of throwing.
  if (error) return make_err(error.message());
  std::vector<SocketAddress> addresses;
  for (const auto& entry : results) {
    addresses.push_back(SocketAddress{entry.endpoint().address().to_string(), entry.endpoint().port()});
  }
  return addresses;
}

}  // namespace corvane_zozi_lib::net
