// A TDX host on 127.0.0.1 whose answers the test writes: it answers both
// setup requests, and every other request with the body the test's handler
// returns (sent uncompressed, header written here from the frame layout).
// Connections are served one after another on one thread. For replies the
// fake host has no rule for, such as a quote whose high is below its low.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvane_zozi_lib::market_data::tdx::testing {

class ScriptedHost {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // (command, request body) -> reply body.
  using Handler = std::function<Bytes(std::uint16_t, const Bytes&)>;

  explicit ScriptedHost(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedHost() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (int fd = current_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t requests() const { return requests_.load(); }

 private:
  static bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      ssize_t got = ::recv(fd, out + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  static void put(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      current_ = fd;
      timeval limit{5, 0};  // a guard against a hung test only
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::uint8_t header[12];
      while (read_exact(fd, header, sizeof header)) {
        const std::uint32_t sequence =
            header[1] | header[2] << 8 | header[3] << 16 | static_cast<std::uint32_t>(header[4]) << 24;
        const std::size_t length = static_cast<std::size_t>(header[6] | header[7] << 8) - 2;
        const auto command = static_cast<std::uint16_t>(header[10] | header[11] << 8);
        Bytes body(length);
        if (!read_exact(fd, body.data(), length)) break;
        Bytes reply = command == 0x000D ? Bytes{0} : handler_(command, body);
        if (command != 0x000D) ++requests_;
        Bytes frame;
        put(frame, 7654321, 4);
        frame.push_back(0);
        put(frame, sequence, 4);
        frame.push_back(0);
        put(frame, command, 2);
        put(frame, reply.size(), 2);
        put(frame, reply.size(), 2);
        frame.insert(frame.end(), reply.begin(), reply.end());
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      }
      current_ = -1;
      ::close(fd);
    }
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> current_{-1};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

}  // namespace corvane_zozi_lib::market_data::tdx::testing
