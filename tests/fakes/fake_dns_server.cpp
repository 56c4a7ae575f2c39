/*
 * Answers DNS queries over a loopback UDP socket from a single thread. start() binds the socket
 * and launches serve(), which turns each query into its own reply by keeping the header and
 * question, patching flags and counts, and appending address records. The options stay unchanged
 * once the thread runs; only the mode, the stop flag and the query counter are shared, as atomics.
 */
#include "fakes/fake_dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace corvane_zozi_lib::fakes {
namespace {

constexpr std::uint16_t kTypeA = 1;

// DNS fields are big-endian: 0xc00c goes out as c0, then 0c.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

Result<std::unique_ptr<FakeDnsServer>, std::string> FakeDnsServer::start(FakeDnsOptions options) {
  std::unique_ptr<FakeDnsServer> server(new FakeDnsServer());
  server->options_ = std::move(options);
  server->mode_ = server->options_.mode;
  server->fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one, read back below. On failure the
  // destructor closes the socket.
  if (server->fd_ < 0 || ::bind(server->fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return make_err(std::string("cannot bind: ") + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  ::getsockname(server->fd_, reinterpret_cast<sockaddr*>(&address), &length);
  server->port_ = ntohs(address.sin_port);
  // Started last, because serve() reads fd_ and options_ without a lock.
  server->thread_ = std::thread([s = server.get()] { s->serve(); });
  return server;
}

FakeDnsServer::~FakeDnsServer() {
  stopping_ = true;
  // The thread must end before its socket is closed.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void FakeDnsServer::serve() {
  while (!stopping_.load()) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long a stop goes unnoticed.
    if (::poll(&p, 1, 50) <= 0) continue;
    unsigned char query[512];
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    const ssize_t n = ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (n < 12) continue;
    // Counted before the mode is checked, so silent queries count too.
    ++queries_;
    const FakeDnsOptions::Mode mode = mode_.load();
    if (mode == FakeDnsOptions::Mode::silent) continue;
    // The question: labels up to the zero byte, then type and class.
    std::size_t at = 12;
    while (at < static_cast<std::size_t>(n) && query[at] != 0) at += query[at] + 1;
    // For a.bc the loop moves from 12 to 14 to 17, the zero byte, and the question ends at 22. A
    // name running past the datagram is dropped here.
    if (at + 5 > static_cast<std::size_t>(n)) continue;
    const std::size_t question_end = at + 5;
    const std::uint16_t qtype = static_cast<std::uint16_t>(query[at + 1] << 8 | query[at + 2]);
    // Anything after the question is cut off, so the record counts are rewritten below.
    std::string answer(reinterpret_cast<char*>(query), question_end);
    answer[2] = static_cast<char>(0x81);  // response, recursion desired
    std::uint8_t rcode = 0;
    if (mode == FakeDnsOptions::Mode::nxdomain) rcode = 3;
    if (mode == FakeDnsOptions::Mode::servfail) rcode = 2;
    answer[3] = static_cast<char>(0x80 | rcode);  // recursion available
    std::uint16_t count = 0;
    if (rcode == 0 && qtype == kTypeA) {
      for (const auto& text : options_.addresses) {
        in_addr ip{};
        if (::inet_pton(AF_INET, text.c_str(), &ip) != 1) continue;
        put16(answer, 0xc00c);  // the question's name
        put16(answer, kTypeA);
        put16(answer, 1);
        // The TTL has 32 bits, sent as two halves.
        put16(answer, 0);
        put16(answer, 60);  // TTL
        put16(answer, 4);
        answer.append(reinterpret_cast<const char*>(&ip), 4);
        ++count;
      }
    }
    answer[4] = 0;
    answer[5] = 1;
    answer[6] = static_cast<char>(count >> 8);
    answer[7] = static_cast<char>(count & 0xff);
    answer[8] = answer[9] = answer[10] = answer[11] = 0;
    if (options_.delay.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + options_.delay;
      // Sleeps in short steps so that stopping is not held up; later queries wait meanwhile.
      while (!stopping_.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
  }
}

}  // namespace corvane_zozi_lib::fakes
