// fakes: a DNS server on UDP 127.0.0.1 for the name-lookup tests. It answers
// A queries with the configured IPv4 addresses (in order), AAAA queries with
// no record, or - by mode - never, only after a delay, or with NXDOMAIN or
// SERVFAIL; the mode can change while it runs. Thread-safe; stops with the
// object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace corvane_zozi_lib::fakes {

struct FakeDnsOptions {
  enum class Mode { answer, silent, nxdomain, servfail } mode = Mode::answer;
  std::vector<std::string> addresses = {"127.0.0.1"};
  std::chrono::milliseconds delay{0};
};

class FakeDnsServer {
 public:
  static Result<std::unique_ptr<FakeDnsServer>, std::string> start(FakeDnsOptions options);
  ~FakeDnsServer();

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", the form DnsRuntime::build takes.
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t queries() const { return queries_.load(); }
  // Answers later queries in `mode` (the addresses and delay stay).
  void set_mode(FakeDnsOptions::Mode mode) { mode_ = mode; }

 private:
  FakeDnsServer() = default;
  void serve();

  FakeDnsOptions options_;
  std::atomic<FakeDnsOptions::Mode> mode_{FakeDnsOptions::Mode::answer};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> queries_{0};
  std::thread thread_;
};

}  // namespace corvane_zozi_lib::fakes
