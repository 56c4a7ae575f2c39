// ai_mcp: the MCP broker. Only the state object's type exists so far.
#pragma once

namespace corvane_zozi_lib::ai_mcp {

class McpState {};

}  // namespace corvane_zozi_lib::ai_mcp
