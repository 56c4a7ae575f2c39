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

LookupError resolver_failed(int status) {
  return error(LookupError::Kind::other, std::string("Binance WebSocket DNS lookup failed: ") + ares_strerror(status));
}

using Strand = asio::strand<asio::io_context::executor_type>;

// A socket of a lookup's resolver channel that c-ares asked to be watched.
struct Watch {
  asio::posix::stream_descriptor descriptor;
  bool read = false;
  bool write = false;
  bool read_waiting = false;
  bool write_waiting = false;
  Watch(Strand& strand, int fd) : descriptor(strand, fd) {}
};

// One lookup. It runs on a resolver channel of its own, so that it can be
// ended alone - at its budget, or when its waiter gives up - and its permit
// comes back then, not when c-ares would give up on a silent server.
// The waiter's side (the one-slot result) is under the mutex; everything
// else belongs to the strand.
struct Lookup {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<LookupResult> result;
  bool closed = false;  // the waiter has gone: a late result is dropped

  std::uint16_t port = 0;
  DnsRuntime::Impl* runtime = nullptr;
  ares_channel channel = nullptr;
  bool holds_permit = true;
  std::map<int, std::shared_ptr<Watch>> watches;
  std::unique_ptr<asio::steady_timer> budget_timer;
  std::unique_ptr<asio::steady_timer> resolver_timer;

  void deliver(LookupResult value) {
    std::lock_guard lock(mutex);
    if (!result && !closed) result = std::move(value);
    ready.notify_all();
  }
};

}  // namespace

struct DnsRuntime::Impl {
  asio::io_context ioc;
  Strand strand{ioc.get_executor()};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
  std::vector<std::thread> threads;
  // The system's resolver configuration, read once; every lookup's channel
  // is a copy of it. Never queried itself.
  ares_channel config = nullptr;
  std::atomic<std::size_t> permits{kLookupPermits};
  std::map<Lookup*, std::shared_ptr<Lookup>> running;  // on the strand

  // c-ares tells which of a lookup channel's sockets to watch (on the
  // strand, inside its calls).
  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* raw = static_cast<Lookup*>(data);
    Impl& self = *raw->runtime;
    auto found = self.running.find(raw);
    if (found == self.running.end()) return;
    const std::shared_ptr<Lookup>& lookup = found->second;
    auto watch = lookup->watches.find(fd);
    if (!readable && !writable) {
      if (watch != lookup->watches.end()) {
        watch->second->descriptor.release();  // c-ares closes the socket itself
        lookup->watches.erase(watch);
      }
      return;
    }
    if (watch == lookup->watches.end()) {
      watch = lookup->watches.emplace(fd, std::make_shared<Watch>(self.strand, fd)).first;
    }
    watch->second->read = readable != 0;
    watch->second->write = writable != 0;
    self.arm(lookup, fd, watch->second);
  }

  void arm(const std::shared_ptr<Lookup>& lookup, int fd, const std::shared_ptr<Watch>& watch) {
    const auto ready = [this, lookup, fd, watch](bool for_read) {
      return [this, lookup, fd, watch, for_read](const boost::system::error_code& ec) {
        (for_read ? watch->read_waiting : watch->write_waiting) = false;
        if (ec || !watch->descriptor.is_open() || lookup->channel == nullptr) return;
        ares_process_fd(lookup->channel, for_read ? fd : ARES_SOCKET_BAD, for_read ? ARES_SOCKET_BAD : fd);
        after_ares_call(lookup);
        if (watch->descriptor.is_open()) arm(lookup, fd, watch);
      };
    };
    if (watch->read && !watch->read_waiting) {
      watch->read_waiting = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read, ready(true));
    }
    if (watch->write && !watch->write_waiting) {
      watch->write_waiting = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write, ready(false));
    }
  }

  // Re-arms the lookup's resolver time-outs (retransmissions to a silent server).
  void after_ares_call(const std::shared_ptr<Lookup>& lookup) {
    if (lookup->channel == nullptr) return;
    timeval tv{};
    if (ares_timeout(lookup->channel, nullptr, &tv) == nullptr) {
      lookup->resolver_timer->cancel();
      return;
    }
    lookup->resolver_timer->expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    lookup->resolver_timer->async_wait([this, lookup](const boost::system::error_code& ec) {
      if (ec || lookup->channel == nullptr) return;
      ares_process_fd(lookup->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      after_ares_call(lookup);
    });
  }

  void release_permit(Lookup& lookup) {
    if (!lookup.holds_permit) return;
    lookup.holds_permit = false;
    permits.fetch_add(1);
  }

  // Starts a lookup on a channel of its own (on the strand).
  void start(const std::shared_ptr<Lookup>& lookup, const std::string& name, std::chrono::milliseconds budget) {
    running.emplace(lookup.get(), lookup);
    lookup->budget_timer = std::make_unique<asio::steady_timer>(strand);
    lookup->resolver_timer = std::make_unique<asio::steady_timer>(strand);
    // A lookup is ended before its waiter hears of it, so that its permit
    // is back by the time resolve() returns.
    if (int status = open_channel(*lookup); status != ARES_SUCCESS) {
      end(lookup);
      lookup->deliver(make_err(resolver_failed(status)));
      return;
    }
    lookup->budget_timer->expires_after(budget);
    lookup->budget_timer->async_wait([this, lookup](const boost::system::error_code& ec) {
      if (ec) return;
      end(lookup);
      lookup->deliver(make_err(deadline_exceeded()));
    });
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    ares_getaddrinfo(lookup->channel, name.c_str(), nullptr, &hints, &Impl::on_answer, new Query{lookup, this});
    after_ares_call(lookup);
  }

  // A copy of the configuration channel whose sockets report to this lookup.
  int open_channel(Lookup& lookup) {
    ares_options options{};
    int mask = 0;
    if (int status = ares_save_options(config, &options, &mask); status != ARES_SUCCESS) return status;
    options.sock_state_cb = &Impl::on_socket_state;
    options.sock_state_cb_data = &lookup;
    int status = ares_init_options(&lookup.channel, &options, mask | ARES_OPT_SOCK_STATE_CB);
    ares_destroy_options(&options);
    if (status != ARES_SUCCESS) {
      lookup.channel = nullptr;
      return status;
    }
    // The server list with its ports (the saved options keep addresses only).
    ares_addr_port_node* servers = nullptr;
    status = ares_get_servers_ports(config, &servers);
    if (status == ARES_SUCCESS) status = ares_set_servers_ports(lookup.channel, servers);
    if (servers != nullptr) ares_free_data(servers);
    return status;
  }

  // Ends a lookup (on the strand, never inside a c-ares call): its channel
  // goes, ending the query if it is still open, and its permit comes back.
  void end(const std::shared_ptr<Lookup>& lookup) {
    if (lookup->channel != nullptr) {
      ares_channel channel = lookup->channel;
      lookup->channel = nullptr;
      ares_destroy(channel);
    }
    for (auto& [fd, watch] : lookup->watches) watch->descriptor.release();
    lookup->watches.clear();
    if (lookup->budget_timer) lookup->budget_timer->cancel();
    if (lookup->resolver_timer) lookup->resolver_timer->cancel();
    release_permit(*lookup);
    running.erase(lookup.get());
  }

  // Ends a lookup from the waiting thread and returns once it has ended.
  void end_from_outside(const std::shared_ptr<Lookup>& lookup) {
    std::promise<void> ended;
    asio::post(strand, [this, lookup, &ended] {
      end(lookup);
      ended.set_value();
    });
    ended.get_future().wait();
  }

  struct Query {
    std::shared_ptr<Lookup> lookup;
    Impl* impl;
  };

  static void on_answer(void* arg, int status, int, ares_addrinfo* info) {
    std::unique_ptr<Query> query(static_cast<Query*>(arg));
    const std::unique_ptr<ares_addrinfo, void (*)(ares_addrinfo*)> answer(info, &ares_freeaddrinfo);
    const std::shared_ptr<Lookup>& lookup = query->lookup;
    // The query has stopped: its permit comes back now, before the waiter
    // can hear of it; the channel goes once c-ares has left this call.
    query->impl->release_permit(*lookup);
    if (lookup->channel != nullptr) asio::post(query->impl->strand, [impl = query->impl, lookup] { impl->end(lookup); });
    // Ended by its budget, its waiter or the runtime going: whoever ended it
    // has the say.
    if (status == ARES_EDESTRUCTION) return;
    if (status != ARES_SUCCESS) {
      lookup->deliver(make_err(resolver_failed(status)));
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
        addresses.push_back(SocketAddress{text, lookup->port});
      }
      if (addresses.empty()) {
        lookup->deliver(
            make_err(error(LookupError::Kind::not_found, "Binance WebSocket DNS lookup returned no addresses")));
      } else {
        lookup->deliver(std::move(addresses));
      }
    }
  }
};

DnsRuntime::DnsRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<DnsRuntime>, std::string> DnsRuntime::build(std::optional<std::string> servers) {
  static const int library = ares_library_init(ARES_LIB_INIT_ALL);
  if (library != ARES_SUCCESS) {
    return make_err(std::string("failed to read system DNS configuration: ") + ares_strerror(library));
  }
  auto impl = std::make_unique<Impl>();
  if (int status = ares_init_options(&impl->config, nullptr, 0); status != ARES_SUCCESS) {
    return make_err(std::string("failed to read system DNS configuration: ") + ares_strerror(status));
  }
  if (servers) {
    if (int status = ares_set_servers_ports_csv(impl->config, servers->c_str()); status != ARES_SUCCESS) {
      ares_destroy(impl->config);
      impl->config = nullptr;
      return make_err(std::string("failed to build system DNS resolver: ") + ares_strerror(status));
    }
  }
  try {
    for (int i = 0; i < kRuntimeThreads; ++i) impl->threads.emplace_back([ioc = &impl->ioc] { ioc->run(); });
  } catch (const std::system_error& e) {
    impl->work.reset();
    impl->ioc.stop();
    for (auto& t : impl->threads) t.join();
    ares_destroy(impl->config);
    return make_err(std::string("failed to start Binance DNS runtime: ") + e.what());
  }
  return std::unique_ptr<DnsRuntime>(new DnsRuntime(std::move(impl)));
}

DnsRuntime::~DnsRuntime() {
  Impl& impl = *impl_;
  std::promise<void> destroyed;
  asio::post(impl.strand, [&] {
    while (!impl.running.empty()) impl.end(std::shared_ptr<Lookup>(impl.running.begin()->second));
    ares_destroy(impl.config);
    impl.config = nullptr;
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
  lookup->runtime = &impl;
  asio::post(impl.strand, [&impl, lookup, name = std::string(host), budget] { impl.start(lookup, name, budget); });

  const auto wait_deadline = std::chrono::steady_clock::now() + budget;
  std::unique_lock lock(lookup->mutex);
  while (true) {
    // Giving up ends the lookup before the call returns, so its permit is
    // free again for the caller's next attempt.
    auto abandon = [&](LookupError why) {
      lookup->closed = true;  // a late answer is dropped
      lock.unlock();
      impl.end_from_outside(lookup);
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
