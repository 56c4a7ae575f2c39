// A one-connection TCP peer on 127.0.0.1 whose every byte is written by the
// test: it accepts one connection and runs the test's script on it in its
// own thread. For exact request frames and replies that the fake host does
// not produce.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvane_tdx::test {

class ScriptedPeer {
 public:
  using Script = std::function<void(ScriptedPeer&)>;

  explicit ScriptedPeer(Script script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd_ < 0) return;
      timeval limit{5, 0};  // only a guard against a hung test
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      script(*this);
    });
  }

  ~ScriptedPeer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends an accept that no client came to
    join();
    if (fd_ >= 0) ::close(fd_);
    ::close(listener_);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits for the script to end.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // Exactly n bytes, or fewer when the client closes first.
  std::vector<std::uint8_t> read(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t done = 0;
    while (done < n) {
      ssize_t got = ::recv(fd_, out.data() + done, n - done, 0);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return out;
  }

  void write(const std::vector<std::uint8_t>& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // True when the client closed its end (EOF before any further byte).
  bool client_closed() {
    std::uint8_t byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int listener_ = -1;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace corvane_tdx::test
