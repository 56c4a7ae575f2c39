/*
 * Starts, stops and hands out the one broker that the state holds, and keeps its runtime file and
 * the remembered preference in step with it. A start gathers the executable path, folder and token
 * first, then starts the broker and records it on disk, and puts it in the state only once every
 * step has succeeded. Each stop moves the broker out of the state, stops it, removes its runtime
 * file and parks it until its threads have ended. These steps run under the state's lock.
 */
#include "ai_mcp/mcp_state.h"

#include <cstdlib>

#include "json/reader.h"
#include "platform/credential_store.h"
#include "platform/process.h"
#include "platform/random.h"

namespace corvane_zozi_lib::ai_mcp {

namespace fs = std::filesystem;

McpEnvironment McpEnvironment::from_process() {
  McpEnvironment environment;
  // The qualified name reaches the free function; the bare name would find the data member of this
  // struct.
  environment.storage_dir = [] { return ai_mcp::storage_dir(); };
  environment.executable = [] { return platform::executable_path(); };
  environment.tokens.random = platform::fill_random;
  if (std::getenv("CORVANE_WORKSPACE_ROOT") == nullptr) {
    environment.tokens.credentials = platform::make_secret_service_store();
  }
  return environment;
}

McpState::McpState() : McpState(McpEnvironment::from_process()) {}

McpState::McpState(McpEnvironment environment) : environment_(std::move(environment)) {}

// The brokers kept meanwhile go with the state, each waiting for its threads.
McpState::~McpState() { stop_server(*this); }

namespace {

// Keeps a stopped broker until its threads have ended, and lets go of those
// that have (their destruction then waits for no more than a thread's exit).
void keep_until_ended(std::vector<std::shared_ptr<broker::Broker>>& stopped, std::shared_ptr<broker::Broker> broker) {
  // The sweep comes before the new broker is added, so that one is first looked at on a later
  // call.
  std::erase_if(stopped, [](const std::shared_ptr<broker::Broker>& held) { return held->ended(); });
  if (broker) stopped.push_back(std::move(broker));
}

}  // namespace

Result<bool, Code> enabled(const McpState& state) {
  auto dir = state.environment().storage_dir();
  if (!dir) return make_err(dir.error());
  return load_preferences(*dir);
}

Result<contracts::McpRuntimeInfo, Code> start(McpState& state, McpEventSink sink, bool remember) {
  std::lock_guard lock(state.lock_);
  const McpEnvironment& environment = state.environment_;
  if (state.broker_) {
    if (!state.broker_->stopped()) return make_err(kAlreadyRunning);
    // The broker's listener failed for good: it serves nobody any more, so
    // a new start replaces it.
    if (auto dir = environment.storage_dir()) remove_runtime_file(*dir, state.broker_->server_id());
    // The move leaves broker_ empty, so if a later step of this start fails, the state holds no
    // broker and the next start begins afresh.
    keep_until_ended(state.stopped_brokers_, std::move(state.broker_));
  }
  auto executable = environment.executable();
  if (!executable) return make_err(kExecutableUnavailable);
  std::string executable_text = executable->string();
  // The path goes into the runtime info, which takes UTF-8 text. Checking it before the broker
  // starts means that a failure here has nothing to undo.
  if (!json::is_valid_utf8(executable_text)) return make_err(kExecutableUnavailable);

  auto dir = environment.storage_dir();
  if (!dir) return make_err(dir.error());
  // The token must exist before the broker starts, because the broker takes it over.
  auto token = ensure_pairing_token(environment.tokens, *dir);
  if (!token) return make_err(token.error());

  auto started = broker::start_server(std::move(sink), std::move(token).value());
  if (!started) return make_err(kStartFailed);
  std::shared_ptr<broker::Broker> running = std::move(started).value();

  auto runtime_file = write_runtime_endpoint(*dir, running->server_id(), running->port());
  if (!runtime_file) {
    // From here on the broker is running but not yet in the state, so each failing step has to
    // stop it itself before returning.
    broker::stop(*running);
    return make_err(runtime_file.error());
  }
  if (remember) {
    if (auto saved = save_preferences(*dir, true); !saved) {
      broker::stop(*running);
      // The runtime file is already on disk at this point, and leaving it would send bridges to a
      // broker that has been stopped.
      remove_runtime_file(*dir, running->server_id());
      return make_err(saved.error());
    }
  }
  std::string runtime_text = runtime_file->string();
  if (!json::is_valid_utf8(runtime_text)) {
    broker::stop(*running);
    remove_runtime_file(*dir, running->server_id());
    return make_err(kRuntimeInvalid);
  }
  contracts::McpRuntimeInfo info = broker::runtime_info(*running, std::move(executable_text), std::move(runtime_text));
  // The info is built first, since this move empties running.
  state.broker_ = std::move(running);
  return info;
}

Result<Unit, Code> stop(McpState& state, std::string_view server_id, bool disable) {
  std::lock_guard lock(state.lock_);
  if (!state.broker_ || state.broker_->server_id() != server_id) return make_err(kNotRunning);
  // A missing folder matters only when the preference must be saved; a plain stop goes on and
  // merely skips removing the runtime file.
  auto dir = state.environment_.storage_dir();
  if (disable) {
    if (!dir) return make_err(dir.error());
    // Saving comes before the broker is touched, so after a failure it is still running and still
    // held, and the stop can be tried again.
    if (auto saved = save_preferences(*dir, false); !saved) return make_err(saved.error());
  }
  std::shared_ptr<broker::Broker> running = std::move(state.broker_);
  broker::stop(*running);
  if (dir) remove_runtime_file(*dir, running->server_id());
  keep_until_ended(state.stopped_brokers_, std::move(running));
  return Unit{};
}

Result<Unit, Code> reset_credentials(McpState& state) {
  {
    std::lock_guard lock(state.lock_);
    // A held broker that has stopped by itself does not block the reset.
    if (state.broker_ && !state.broker_->stopped()) return make_err(kRunning);
  }
  auto dir = state.environment_.storage_dir();
  if (!dir) return make_err(dir.error());
  return reset_pairing_token(state.environment_.tokens, *dir);
}

Result<std::shared_ptr<broker::Broker>, Code> server_for(McpState& state, std::string_view server_id) {
  std::lock_guard lock(state.lock_);
  // The match is by id alone: a broker that has stopped by itself is still handed out until a
  // start or stop takes it from the state.
  if (!state.broker_ || state.broker_->server_id() != server_id) return make_err(kNotRunning);
  return state.broker_;
}

void stop_server(McpState& state) {
  std::lock_guard lock(state.lock_);
  std::shared_ptr<broker::Broker> running = std::move(state.broker_);
  // A second call finds nothing held and returns here, so the destructor may follow an explicit
  // stop.
  if (!running) return;
  broker::stop(*running);
  if (auto dir = state.environment_.storage_dir()) remove_runtime_file(*dir, running->server_id());
  keep_until_ended(state.stopped_brokers_, std::move(running));
}

bool deliver_event(host::Channel& channel, const contracts::McpConnectionEvent& event) {
  return channel.send(contracts::encode_mcp_connection_event(event));
}

McpEventSink channel_sink(std::shared_ptr<host::Channel> channel) {
  // The closure shares ownership of the channel, which therefore lives at least as long as the
  // sink and its copies.
  return [channel = std::move(channel)](const contracts::McpConnectionEvent& event) {
    return deliver_event(*channel, event);
  };
}

}  // namespace corvane_zozi_lib::ai_mcp
