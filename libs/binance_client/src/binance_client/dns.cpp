#include "binance_client/dns.h"

#include <ares.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace binance_client {
namespace {

namespace asio = boost::asio;
using corvane_zozi_lib::net::SocketAddress;

constexpr int kRuntimeThreads = 2;

LookupError error(LookupError::Kind kind, std::string text) { return LookupError{kind, std::move(text)}; }
LookupError cancelled() { return error(LookupError::Kind::interrupted, "Binance WebSocket DNS lookup cancelled"); }
LookupError deadline_exceeded() {
  return error(LookupError::Kind::timed_out, "Binance WebSocket DNS lookup deadline exceeded");
}

// One lookup: the one-slot channel between the runtime and the waiter.
struct Lookup {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<LookupResult> result;
  bool closed = false;  // the task ended without a result
  std::uint16_t port = 0;
  std::unique_ptr<asio::steady_timer> budget_timer;

  void deliver(LookupResult value) {
    std::lock_guard lock(mutex);
    if (!result && !closed) result = std::move(value);
    ready.notify_all();
  }
};

}  // namespace

struct DnsRuntime::Impl {
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> strand{ioc.get_executor()};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
  std::vector<std::thread> threads;
  ares_channel channel = nullptr;
  asio::steady_timer timer{strand};
  std::atomic<std::size_t> permits{kLookupPermits};

  struct Watch {
    asio::posix::stream_descriptor descriptor;
    bool read = false;
    bool write = false;
    bool read_waiting = false;
    bool write_waiting = false;
    explicit Watch(asio::strand<asio::io_context::executor_type>& s, int fd) : descriptor(s, fd) {}
  };
  std::map<int, std::shared_ptr<Watch>> watches;

  // c-ares tells which of its sockets to watch (on the strand, inside its calls).
  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Impl*>(data);
    auto found = self->watches.find(fd);
    if (!readable && !writable) {
      if (found != self->watches.end()) {
        found->second->descriptor.release();  // c-ares closes the socket itself
        self->watches.erase(found);
      }
      return;
    }
    if (found == self->watches.end())
      found = self->watches.emplace(fd, std::make_shared<Watch>(self->strand, fd)).first;
    found->second->read = readable != 0;
    found->second->write = writable != 0;
    self->arm(fd, found->second);
  }

  void arm(int fd, const std::shared_ptr<Watch>& watch) {
    if (watch->read && !watch->read_waiting) {
      watch->read_waiting = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [this, fd, watch](const boost::system::error_code& ec) {
                                     watch->read_waiting = false;
                                     if (ec || !watch->descriptor.is_open()) return;
                                     ares_process_fd(channel, fd, ARES_SOCKET_BAD);
                                     after_ares_call();
                                     if (watch->descriptor.is_open()) arm(fd, watch);
                                   });
    }
    if (watch->write && !watch->write_waiting) {
      watch->write_waiting = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [this, fd, watch](const boost::system::error_code& ec) {
                                     watch->write_waiting = false;
                                     if (ec || !watch->descriptor.is_open()) return;
                                     ares_process_fd(channel, ARES_SOCKET_BAD, fd);
                                     after_ares_call();
                                     if (watch->descriptor.is_open()) arm(fd, watch);
                                   });
    }
  }

  // Re-arms the resolver's own time-outs.
  void after_ares_call() {
    timeval tv{};
    if (ares_timeout(channel, nullptr, &tv) == nullptr) {
      timer.cancel();
      return;
    }
    timer.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      after_ares_call();
    });
  }

  struct Query {
    std::shared_ptr<Lookup> lookup;
    Impl* impl;
  };

  static void on_answer(void* arg, int status, int, ares_addrinfo* info) {
    std::unique_ptr<Query> query(static_cast<Query*>(arg));
    Lookup& lookup = *query->lookup;
    if (status != ARES_SUCCESS) {
      lookup.deliver(make_err(error(LookupError::Kind::other,
                                    std::string("Binance WebSocket DNS lookup failed: ") + ares_strerror(status))));
    } else {
      Addresses addresses;
      for (ares_addrinfo_node* node = info ? info->nodes : nullptr;
           node != nullptr && addresses.size() < kMaxLookupAddresses; node = node->ai_next) {
        char text[64] = {};
        const void* raw = nullptr;
        if (node->ai_family == AF_INET) {
          raw = &reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr;
        } else if (node->ai_family == AF_INET6) {
          raw = &reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr;
        }
        if (raw == nullptr || ares_inet_ntop(node->ai_family, raw, text, sizeof text) == nullptr) continue;
        addresses.push_back(SocketAddress{text, lookup.port});
      }
      if (addresses.empty()) {
        lookup.deliver(
            make_err(error(LookupError::Kind::not_found, "Binance WebSocket DNS lookup returned no addresses")));
      } else {
        lookup.deliver(std::move(addresses));
      }
    }
    if (info != nullptr) ares_freeaddrinfo(info);
    if (lookup.budget_timer) lookup.budget_timer->cancel();
    query->impl->permits.fetch_add(1);  // the lookup has stopped
  }
};

DnsRuntime::DnsRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<DnsRuntime>, std::string> DnsRuntime::build(std::optional<std::string> servers) {
  static const int library = ares_library_init(ARES_LIB_INIT_ALL);
  if (library != ARES_SUCCESS) {
    return make_err(std::string("failed to read system DNS configuration: ") + ares_strerror(library));
  }
  auto impl = std::make_unique<Impl>();
  ares_options options{};
  options.sock_state_cb = &Impl::on_socket_state;
  options.sock_state_cb_data = impl.get();
  if (int status = ares_init_options(&impl->channel, &options, ARES_OPT_SOCK_STATE_CB); status != ARES_SUCCESS) {
    return make_err(std::string("failed to read system DNS configuration: ") + ares_strerror(status));
  }
  if (servers) {
    if (int status = ares_set_servers_ports_csv(impl->channel, servers->c_str()); status != ARES_SUCCESS) {
      ares_destroy(impl->channel);
      impl->channel = nullptr;
      return make_err(std::string("failed to build system DNS resolver: ") + ares_strerror(status));
    }
  }
  try {
    for (int i = 0; i < kRuntimeThreads; ++i) impl->threads.emplace_back([ioc = &impl->ioc] { ioc->run(); });
  } catch (const std::system_error& e) {
    impl->work.reset();
    impl->ioc.stop();
    for (auto& t : impl->threads) t.join();
    ares_destroy(impl->channel);
    return make_err(std::string("failed to start Binance DNS runtime: ") + e.what());
  }
  return std::unique_ptr<DnsRuntime>(new DnsRuntime(std::move(impl)));
}

DnsRuntime::~DnsRuntime() {
  Impl& impl = *impl_;
  std::promise<void> destroyed;
  asio::post(impl.strand, [&] {
    ares_destroy(impl.channel);  // answers every pending lookup with a destruction error
    impl.channel = nullptr;
    impl.timer.cancel();
    for (auto& [fd, watch] : impl.watches) watch->descriptor.release();
    impl.watches.clear();
    destroyed.set_value();
  });
  destroyed.get_future().wait();
  impl.work.reset();
  impl.ioc.stop();
  for (auto& t : impl.threads) t.join();
}

std::size_t DnsRuntime::free_permits() const { return impl_->permits.load(); }

LookupResult DnsRuntime::resolve(std::string_view host, std::uint16_t port, std::chrono::milliseconds budget,
                                 const CancelCheck& cancel) {
  Impl& impl = *impl_;
  if (cancel && cancel()) return make_err(cancelled());
  // An address literal needs no resolver (c-ares takes a detour of its own
  // over such names here).
  boost::system::error_code literal_error;
  const auto literal = asio::ip::make_address(std::string(host), literal_error);
  if (!literal_error) return Addresses{SocketAddress{literal.to_string(), port}};
  std::size_t free = impl.permits.load();
  do {
    if (free == 0) {
      return make_err(
          error(LookupError::Kind::would_block, "Binance WebSocket DNS resolver concurrency limit reached"));
    }
  } while (!impl.permits.compare_exchange_weak(free, free - 1));

  auto lookup = std::make_shared<Lookup>();
  lookup->port = port;
  asio::post(impl.strand, [&impl, lookup, name = std::string(host), budget] {
    lookup->budget_timer = std::make_unique<asio::steady_timer>(impl.strand, budget);
    lookup->budget_timer->async_wait([lookup](const boost::system::error_code& ec) {
      if (!ec) lookup->deliver(make_err(deadline_exceeded()));
    });
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    ares_getaddrinfo(impl.channel, name.c_str(), nullptr, &hints, &Impl::on_answer, new Impl::Query{lookup, &impl});
    impl.after_ares_call();
  });

  const auto wait_deadline = std::chrono::steady_clock::now() + budget;
  std::unique_lock lock(lookup->mutex);
  while (true) {
    auto abandon = [&](LookupError why) {
      lookup->closed = true;  // a late answer is dropped
      return make_err(std::move(why));
    };
    if (cancel && cancel()) return abandon(cancelled());
    const auto now = std::chrono::steady_clock::now();
    if (now >= wait_deadline) return abandon(deadline_exceeded());
    if (lookup->result) {
      LookupResult result = std::move(*lookup->result);
      lookup->closed = true;
      return result;
    }
    lookup->ready.wait_for(lock, std::min<std::chrono::steady_clock::duration>(wait_deadline - now, kLookupWaitSlice));
  }
}

LookupResult DnsRuntimeCell::resolve_with_deadline(std::string_view host, std::uint16_t port,
                                                   std::chrono::milliseconds budget, const CancelCheck& cancel) {
  const auto& runtime = cell_.get_or_init(
      [this] { return builder_(); },
      [](std::string_view what) { return "failed to start Binance DNS runtime: " + std::string(what); });
  if (!runtime) return make_err(error(LookupError::Kind::other, runtime.error()));
  return runtime.value()->resolve(host, port, budget, cancel);
}

DnsRuntimeCell& process_dns_runtime() {
  static auto& cell = corvane_zozi_lib::leak_new<DnsRuntimeCell>([] { return DnsRuntime::build(); });
  return cell;
}

LookupResult resolve_with_deadline(std::string_view host, std::uint16_t port, std::chrono::milliseconds budget,
                                   const CancelCheck& cancel) {
  return process_dns_runtime().resolve_with_deadline(host, port, budget, cancel);
}

}  // namespace binance_client
