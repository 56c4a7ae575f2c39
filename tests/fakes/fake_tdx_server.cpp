/*
 * Serves the fake market data over loopback TCP, checks each request strictly and can misbehave on
 * demand. One acceptor thread polls the listening socket and a wake pipe, and starts a thread for
 * each connection. That thread reads a frame, checks it, records it, picks a rule, builds the
 * reply body and hands it to the step that frames, compresses or spoils it. A request that breaks
 * the protocol is recorded as a violation and ends its connection without a reply. Rules, records,
 * the connection list and the refusing switch are shared under one mutex, while the data set is
 * read without it. Stopping ends the acceptor first and the connections after it.
 */
#include "fakes/fake_tdx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace corvane_zozi_lib::fakes {
namespace {

constexpr std::uint16_t kSetup = 0x000D;
constexpr std::uint16_t kExRights = 0x000F;
constexpr std::uint16_t kBars = 0x052D;
constexpr std::uint16_t kSecurityCount = 0x044E;
constexpr std::uint16_t kSecurityList = 0x0450;
constexpr std::uint16_t kQuotes = 0x053E;
constexpr std::uint16_t kTransactions = 0x0FC5;
constexpr std::uint32_t kMagic = 7654321;
// Both size fields of a reply header are 16 bits wide, so no larger body can be announced.
constexpr std::size_t kMaxReply = 0xFFFF;
constexpr std::uint32_t kSecurityCountTail = 0x0133C775;
constexpr std::size_t kMaxListPage = 1000;

struct NamedBehaviour {
  TdxBehaviour behaviour;
  std::string_view name;
};

// The one table behind name lookup in both directions and the list of all behaviours. A behaviour
// without a row here is named "?" and cannot be chosen by name.
constexpr NamedBehaviour kBehaviours[] = {
    {TdxBehaviour::ok, "ok"},
    {TdxBehaviour::silent, "silent"},
    {TdxBehaviour::close, "close"},
    {TdxBehaviour::close_mid_body, "close-mid-body"},
    {TdxBehaviour::bad_magic, "bad-magic"},
    {TdxBehaviour::wrong_sequence, "wrong-sequence"},
    {TdxBehaviour::wrong_command, "wrong-command"},
    {TdxBehaviour::wrong_sizes, "wrong-sizes"},
    {TdxBehaviour::huge_wire_size, "huge-wire-size"},
    {TdxBehaviour::damaged_zlib, "damaged-zlib"},
    {TdxBehaviour::delay, "delay"},
    {TdxBehaviour::empty, "empty"},
    {TdxBehaviour::other_market, "other-market"},
    {TdxBehaviour::duplicate_times, "duplicate-times"},
    {TdxBehaviour::seam_repeat, "seam-repeat"},
    {TdxBehaviour::trickle, "trickle"},
};

// Must run before any other call that can change errno, which is why the callers below build the
// message first and close the descriptor afterwards.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The arguments go straight to a C variadic function, so pass numbers and C strings, not
// std::string. Text beyond 255 characters is cut.
std::string format(const char* pattern, auto... args) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

// Little-endian, with no bounds check: the caller must have checked the body size first.
std::uint16_t u16_at(const TdxBytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (static_cast<unsigned>(b[at + 1]) << 8));
}

std::uint32_t u32_at(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

void put_u16(TdxBytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(TdxBytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads six bytes from the offset without a bounds check. The ranges are spelled out so that the
// result does not hang on the locale.
bool alnum_code(const TdxBytes& b, std::size_t at) {
  for (std::size_t i = at; i < at + 6; ++i) {
    const char c = static_cast<char>(b[i]);
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

std::string code_at(const TdxBytes& b, std::size_t at) { return std::string(b.begin() + at, b.begin() + at + 6); }

// Maps a request's category to the period index the data set uses, which is its place in the
// table: category 9 gives period 5, the day, and category 0 gives period 1, five minutes.
// Categories 4 and 8 have no place, so they give nothing and the request is a violation.
std::optional<std::uint8_t> period_of_category(std::uint16_t category) {
  static constexpr std::uint16_t kCategories[8] = {7, 0, 1, 2, 3, 9, 5, 6};
  for (std::uint8_t period = 0; period < 8; ++period) {
    if (kCategories[period] == category) return period;
  }
  return std::nullopt;
}

// compressBound gives the worst-case size, so the buffer is large enough even for data that does
// not shrink; compress2 then writes back the real size. Failure gives an empty result.
TdxBytes zlib(const TdxBytes& plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  TdxBytes out(size);
  if (compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 6) != Z_OK) return {};
  out.resize(size);
  return out;
}

// Opens a loopback socket on the port, where 0 lets the system pick one. Without listening the
// socket is only bound: the port stays taken, but connection attempts are refused. Returns -1 with
// the error set, and leaves no descriptor open in that case.
int open_socket(std::uint16_t port, bool listening, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno_text("socket");
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = errno_text("bind");
    ::close(fd);
    return -1;
  }
  if (listening && ::listen(fd, 128) != 0) {
    error = errno_text("listen");
    ::close(fd);
    return -1;
  }
  return fd;
}

// TCP may deliver a frame in pieces, so this loops until all bytes are in. False means the peer
// closed or the read failed, with part of the buffer perhaps filled. A length of zero succeeds
// without touching the socket.
bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::recv(fd, out + done, n - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool send_all(int fd, const std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole process.
    const ssize_t sent = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view tdx_behaviour_name(TdxBehaviour behaviour) {
  for (const auto& named : kBehaviours) {
    if (named.behaviour == behaviour) return named.name;
  }
  return "?";
}

std::optional<TdxBehaviour> tdx_behaviour_from_name(std::string_view name) {
  for (const auto& named : kBehaviours) {
    if (named.name == name) return named.behaviour;
  }
  return std::nullopt;
}

std::vector<TdxBehaviour> all_tdx_behaviours() {
  std::vector<TdxBehaviour> out;
  for (const auto& named : kBehaviours) out.push_back(named.behaviour);
  return out;
}

struct FakeTdxServer::State {
  FakeTdxOptions options;
  // Must stay declared after the options: members are initialised in declaration order, and this
  // one is built from the number of days stored there.
  FakeTdxData data;
  std::uint16_t port = 0;
  // The two ends of a pipe that gets the acceptor out of poll when a connection ends, the refusing
  // mode is to change or the server stops.
  int wake_read = -1;
  int wake_write = -1;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  // Guards the fields from here on. The port and pipe ends above are set before any thread starts,
  // so the threads read them without it.
  mutable std::mutex mutex;
  std::condition_variable changed;
  int socket_fd = -1;  // listening, or bound only while refusing
  bool refusing = false;
  bool want_refusing = false;
  std::size_t refusing_requests = 0;  // set_refusing calls the acceptor has not applied yet
  std::string refusing_error;

  struct RuleState {
    TdxRule rule;
    // Counts matching requests, including those that an earlier rule answered; the other counter
    // counts only the requests this rule was chosen for.
    std::size_t seen = 0;
    std::size_t applied = 0;
  };
  std::vector<RuleState> rules;
  std::vector<FakeTdxRequest> requests;
  std::vector<std::string> violations;
  std::size_t connections = 0;
  struct Connection {
    int fd;
    std::thread thread;
    // Set by the connection's thread once it has finished with the mutex, which tells the acceptor
    // that joining it will not block for long.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Connection> live;

  explicit State(FakeTdxOptions opts) : options(std::move(opts)), data(options.days) {}

  void wake() {
    const char byte = 1;
    [[maybe_unused]] const auto ignored = ::write(wake_write, &byte, 1);
  }

  // Sleeps, but wakes at once when the server stops.
  void pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, duration, [&] { return stopping.load(); });
  }

  // The callback runs after the mutex is released, so it may call the server's own accessors
  // without a deadlock. It runs on the connection's thread.
  void violation(std::size_t connection, std::string text) {
    text = "connection " + std::to_string(connection) + ": " + text;
    {
      std::lock_guard lock(mutex);
      violations.push_back(text);
    }
    if (options.on_violation) options.on_violation(text);
  }

  // The first rule in order of adding that matches and is due wins, but later matching rules still
  // count the request as seen. With after=1 and times=2, request 1 passes, requests 2 and 3 get
  // the rule and request 4 passes again; times=0 sets no limit. A rule without a command leaves
  // setup alone, so the handshake still works. With no rule due, a default-constructed one is
  // returned.
  TdxRule choose(std::uint16_t command) {
    std::lock_guard lock(mutex);
    std::optional<TdxRule> chosen;
    for (RuleState& state : rules) {
      const bool matches = state.rule.command ? *state.rule.command == command : command != kSetup;
      if (!matches) continue;
      ++state.seen;
      if (chosen) continue;
      if (state.seen > state.rule.after && (state.rule.times == 0 || state.applied < state.rule.times)) {
        ++state.applied;
        chosen = state.rule;
      }
    }
    return chosen.value_or(TdxRule{});
  }

  void accept_loop();
  void apply_refusing();
  void serve(int fd, std::size_t connection);
  std::optional<std::string> check(std::uint16_t command, const TdxBytes& body) const;
  TdxBytes reply_body(std::uint16_t command, const TdxBytes& body, TdxBehaviour behaviour) const;
  bool answer(int fd, std::uint32_t sequence, std::uint16_t command, const TdxBytes& plain, const TdxRule& rule);
};

// Runs on the acceptor thread only, between polls, so the socket is never swapped while poll or
// accept is using it. A bound socket cannot simply be told to stop listening, so the old one is
// closed and the same port is opened again in the other mode. Connections already accepted are not
// touched.
void FakeTdxServer::State::apply_refusing() {
  std::lock_guard lock(mutex);
  if (refusing_requests == 0) return;
  refusing_requests = 0;
  refusing_error.clear();
  if (want_refusing != refusing) {
    ::close(socket_fd);
    std::string error;
    socket_fd = open_socket(port, !want_refusing, error);
    if (socket_fd < 0) {
      // Keep serving as before rather than losing the port altogether.
      refusing_error = error;
      // If this attempt fails as well, the descriptor is -1 and the acceptor polls the wake pipe
      // alone.
      socket_fd = open_socket(port, !refusing, error);
    } else {
      refusing = want_refusing;
    }
  }
  // Wakes callers of set_refusing, also when the mode was already the wanted one and nothing had
  // to be reopened.
  changed.notify_all();
}

void FakeTdxServer::State::accept_loop() {
  std::size_t next_connection = 0;
  while (!stopping.load()) {
    apply_refusing();
    int fd;
    bool listening;
    {
      std::lock_guard lock(mutex);
      fd = socket_fd;
      listening = !refusing;
      // Reap the threads of connections that have ended.
      for (auto it = live.begin(); it != live.end();) {
        if (it->done->load()) {
          // Joining under the mutex cannot deadlock: the thread sets its flag after its last use
          // of the mutex and then only writes to the wake pipe.
          it->thread.join();
          it = live.erase(it);
        } else {
          ++it;
        }
      }
    }
    pollfd fds[2] = {{wake_read, POLLIN, 0}, {fd, POLLIN, 0}};
    // While refusing, only the first entry is polled, because the second socket is bound but not
    // listening. There is no timeout; the wake pipe ends the wait.
    const int ready = ::poll(fds, listening && fd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      char buffer[64];
      // One read takes up to 64 wake bytes at once. Going back to the top is what handles all
      // their causes: the stop flag, a mode change and ended connections are each looked at there.
      [[maybe_unused]] const auto ignored = ::read(wake_read, buffer, sizeof buffer);
      continue;
    }
    if (!listening || (fds[1].revents & POLLIN) == 0) continue;
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Without this the small pieces of a trickled reply could be merged by the kernel before they
    // are sent.
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex);
    if (stopping.load()) {
      ::close(client);
      return;
    }
    ++connections;
    const std::size_t id = ++next_connection;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The mutex is held from here until the thread handle is stored. The new thread needs the
    // mutex for its cleanup, so even a connection that ends at once cannot be marked done before
    // there is a handle to join.
    live.push_back(Connection{client, {}, done});
    Connection& connection = live.back();
    connection.thread = std::thread([this, client, id, done] {
      serve(client, id);
      {
        std::lock_guard inner(mutex);
        for (Connection& c : live) {
          if (c.fd == client) {
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
            // Closing and clearing happen under one lock, so stop() cannot shut down a descriptor
            // number that the system has since given to another socket. It also keeps the search
            // by descriptor unique among the live entries.
            c.fd = -1;
            break;
          }
        }
      }
      done->store(true);
      // Gets the acceptor to reap this thread now instead of at the next connection.
      wake();
    });
  }
}

// Returns what is wrong with a request body, or nothing when it is well formed. Each case checks
// the size before it reads a field, and the reply builder relies on that, as it indexes the body
// without checks. A well-formed code that the data set does not hold is not a violation. Setup
// requests are checked in serve() and do not come here.
std::optional<std::string> FakeTdxServer::State::check(std::uint16_t command, const TdxBytes& body) const {
  auto expect_size = [&](std::size_t size) -> std::optional<std::string> {
    if (body.size() == size) return std::nullopt;
    return format("command 0x%04x body is %zu bytes, expected %zu", command, body.size(), size);
  };
  auto market_and_code = [&](unsigned market, std::size_t code_at_offset) -> std::optional<std::string> {
    if (market > 2) return format("market %u is not 0, 1 or 2", market);
    if (!alnum_code(body, code_at_offset)) return std::string("code bytes are not 6 ASCII letters or digits");
    return std::nullopt;
  };
  switch (command) {
    case kExRights: {
      if (auto bad = expect_size(9)) return bad;
      if (u16_at(body, 0) != 1) return format("ex-rights body starts with %u, expected 1", u16_at(body, 0));
      return market_and_code(body[2], 3);
    }
    case kBars: {
      if (auto bad = expect_size(26)) return bad;
      if (auto bad = market_and_code(u16_at(body, 0), 2)) return bad;
      if (!period_of_category(u16_at(body, 8))) return format("bars category %u is not a period's", u16_at(body, 8));
      if (u16_at(body, 10) != 1) return format("bars body has %u at offset 10, expected 1", u16_at(body, 10));
      // The start at offset 12 is not limited here, while the count must be 1 to 800.
      const unsigned count = u16_at(body, 14);
      if (count < 1 || count > 800) return format("bars count %u is outside 1..=800", count);
      for (std::size_t i = 16; i < 26; ++i) {
        if (body[i] != 0) return std::string("bars body bytes 16..25 are not zero");
      }
      return std::nullopt;
    }
    case kQuotes: {
      if (body.size() < 10) return format("quotes body is %zu bytes, shorter than its 10-byte head", body.size());
      if (u16_at(body, 0) != 5 || u32_at(&body[2]) != 0 || u16_at(body, 6) != 0) {
        return std::string("quotes body head is not 5, 0, 0");
      }
      const std::size_t n = u16_at(body, 8);
      if (n == 0) return std::string("quotes request for 0 securities");
      // Ten bytes of head, then seven for each security: one for the market and six for the code.
      // Two securities make 24 bytes.
      if (auto bad = expect_size(10 + 7 * n)) return bad;
      for (std::size_t k = 0; k < n; ++k) {
        if (auto bad = market_and_code(body[10 + 7 * k], 11 + 7 * k))
          return "security " + std::to_string(k) + ": " + *bad;
      }
      return std::nullopt;
    }
    case kSecurityCount: {
      if (auto bad = expect_size(6)) return bad;
      if (u16_at(body, 0) > 2) return format("market %u is not 0, 1 or 2", u16_at(body, 0));
      if (u32_at(&body[2]) != kSecurityCountTail) return format("security count tail is 0x%08x", u32_at(&body[2]));
      return std::nullopt;
    }
    case kSecurityList: {
      if (auto bad = expect_size(4)) return bad;
      if (u16_at(body, 0) > 2) return format("market %u is not 0, 1 or 2", u16_at(body, 0));
      return std::nullopt;
    }
    case kTransactions: {
      if (auto bad = expect_size(12)) return bad;
      if (auto bad = market_and_code(u16_at(body, 0), 2)) return bad;
      if (u16_at(body, 10) == 0) return std::string("transactions count 0");
      return std::nullopt;
    }
    default:
      return format("unknown command 0x%04x", command);
  }
}

// Builds the plain reply body for a request that has passed its checks. Only behaviours that alter
// the content act here; those that alter the frame or the connection are left to answer(). Unknown
// securities and the empty behaviour give well-formed bodies without records.
TdxBytes FakeTdxServer::State::reply_body(std::uint16_t command, const TdxBytes& body, TdxBehaviour behaviour) const {
  const bool empty = behaviour == TdxBehaviour::empty;
  switch (command) {
    case kSetup:
      return FakeTdxData::setup_body();
    case kExRights: {
      const std::uint8_t market = body[2];
      const std::string code = code_at(body, 3);
      const FakeSecurity* security = data.find(market, code);
      std::vector<FakeExRights> records;
      if (security != nullptr && !empty) records = data.ex_rights(*security);
      return FakeTdxData::ex_rights_body(market, code, records);
    }
    case kBars: {
      const auto market = static_cast<std::uint8_t>(u16_at(body, 0));
      const FakeSecurity* security = data.find(market, code_at(body, 2));
      // The dereference relies on check() having turned away categories without a period.
      const std::uint8_t period = *period_of_category(u16_at(body, 8));
      std::size_t start = u16_at(body, 12);
      const std::size_t count = u16_at(body, 14);
      std::vector<FakeBar> bars;
      if (security != nullptr && !empty) {
        // Starts count back from the newest bar, so one less shifts the page one bar newer. A
        // client that read 800 bars from 0 and now asks from 800 is served from 799 and gets the
        // last page's oldest bar again. The first page, with start 0, stays as it is.
        if (behaviour == TdxBehaviour::seam_repeat && start > 0) --start;
        bars = data.bars(*security, period, start, count);
        // The second bar takes the first one's date and time but keeps its own prices, so two
        // differing bars share a moment.
        if (behaviour == TdxBehaviour::duplicate_times && bars.size() >= 2) {
          bars[1].date = bars[0].date;
          bars[1].hour = bars[0].hour;
          bars[1].minute = bars[0].minute;
        }
      }
      return FakeTdxData::bars_body(bars, period, security != nullptr && security->wide());
    }
    case kQuotes: {
      std::vector<FakeQuote> quotes;
      const std::size_t n = u16_at(body, 8);
      for (std::size_t k = 0; k < n && !empty; ++k) {
        const FakeSecurity* security = data.find(body[10 + 7 * k], code_at(body, 11 + 7 * k));
        // Unknown securities are left out, so the reply can hold fewer quotes than were asked for,
        // and clients have to match them by market and code.
        if (security == nullptr) continue;
        FakeQuote quote = data.quote(*security);
        if (behaviour == TdxBehaviour::other_market) quote.market = static_cast<std::uint8_t>((quote.market + 1) % 3);
        quotes.push_back(quote);
      }
      TdxBytes out = FakeTdxData::quotes_body(quotes);
      // A real host answers at most what fits one reply.
      while (out.size() > kMaxReply && !quotes.empty()) {
        // Integer division makes each round drop at least one quote, 10 to 9 and 1 to 0, so the
        // loop ends.
        quotes.resize(quotes.size() * 9 / 10);
        out = FakeTdxData::quotes_body(quotes);
      }
      return out;
    }
    case kSecurityCount: {
      const auto listed = data.listings(static_cast<std::uint8_t>(u16_at(body, 0))).size();
      return FakeTdxData::security_count_body(empty ? 0 : static_cast<std::uint16_t>(listed));
    }
    case kSecurityList: {
      const std::vector<FakeListing> all = data.listings(static_cast<std::uint8_t>(u16_at(body, 0)));
      const std::size_t start = u16_at(body, 2);
      // A page size of 0 is raised to 1; otherwise a client paging through the list would get no
      // entries from any start.
      const std::size_t page = std::clamp<std::size_t>(options.list_page, 1, kMaxListPage);
      std::vector<FakeListing> rows;
      if (!empty && start < all.size()) {
        const std::size_t end = std::min(all.size(), start + page);
        rows.assign(all.begin() + static_cast<long>(start), all.begin() + static_cast<long>(end));
      }
      return FakeTdxData::security_list_body(rows);
    }
    case kTransactions: {
      const FakeSecurity* security = data.find(static_cast<std::uint8_t>(u16_at(body, 0)), code_at(body, 2));
      std::vector<FakeTrade> rows;
      if (security != nullptr && !empty) {
        const std::vector<FakeTrade> all = data.trades(*security);
        const std::size_t start = u16_at(body, 8);
        const std::size_t count = u16_at(body, 10);
        if (start < all.size()) {
          // The start counts back from the newest trade while the rows are stored oldest first. Of
          // 480 rows, start 100 and count 200 give end 380 and begin 180, so rows 180 to 379. A
          // count that reaches past the oldest row begins at 0, and a start past it gives no rows.
          const std::size_t end = all.size() - start;
          const std::size_t begin = end > count ? end - count : 0;
          rows.assign(all.begin() + static_cast<long>(begin), all.begin() + static_cast<long>(end));
        }
      }
      return FakeTdxData::transactions_body(rows);
    }
    default:
      return {};
  }
}

// Frames the plain body and sends it as the rule demands. True means the connection can take
// another request; false makes serve() return, and the connection is then closed.
bool FakeTdxServer::State::answer(int fd, std::uint32_t sequence, std::uint16_t command, const TdxBytes& plain,
                                  const TdxRule& rule) {
  const TdxBehaviour behaviour = rule.behaviour;
  if (behaviour == TdxBehaviour::close) return false;
  if (behaviour == TdxBehaviour::silent) {
    std::uint8_t sink[256];
    // Reads and drops what the client sends, so the connection stays open without a reply until
    // the client leaves or stop() shuts the socket down. The dropped bytes are not recorded as
    // requests.
    while (!stopping.load() && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    return false;
  }

  TdxBytes wire = plain;
  std::size_t plain_size = plain.size();
  const bool force_zlib = behaviour == TdxBehaviour::damaged_zlib || behaviour == TdxBehaviour::wrong_sizes;
  if (force_zlib || plain.size() >= options.compress_from) {
    TdxBytes compressed = zlib(plain);
    // A normal reply is sent compressed only when that makes it smaller, so its two sizes differ
    // exactly when the body is compressed. The forced cases use the zlib form even if it is
    // larger.
    if (force_zlib || (!compressed.empty() && compressed.size() < plain.size())) wire = std::move(compressed);
  }
  // The two-byte zlib header stays intact, so decompression gets as far as the first block before
  // it fails.
  if (behaviour == TdxBehaviour::damaged_zlib && wire.size() > 2) wire[2] = 0xFF;  // reserved block type
  // Off by one is enough to contradict the decompressed size. At 65535 it goes down instead, since
  // one more would wrap the 16-bit field to 0.
  if (behaviour == TdxBehaviour::wrong_sizes) plain_size = plain_size < kMaxReply ? plain_size + 1 : plain_size - 1;

  std::uint32_t echoed_sequence = sequence;
  std::uint16_t echoed_command = command;
  if (behaviour == TdxBehaviour::wrong_sequence) echoed_sequence = sequence - 1;
  // Swaps in a command that is known but not the one asked for, also when the request itself was
  // for bars.
  if (behaviour == TdxBehaviour::wrong_command) echoed_command = command == kBars ? kQuotes : kBars;
  std::size_t wire_size = wire.size();
  if (behaviour == TdxBehaviour::huge_wire_size) wire_size = plain_size = kMaxReply;

  TdxBytes frame;
  // The header is 16 bytes: magic 4, a marker 1, sequence 4, a zero byte 1, command 2 and the two
  // sizes at 2 each.
  frame.reserve(16 + wire.size());
  put_u32(frame, behaviour == TdxBehaviour::bad_magic ? 18 : kMagic);
  frame.push_back(0x1C);
  put_u32(frame, echoed_sequence);
  frame.push_back(0x00);
  put_u16(frame, echoed_command);
  put_u16(frame, static_cast<std::uint16_t>(wire_size));
  put_u16(frame, static_cast<std::uint16_t>(plain_size));

  switch (behaviour) {
    case TdxBehaviour::huge_wire_size: {
      // Only the header goes out. The connection then stays open, so a client that believes the
      // size waits for 65535 bytes that do not come.
      if (!send_all(fd, frame.data(), frame.size())) return false;
      std::uint8_t sink[256];
      while (!stopping.load() && ::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      return false;
    }
    case TdxBehaviour::close_mid_body:
      frame.insert(frame.end(), wire.begin(), wire.begin() + static_cast<long>(wire.size() / 2));
      send_all(fd, frame.data(), frame.size());
      return false;
    case TdxBehaviour::trickle: {
      frame.insert(frame.end(), wire.begin(), wire.end());
      // A piece of 0 would never advance the loop below, so it counts as 1.
      const std::size_t piece = std::max<std::size_t>(rule.piece, 1);
      for (std::size_t at = 0; at < frame.size(); at += piece) {
        // The wait falls between pieces, not before the first. The stop flag is checked after it
        // because a stop cuts the wait short.
        if (at > 0 && rule.delay.count() > 0) pause(rule.delay);
        if (stopping.load()) return false;
        if (!send_all(fd, frame.data() + at, std::min(piece, frame.size() - at))) return false;
      }
      return true;
    }
    case TdxBehaviour::delay:
      pause(rule.delay);
      if (stopping.load()) return false;
      [[fallthrough]];
    default:
      frame.insert(frame.end(), wire.begin(), wire.end());
      return send_all(fd, frame.data(), frame.size());
  }
}

// Runs one connection on its own thread until the client leaves, a request breaks the protocol, a
// rule ends it or the server stops. A connection that ends before a full 12-byte head has come is
// not a violation, but one that ends inside a body is.
void FakeTdxServer::State::serve(int fd, std::size_t connection) {
  int setups = 0;
  std::uint32_t last_sequence = 0;
  while (!stopping.load()) {
    std::uint8_t head[12];
    if (!read_exact(fd, head, sizeof head)) return;
    const std::uint8_t marker = head[0];
    const std::uint32_t sequence = u32_at(&head[1]);
    const std::uint16_t length = static_cast<std::uint16_t>(head[6] | (head[7] << 8));
    const std::uint16_t length_again = static_cast<std::uint16_t>(head[8] | (head[9] << 8));
    const std::uint16_t command = static_cast<std::uint16_t>(head[10] | (head[11] << 8));
    std::optional<std::string> bad;
    if (marker != 0x0C) {
      bad = format("request marker 0x%02x is not 0x0c", marker);
    } else if (head[5] != 0x01) {
      bad = format("request byte 5 is 0x%02x, not 0x01", head[5]);
    } else if (length != length_again) {
      bad = format("request length fields differ: %u and %u", length, length_again);
    } else if (length < 2) {
      // The length counts the two command bytes as well as the body, so 2 means an empty body.
      // Anything lower would wrap around in the subtraction below and ask for a huge buffer.
      bad = format("request length %u is below 2", length);
    }
    if (bad) return violation(connection, *bad);
    TdxBytes body(length - 2u);
    if (!read_exact(fd, body.data(), body.size())) {
      return violation(connection, format("connection ended inside a %zu-byte request body", body.size()));
    }
    // The first two requests must be setup with sequence 1 and body 0x01, then sequence 2 and body
    // 0x02. The first real command therefore needs a sequence of 3 or more.
    if (setups < 2) {
      const int expected = setups + 1;
      if (command != kSetup || sequence != static_cast<std::uint32_t>(expected)) {
        bad = format("expected setup request %d with sequence %d, got command 0x%04x sequence %u", expected, expected,
                     command, sequence);
      } else if (body.size() != 1 || body[0] != expected) {
        bad = format("setup request %d body must be the single byte 0x%02x", expected, expected);
      }
      ++setups;
    } else if (command == kSetup) {
      bad = std::string("setup request after the handshake");
    } else if (static_cast<std::uint32_t>(sequence - last_sequence - 1) >= 0x80000000u) {
      // Numbers may skip (a request refused before sending used one up) but never go back.
      bad = format("sequence %u does not rise above %u", sequence, last_sequence);
    } else {
      bad = check(command, body);
    }
    if (bad) return violation(connection, *bad);
    last_sequence = sequence;

    FakeTdxRequest request{connection, sequence, command, body};
    {
      std::lock_guard lock(mutex);
      // Recorded before the reply is sent, so a test that has its reply in hand finds the request
      // in the list.
      requests.push_back(request);
    }
    if (options.on_request) options.on_request(request);

    const TdxRule rule = choose(command);
    if (!answer(fd, sequence, command, reply_body(command, body, rule.behaviour), rule)) return;
  }
}

FakeTdxServer::FakeTdxServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Does all that can fail before it starts the thread, so an error return has only descriptors to
// close and no thread to join.
Result<std::unique_ptr<FakeTdxServer>, std::string> FakeTdxServer::start(FakeTdxOptions options) {
  auto state = std::make_unique<State>(std::move(options));
  std::string error;
  const int fd = open_socket(state->options.port, !state->options.refusing, error);
  if (fd < 0) return make_err(error);
  // With port 0 the system chose the number, so it is read back from the socket. A later change of
  // the refusing mode needs it to open the same port again.
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    error = errno_text("getsockname");
    ::close(fd);
    return make_err(error);
  }
  state->port = ntohs(bound.sin_port);
  state->socket_fd = fd;
  state->refusing = state->options.refusing;
  state->want_refusing = state->refusing;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = errno_text("pipe");
    ::close(fd);
    return make_err(error);
  }
  state->wake_read = pipe_fds[0];
  state->wake_write = pipe_fds[1];
  // The state lives on the heap and only its owner changes below, so this pointer stays good for
  // the threads. Every field is set by now, and the acceptor may read them at once.
  State* raw = state.get();
  state->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<FakeTdxServer>(new FakeTdxServer(std::move(state)));
}

FakeTdxServer::~FakeTdxServer() { stop(); }

std::uint16_t FakeTdxServer::port() const { return state_->port; }

std::string FakeTdxServer::host() const { return "127.0.0.1:" + std::to_string(state_->port); }

// Needs no lock because the data set does not change after construction. The reference is good
// only while the server object lives.
const FakeTdxData& FakeTdxServer::data() const { return state_->data; }

void FakeTdxServer::add_rule(TdxRule rule) {
  std::lock_guard lock(state_->mutex);
  state_->rules.push_back({std::move(rule), 0, 0});
}

void FakeTdxServer::clear_rules() {
  std::lock_guard lock(state_->mutex);
  state_->rules.clear();
}

// Hands the change to the acceptor and waits until it is done, so on success the port already
// refuses or accepts as asked. The wait releases the mutex, which the acceptor needs to apply the
// change.
Result<Unit, std::string> FakeTdxServer::set_refusing(bool refusing) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping.load()) return make_err(std::string("server stopped"));
  state_->want_refusing = refusing;
  ++state_->refusing_requests;
  state_->wake();
  state_->changed.wait(lock, [&] { return state_->refusing_requests == 0 || state_->stopping.load(); });
  if (!state_->refusing_error.empty()) return make_err(state_->refusing_error);
  // The wait can also end because of a stop; the mode then still differs from the one asked for.
  if (state_->refusing != refusing) return make_err(std::string("server stopped"));
  return Unit{};
}

std::vector<FakeTdxRequest> FakeTdxServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<std::string> FakeTdxServer::violations() const {
  std::lock_guard lock(state_->mutex);
  return state_->violations;
}

std::size_t FakeTdxServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

void FakeTdxServer::stop() {
  State& s = *state_;
  // Only the first call does the work, so the destructor can follow an explicit stop() without
  // closing anything twice.
  if (s.stopping.exchange(true)) return;
  {
    // The flag is set outside the mutex, so a waiter may have just read it as false. Taking the
    // mutex here lets that waiter reach its sleep first, and the notification is not lost.
    std::lock_guard lock(s.mutex);
    s.changed.notify_all();
  }
  s.wake();
  // The acceptor goes first: once it has ended, no connection can be added to the list and nobody
  // polls the listening socket.
  if (s.acceptor.joinable()) s.acceptor.join();
  std::list<State::Connection> live;
  {
    std::lock_guard lock(s.mutex);
    for (State::Connection& c : s.live) {
      // Shutting down, rather than closing, makes a thread blocked in recv or send return while
      // the descriptor is still its own.
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    live.swap(s.live);
  }
  // Joined from a local list with the mutex released, because each ending thread takes the mutex
  // for its cleanup. The wake pipe is closed only after this, since those threads write to it
  // last.
  for (State::Connection& c : live) c.thread.join();
  std::lock_guard lock(s.mutex);
  if (s.socket_fd >= 0) ::close(s.socket_fd);
  s.socket_fd = -1;
  ::close(s.wake_read);
  ::close(s.wake_write);
}

}  // namespace corvane_zozi_lib::fakes
