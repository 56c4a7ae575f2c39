#include "ai_mcp/stdio/stdio_bridge.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "ai_mcp/broker/broker.h"
#include "ai_mcp/broker/id_scanner.h"
#include "ai_mcp/broker/line_reader.h"
#include "ai_mcp/broker/pairing.h"
#include "ai_mcp/broker/protocol.h"
#include "contracts/mcp_records.h"
#include "json/reader.h"
#include "platform/loopback.h"
#include "platform/owned_file.h"
#include "platform/random.h"
#include "platform/std_streams.h"
#include "platform/threads.h"

namespace corvane_zozi_lib::ai_mcp::stdio {

namespace {

using Connection = std::shared_ptr<platform::LoopbackStream>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRuntimePathLimit = 4096;
constexpr std::size_t kRuntimeFileLimit = 8192;
constexpr std::chrono::milliseconds kRuntimeSearch = 10s;
constexpr std::chrono::milliseconds kRuntimeRetry = 100ms;
constexpr std::chrono::milliseconds kRuntimeConnect = 400ms;
constexpr std::chrono::milliseconds kPortConnect = 3s;
constexpr std::chrono::milliseconds kBridgeReadPoll = 1s;
constexpr std::chrono::milliseconds kBridgeWriteStall = 3s;
constexpr std::size_t kBrokerLineLimit = kReplyLimit;

constexpr std::string_view kGenericMessage = "Corvane MCP: connection closed or invalid local configuration";

Err<std::string> fail(std::string_view reason) { return make_err(std::string(reason)); }

// An environment variable as text; a value that is not UTF-8 counts as absent.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !json::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// "+"? followed by decimal digits, from 1 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A listener of another user is never paired with (where the system can
// tell; elsewhere the pairing proof stands alone).
bool listener_of_another_user(const platform::LoopbackStream& connection) {
  return connection.listener_owner() == platform::LoopbackStream::PeerOwner::other_user;
}

// One look at the runtime file: the connection to the broker it names.
std::optional<Connection> try_runtime_file(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  const std::string name = path.filename().string();
  if (!json::is_valid_utf8(name) || name != "mcp-runtime-v1.json") return std::nullopt;
  // A link, a file of another user or one that others may write could send
  // the token to somebody else's port.
  auto read = platform::read_owned_file(path, kRuntimeFileLimit);
  if (!read || read->status != platform::OwnedFileStatus::ok) return std::nullopt;
  auto endpoint = contracts::decode_runtime_endpoint(read->contents);
  if (!endpoint || endpoint->version != contracts::kMcpRecordVersion || endpoint->port == 0 ||
      !is_hex_digits(endpoint->server_id, 32)) {
    return std::nullopt;
  }
  auto connection = platform::connect_loopback(endpoint->port, kRuntimeConnect);
  if (!connection || listener_of_another_user(**connection)) return std::nullopt;
  return std::move(connection).value();
}

Result<Connection, std::string> find_broker() {
  if (auto runtime_file = environment_text("CORVANE_MCP_RUNTIME_FILE")) {
    if (runtime_file->size() > kRuntimePathLimit ||
        runtime_file->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return fail("runtime file path refused");
    }
    const std::filesystem::path path(*runtime_file);
    const auto deadline = std::chrono::steady_clock::now() + kRuntimeSearch;
    for (;;) {
      if (auto connection = try_runtime_file(path)) return std::move(*connection);
      if (std::chrono::steady_clock::now() >= deadline) return fail("no broker through the runtime file");
      std::this_thread::sleep_for(kRuntimeRetry);
    }
  }
  auto port_text = environment_text("CORVANE_MCP_PORT");
  if (!port_text) return fail("no runtime file and no port");
  auto port = parse_port(*port_text);
  if (!port) return fail("invalid port");
  auto connection = platform::connect_loopback(*port, kPortConnect);
  if (!connection) return fail("connection refused");
  if (listener_of_another_user(**connection)) return fail("listener of another user");
  return std::move(connection).value();
}

// The broker's refusal for its session limit, as the failure text.
std::optional<std::string> session_limit_refusal(std::string_view reply) {
  auto value = json::read(reply);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* error = value->find("error");
  if (!error || !error->is_string() || error->as_string() != "session_limit") return std::nullopt;
  const json::Value* limit = value->find("limit");
  const std::uint64_t shown = limit && limit->type() == json::Type::unsigned_integer ? limit->as_u64() : 0;
  return std::string(kSessionLimitPrefix) + std::to_string(shown);
}

// The handshake of pairing.h from the bridge's side: success once the broker
// has proven that it holds the token and has taken the bridge's proof.
Result<Unit, std::string> pair(platform::LoopbackStream& connection, BufferedReader& from_broker,
                               std::string_view token) {
  const auto deadline = Clock::now() + kPairingDeadline;
  const auto next_line = [&]() -> Result<std::string, std::string> {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return fail("no pairing reply");
    auto line = read_line_limited(from_broker, kPairingLineLimit, nullptr, left);
    if (!line || !*line) return fail("no pairing reply");
    if (auto refusal = session_limit_refusal(**line)) return make_err(std::move(*refusal));
    return std::move(**line);
  };
  const auto send_line = [&](std::string line) {
    line.push_back('\n');
    return connection.write_all(line, kBridgeWriteStall).status == platform::IoStatus::ok;
  };

  auto nonce = fresh_pairing_nonce(platform::fill_random);
  if (!nonce) return fail("no randomness");
  if (!send_line(contracts::encode_pairing_hello(*nonce))) return fail("pairing line not written");
  auto challenge_line = next_line();
  if (!challenge_line) return make_err(std::move(challenge_line).error());
  auto challenge = contracts::decode_pairing_challenge(*challenge_line);
  if (!challenge || !is_pairing_nonce(challenge->nonce)) return fail("pairing refused");
  const PairingTranscript transcript{*nonce, challenge->nonce, connection.local_port(), connection.remote_port()};
  if (!pairing_proof_matches(challenge->proof, token, PairingRole::broker, transcript)) {
    return fail("the broker did not prove the token");
  }
  if (!send_line(contracts::encode_pairing_proof(pairing_proof(token, PairingRole::bridge, transcript)))) {
    return fail("pairing line not written");
  }
  auto ready = next_line();
  if (!ready) return make_err(std::move(ready).error());
  if (*ready != kReadyLine) return fail("pairing refused");
  return Unit{};
}

// Writes one line and LF to standard output. The relay and the input pump
// both write lines; the lock keeps them whole.
bool write_stdout_line(std::string line) {
  static std::mutex lines;
  line.push_back('\n');
  std::lock_guard lock(lines);
  return platform::write_stdout(line);
}

// Standard input to the broker, until either ends or the relay is over; then
// the connection is shut down, which ends the relay on the calling thread.
// Input lines have no line time: the client that started the bridge owns it
// and may pause in the middle of a large line while its own process is busy;
// it ends the session by closing the input.
void stdin_pump(Connection connection, const std::atomic<bool>* relay_over) {
  platform::name_current_thread("cv-mcp-stdin");
  platform::StdinSource input;
  BufferedReader reader(input, kReadPoll, std::nullopt);
  TopLevelIdScanner overlong;
  const OverlongSink overlong_sink = [&overlong](std::string_view bytes) { overlong.feed(bytes); };
  for (;;) {
    // Any bytes: the broker answers a line it cannot read, and the connection
    // stays. A line the broker could not take either is answered here, as the
    // broker would answer it.
    overlong = {};
    auto line =
        read_line_limited(reader, kClientLineLimit, relay_over, std::nullopt, LineText::any_bytes, overlong_sink);
    if (!line && line.error() == LineError::too_long) {
      if (!write_stdout_line(broker::overlong_line_refusal(overlong))) break;
      continue;
    }
    if (!line || !*line) break;
    (*line)->push_back('\n');
    if (connection->write_all(**line, kBridgeWriteStall).status != platform::IoStatus::ok) break;
  }
  connection->shutdown_both();
}

// The broker to standard output, until the broker's stream ends.
Result<Unit, std::string> relay_broker_lines(BufferedReader& from_broker) {
  for (;;) {
    auto line = read_line_limited(from_broker, kBrokerLineLimit, nullptr, std::nullopt);
    if (!line) return fail("broker line refused");
    if (!*line) return Unit{};
    if (!write_stdout_line(std::move(**line))) return fail("standard output closed");
  }
}

}  // namespace

Result<Unit, std::string> run_bridge() {
  auto token = environment_text("CORVANE_MCP_TOKEN");
  if (!token || !is_pairing_token(*token)) return fail("missing or malformed token");
  auto found = find_broker();
  if (!found) return make_err(std::move(found).error());
  Connection connection = std::move(found).value();

  BufferedReader from_broker(*connection, kBridgeReadPoll);
  if (auto paired = pair(*connection, from_broker, *token); !paired) return paired;

  // Joined before the bridge returns, so the pump never runs into the
  // process's exit: standard input is polled, so the pump sees the flag
  // within a poll interval even while no byte arrives.
  std::atomic<bool> relay_over{false};
  std::thread pump;
  try {
    pump = std::thread(stdin_pump, connection, &relay_over);
  } catch (const std::system_error&) {
    return fail("input pump not started");
  }
  auto relayed = relay_broker_lines(from_broker);
  relay_over.store(true, std::memory_order_release);
  // A pump stalled writing to the broker fails at once.
  connection->shutdown_both();
  pump.join();
  return relayed;
}

int run_mcp_stdio() {
  platform::ignore_sigpipe();
  auto outcome = run_bridge();
  if (outcome) return 0;
  const std::string& reason = outcome.error();
  if (reason.starts_with(kSessionLimitPrefix)) {
    std::string_view limit = std::string_view(reason).substr(kSessionLimitPrefix.size());
    limit = limit.substr(0, limit.find(':'));
    std::fprintf(stderr, "Corvane MCP: session limit reached (limit %.*s); close an unused MCP client and retry\n",
                 static_cast<int>(limit.size()), limit.data());
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kGenericMessage.size()), kGenericMessage.data());
  }
  return 1;
}

}  // namespace corvane_zozi_lib::ai_mcp::stdio
