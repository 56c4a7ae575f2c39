/*
 * Drives one WebSocket connection by running asynchronous Boost.Asio and Beast operations on the
 * calling thread, with a limit on each wait. connect_tcp creates the Impl and leaves a connected
 * socket in it; handshake moves that socket into a plain or a TLS stream, which read and
 * write_text then use. Completion handlers write into locals or Impl fields and run only while a
 * method here runs the io_context. So a connect, handshake or write that is given up closes the
 * socket and drains its handlers before returning, whereas an unfinished read stays pending across
 * calls.
 */
#include "net/websocket.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <thread>

#include "net/root_certificates.h"
#include "net/url.h"

namespace corvane_zozi_lib::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using PlainStream = websocket::stream<tcp::socket>;
using TlsStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

// How long cancelled operations may take to deliver their handlers once the socket is closed. A
// drain ends as soon as they have run, so this is a ceiling and not a fixed delay.
constexpr std::chrono::milliseconds kDrainLimit{1000};

// Runs handlers until `done()` holds or `until` passes; true when done.
template <typename Done>
bool run_until(asio::io_context& ioc, Done done, SteadyTime until) {
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    // An io_context that runs out of work stops, and its run calls then return without running
    // anything until it is restarted.
    if (ioc.stopped()) ioc.restart();
    if (now >= until) {
      // On a starved thread the slice can end with the operation already complete but its handler not yet run:
      // run what is ready before calling the slice spent, so a finished connect is not thrown away.
      ioc.poll();
      return done();
    }
    // Runs at most one handler, so `done` is tested again after each. Handlers of other
    // operations, such as a pending read, may run here too.
    ioc.run_one_for(until - now);
  }
  return true;
}

bool is_ip_literal(std::string_view host) { return is_ipv4_literal(host) || host.find(':') != std::string_view::npos; }

std::string openssl_text() {
  char buffer[256] = {};
  ERR_error_string_n(ERR_get_error(), buffer, sizeof buffer);
  return buffer;
}

// Fills the context's store with the trust anchors; the text of a failure.
std::optional<std::string> load_trust(SSL_CTX* ctx, const TrustAnchors& trust) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::size_t added = 0;
  if (trust.pem_file) {
    BIO* bio = BIO_new_file(trust.pem_file->c_str(), "r");
    if (bio == nullptr) return "cannot read trust anchors " + *trust.pem_file;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      // The store takes its own reference, so ours is freed whether or not the certificate was
      // added.
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    // The loop ends on a failed read, which leaves an entry in OpenSSL's error queue. openssl_text
    // takes the oldest entry, so a leftover one would be reported for a later, unrelated failure.
    ERR_clear_error();
    BIO_free(bio);
  } else {
    for (const auto& der : builtin_root_certificates()) {
      // d2i_X509 advances the pointer it is given, so it gets a copy.
      const unsigned char* p = der.data();
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (cert == nullptr) continue;
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    ERR_clear_error();
  }
  if (added == 0) return std::string("no trust anchors");
  return std::nullopt;
}

}  // namespace

// State of one connection. The socket sits in `socket` until the handshake moves it into either
// `plain` or `secure`. Member order matters: destruction runs backwards, so the streams go before
// the TLS context and the io_context they depend on.
struct WebSocketConnection::Impl {
  asio::io_context ioc{1};
  std::optional<asio::ssl::context> tls_context;
  tcp::socket socket{ioc};
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TlsStream> secure;
  // Target of the pending read, which may outlast the call that started it; hence a member and not
  // a local.
  beast::flat_buffer buffer;
  // Set from the start of an asynchronous read until its result is handed out. The handler may run
  // during write_text; `read_done` then stays set and the next read finds the result waiting.
  bool read_pending = false;
  bool read_done = false;
  beast::error_code read_error;
  std::uint64_t pings = 0;
  bool close_received = false;  // the peer's close frame arrived
  // Sticky: a wake that comes while no read is waiting ends the wait of the next one. Atomic
  // because wake may run on another thread.
  std::atomic<bool> woken{false};

  // The handler of a pending read refers to this object, so it is drained while the members still
  // exist.
  ~Impl() { close(); }

  // Once a stream has taken the socket over, `socket` is only a moved-from shell, so closing must
  // reach the one inside the stream.
  tcp::socket& lowest() {
    if (plain) return beast::get_lowest_layer(*plain);
    if (secure) return beast::get_lowest_layer(*secure);
    return socket;
  }

  // Closes the socket and lets every pending operation finish.
  void close() {
    beast::error_code ignored;
    lowest().close(ignored);
    ioc.restart();
    ioc.run_for(kDrainLimit);
  }

  // One of the two streams must exist: the else branch dereferences `secure` without a test.
  template <typename F>
  void with_stream(F&& f) {
    if (plain) {
      f(*plain);
    } else {
      f(*secure);
    }
  }

  // Runs until done, the deadline or the stop check; closes on the latter two.
  template <typename Done>
  std::optional<HandshakeFailure::Kind> run_bounded(Done done, SteadyTime deadline, const StopCheck& stop) {
    // Finished work wins over a stop or a passed deadline, and a stop wins over the deadline. With
    // 250 ms left and no stop, the waits are 100, 100 and 50 ms, and then the answer is
    // `deadline`.
    while (!done()) {
      std::optional<HandshakeFailure::Kind> why;
      if (stop && stop()) {
        why = HandshakeFailure::Kind::cancelled;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        why = HandshakeFailure::Kind::deadline;
      }
      if (why) {
        beast::error_code ignored;
        lowest().close(ignored);
        // The handler writes to locals of the calling method, so it is given time to run before
        // they go out of scope.
        run_until(ioc, done, std::chrono::steady_clock::now() + kDrainLimit);
        return why;
      }
      run_until(ioc, done, std::min(deadline, std::chrono::steady_clock::now() + kHandshakeSlice));
    }
    return std::nullopt;
  }
};

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketConnection::~WebSocketConnection() = default;

Result<std::unique_ptr<WebSocketConnection>, TcpConnectFailure> WebSocketConnection::connect_tcp(
    const std::vector<SocketAddress>& addresses, SteadyTime deadline, const StopCheck& stop, std::size_t max_addresses,
    std::chrono::milliseconds slice) {
  auto impl = std::make_unique<Impl>();
  TcpConnectFailure failure;
  // An address whose text does not parse uses up a place too, though no connect call is made for
  // it. With ten addresses and a limit of 8, the last two are not looked at.
  const std::size_t count = std::min(addresses.size(), max_addresses);
  for (std::size_t i = 0; i < count; ++i) {
    beast::error_code ec;
    const auto ip = asio::ip::make_address(addresses[i].ip, ec);
    if (ec) {
      failure.last_error = ec.message();
      continue;
    }
    const tcp::endpoint endpoint(ip, addresses[i].port);
    // Stays on one address until it connects or fails at once, or until the stop check or the
    // deadline ends the whole call. With 250 ms left and 100 ms slices, a silent address gets
    // about three attempts, of 100, 100 and 50 ms.
    while (true) {
      if (stop && stop()) {
        failure.kind = TcpConnectFailure::Kind::cancelled;
        return make_err(std::move(failure));
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        failure.kind = TcpConnectFailure::Kind::deadline;
        return make_err(std::move(failure));
      }
      ++failure.attempts;
      // Each attempt needs a fresh socket, as the last one was closed or has failed. async_connect
      // opens it for the endpoint's own family, IPv4 or IPv6.
      impl->socket = tcp::socket(impl->ioc);
      bool done = false;
      beast::error_code result;
      impl->socket.async_connect(endpoint, [&](const beast::error_code& e) {
        done = true;
        result = e;
      });
      if (!run_until(
              impl->ioc, [&] { return done; }, std::min(deadline, now + slice))) {
        // This slice passed: abandon the attempt and try the address again.
        beast::error_code ignored;
        impl->socket.close(ignored);
        run_until(
            impl->ioc, [&] { return done; }, std::chrono::steady_clock::now() + kDrainLimit);
        continue;
      }
      if (!result) {
        impl->socket.set_option(tcp::no_delay(true), ec);
        if (ec) {
          // Returning here destroys the Impl, which closes the connected socket.
          failure.kind = TcpConnectFailure::Kind::configure;
          failure.last_error = ec.message();
          return make_err(std::move(failure));
        }
        // The constructor is private, so make_unique cannot call it.
        return std::unique_ptr<WebSocketConnection>(new WebSocketConnection(std::move(impl)));
      }
      if (result == asio::error::timed_out) continue;
      if (result == asio::error::would_block || result == asio::error::try_again) {
        // A short pause keeps this retry from spinning; it is cut to the time left so that it does
        // not outlast the deadline.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(2)));
        continue;
      }
      failure.last_error = result.message();
      break;
    }
  }
  // Also the answer for an empty list, with `attempts` 0 and no error text.
  failure.kind = TcpConnectFailure::Kind::failed;
  return make_err(std::move(failure));
}

// Expects the socket that connect_tcp left and moves it away, so it is meant for one call per
// connection. TLS completes before the upgrade request is sent, and both share the one deadline.
Result<Unit, HandshakeFailure> WebSocketConnection::handshake(const Handshake& request, SteadyTime deadline,
                                                              const StopCheck& stop) {
  Impl& impl = *impl_;
  auto stopped = [](HandshakeFailure::Kind kind) { return make_err(HandshakeFailure{kind, {}, 0}); };
  if (request.tls) {
    impl.tls_context.emplace(asio::ssl::context::tls_client);
    // An OpenSSL client does not insist on a valid peer certificate unless told to.
    impl.tls_context->set_verify_mode(asio::ssl::verify_peer);
    if (auto error = load_trust(impl.tls_context->native_handle(), request.trust)) {
      return make_err(HandshakeFailure{HandshakeFailure::Kind::failed, *error, 0});
    }
    impl.secure = std::make_unique<TlsStream>(std::move(impl.socket), *impl.tls_context);
    SSL* ssl = impl.secure->next_layer().native_handle();
    bool named = false;
    // An address is matched against the certificate's IP entries and sent without SNI, which
    // carries host names only. A host name needs both calls: the first sends it, the second has it
    // checked against the certificate.
    if (is_ip_literal(request.host)) {
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), request.host.c_str()) == 1;
    } else {
      named = SSL_set_tlsext_host_name(ssl, request.host.c_str()) == 1 && SSL_set1_host(ssl, request.host.c_str()) == 1;
    }
    if (!named)
      return make_err(HandshakeFailure{HandshakeFailure::Kind::failed, "TLS name setup: " + openssl_text(), 0});
    bool done = false;
    beast::error_code result;
    impl.secure->next_layer().async_handshake(asio::ssl::stream_base::client, [&](const beast::error_code& e) {
      done = true;
      result = e;
    });
    if (auto why = impl.run_bounded([&] { return done; }, deadline, stop)) return stopped(*why);
    if (result) return make_err(HandshakeFailure{HandshakeFailure::Kind::failed, result.message(), 0});
  } else {
    impl.plain = std::make_unique<PlainStream>(std::move(impl.socket));
  }

  websocket::response_type response;
  bool done = false;
  beast::error_code result;
  impl.with_stream([&](auto& ws) {
    ws.read_message_max(kWebSocketMessageLimit);
    ws.auto_fragment(false);
    // Beast calls this for control frames that arrive during a read and sends the pongs itself;
    // here they are only noted. The reference stays valid because the Impl owns the stream.
    ws.control_callback([&impl](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++impl.pings;
      if (kind == websocket::frame_type::close) impl.close_received = true;
    });
    ws.async_handshake(response, request.host_header, request.target, [&](const beast::error_code& e) {
      done = true;
      result = e;
    });
  });
  if (auto why = impl.run_bounded([&] { return done; }, deadline, stop)) return stopped(*why);
  if (result) {
    const int status = response.result_int();
    // The status is meaningful only when a response was received and declined the upgrade. Other
    // failures report status 0 and just the error text.
    if (result == websocket::error::upgrade_declined && status != 0 && status != 101) {
      return make_err(HandshakeFailure{HandshakeFailure::Kind::status, result.message(), status});
    }
    return make_err(HandshakeFailure{HandshakeFailure::Kind::failed, result.message(), 0});
  }
  return Unit{};
}

ReadOutcome WebSocketConnection::read(std::chrono::milliseconds slice) {
  Impl& impl = *impl_;
  ReadOutcome outcome;
  if (!impl.plain && !impl.secure) {
    outcome.kind = ReadOutcome::Kind::error;
    outcome.text = "connection not established";
    return outcome;
  }
  if (!impl.read_pending) {
    impl.read_pending = true;
    impl.read_done = false;
    impl.buffer.clear();
    impl.with_stream([&](auto& ws) {
      ws.async_read(impl.buffer, [&impl](const beast::error_code& e, std::size_t) {
        impl.read_done = true;
        impl.read_error = e;
      });
    });
  }
  const bool done = run_until(
      impl.ioc, [&] { return impl.read_done || impl.woken.load(); }, std::chrono::steady_clock::now() + slice);
  // Cleared after each wait, so one wake ends one wait. If a message arrived as well, it is still
  // returned below.
  impl.woken.store(false);
  // Covers a spent slice and a wake. `read_pending` stays set, so the next call waits for the same
  // operation and does not start a second read, which Beast forbids on one stream.
  if (!done || !impl.read_done) {
    outcome.kind = ReadOutcome::Kind::idle;
    return outcome;
  }
  impl.read_pending = false;
  // A peer that drops the connection right after its close frame breaks
  // the closing handshake; its close reason is still the answer.
  if (impl.read_error == websocket::error::closed || (impl.read_error && impl.close_received)) {
    outcome.kind = ReadOutcome::Kind::closed;
    impl.with_stream([&](auto& ws) { outcome.text = std::string(ws.reason().reason.c_str()); });
    return outcome;
  }
  if (impl.read_error) {
    outcome.kind = ReadOutcome::Kind::error;
    outcome.text = impl.read_error.message();
    return outcome;
  }
  outcome.kind = ReadOutcome::Kind::message;
  impl.with_stream([&](auto& ws) { outcome.message.binary = !ws.got_text(); });
  outcome.message.data = beast::buffers_to_string(impl.buffer.data());
  impl.buffer.consume(impl.buffer.size());
  return outcome;
}

Result<Unit, std::string> WebSocketConnection::write_text(std::string_view text, std::chrono::milliseconds slice) {
  Impl& impl = *impl_;
  if (!impl.plain && !impl.secure) return make_err(std::string("connection not established"));
  bool done = false;
  beast::error_code result;
  impl.with_stream([&](auto& ws) {
    ws.text(true);
    // The text is not copied and must stay valid until the handler runs, which is one more reason
    // to drain after a timeout. A pending read is no obstacle: Beast allows one read and one write
    // at a time.
    ws.async_write(asio::buffer(text.data(), text.size()), [&](const beast::error_code& e, std::size_t) {
      done = true;
      result = e;
    });
  });
  if (!run_until(
          impl.ioc, [&] { return done; }, std::chrono::steady_clock::now() + slice)) {
    // A write cut off mid-frame leaves the framing broken: the connection ends.
    beast::error_code ignored;
    impl.lowest().close(ignored);
    run_until(
        impl.ioc, [&] { return done; }, std::chrono::steady_clock::now() + kDrainLimit);
    return make_err(std::string("write timed out"));
  }
  if (result) return make_err(result.message());
  return Unit{};
}

std::uint64_t WebSocketConnection::pings_answered() const { return impl_->pings; }

void WebSocketConnection::wake() {
  // The flag is set before the post, so the waiting read sees it when the empty handler brings
  // run_one_for back. Without the post, the read would sleep out its slice.
  impl_->woken.store(true);
  asio::post(impl_->ioc, [] {});
}

}  // namespace corvane_zozi_lib::net
