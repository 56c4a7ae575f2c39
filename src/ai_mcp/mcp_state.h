// ai_mcp: the native control surface of the MCP bridge. McpState holds at
// most one running broker; the operations below are the bodies of the
// ai_mcp_ commands (the command layer applies the window rule first) and of
// the page clean-up. Failures are bare codes (mcp_files.h).
//
// Thread-safety: the state's lock serialises start, stop, the running check
// of reset_credentials, server_for and stop_server; start holds it for its
// whole run (files, credential store, broker start). enabled takes no lock.
// Lock order: the state's lock before any lock inside the broker; broker
// threads never take it.
// Lifetime: a stopped broker is kept until its threads have ended (looked at
// on the next start or stop), and the state's destruction waits for every
// broker's threads, so none of them outlives the state.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ai_mcp/broker/broker.h"
#include "ai_mcp/mcp_files.h"
#include "ai_mcp/pairing_token.h"
#include "base/result.h"
#include "contracts/mcp_records.h"
#include "host/host.h"

namespace corvane_zozi_lib::ai_mcp {

// What the bridge needs of its surroundings; a seam for tests.
struct McpEnvironment {
  std::function<Result<std::filesystem::path, Code>()> storage_dir;
  TokenStore tokens;
  std::function<Result<std::filesystem::path, std::error_code>()> executable;

  // The program's own: the workspace storage root, the running executable,
  // the system random source, and the token in the token file when
  // CORVANE_WORKSPACE_ROOT is present (whatever its value), else in the
  // desktop's credential store.
  static McpEnvironment from_process();
};

class McpState {
 public:
  McpState();
  explicit McpState(McpEnvironment environment);
  // Stops the running broker, if any.
  ~McpState();
  McpState(const McpState&) = delete;
  McpState& operator=(const McpState&) = delete;

  const McpEnvironment& environment() const { return environment_; }

 private:
  friend Result<contracts::McpRuntimeInfo, Code> start(McpState&, McpEventSink, bool);
  friend Result<Unit, Code> stop(McpState&, std::string_view, bool);
  friend Result<Unit, Code> reset_credentials(McpState&);
  friend Result<std::shared_ptr<broker::Broker>, Code> server_for(McpState&, std::string_view);
  friend void stop_server(McpState&);

  McpEnvironment environment_;
  std::mutex lock_;
  std::shared_ptr<broker::Broker> broker_;
  std::vector<std::shared_ptr<broker::Broker>> stopped_brokers_;  // still winding down
};

// ai_mcp_enabled: the remembered preference.
Result<bool, Code> enabled(const McpState& state);

// ai_mcp_start: makes or reads the pairing token, starts a broker that hands
// its events to `sink`, writes the runtime file and (with `remember`) the
// preference. A held broker that has stopped by itself is replaced.
Result<contracts::McpRuntimeInfo, Code> start(McpState& state, McpEventSink sink, bool remember);

// ai_mcp_stop: stops the broker named `server_id` (kNotRunning otherwise),
// after saving enabled = false when `disable` is set.
Result<Unit, Code> stop(McpState& state, std::string_view server_id, bool disable);

// ai_mcp_reset_credentials: forgets the pairing token; kRunning while a
// broker runs.
Result<Unit, Code> reset_credentials(McpState& state);

// The running broker if its server id is `server_id`, else kNotRunning. The
// reference stays usable after a stop (the broker then reports failures).
Result<std::shared_ptr<broker::Broker>, Code> server_for(McpState& state, std::string_view server_id);

// Stops the running broker, if any, and removes its runtime file. Never fails.
void stop_server(McpState& state);

// Sends the event over `channel` as JSON; true when the channel accepted it.
bool deliver_event(host::Channel& channel, const contracts::McpConnectionEvent& event);

// The broker's event sink around a channel the page passed to ai_mcp_start.
McpEventSink channel_sink(std::shared_ptr<host::Channel> channel);

}  // namespace corvane_zozi_lib::ai_mcp
