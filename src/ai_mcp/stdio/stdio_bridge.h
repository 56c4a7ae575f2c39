// ai_mcp/stdio: the program's --mcp-stdio mode. An outside MCP client starts
// the executable this way; the bridge finds the running application's broker
// (through the runtime file named by CORVANE_MCP_RUNTIME_FILE, waiting up to
// 10 s for it, or at the port in CORVANE_MCP_PORT), pairs by proving the
// token in CORVANE_MCP_TOKEN after the broker has proven it (the token itself
// is never sent; ai_mcp/broker/pairing.h) and never with a listener of
// another user, then relays lines both ways without looking inside them:
// standard input to the broker on the thread "cv-mcp-stdin", the broker to
// standard output on the calling thread. An input line too long for the
// broker is skipped and answered on standard output as the broker answers
// one (its id looked for while skipping). No window, no display. The input
// thread has ended when run_bridge returns.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane_zozi_lib::ai_mcp::stdio {

// Failure texts of the bridge; a refusal for the session limit is
// "mcp_session_limit:<limit>".
inline constexpr std::string_view kSessionLimitPrefix = "mcp_session_limit:";

// The whole bridge: success when the broker's stream ends cleanly after
// pairing, else a failure text.
Result<Unit, std::string> run_bridge();

// The process's answer: 0 on success; 1 after printing the session-limit
// message or the generic message on standard error.
int run_mcp_stdio();

}  // namespace corvane_zozi_lib::ai_mcp::stdio
