// lib: the table of the application's 49 commands. Each family of commands
// lives in lib/commands/<family>.cpp with its handlers; this header is what
// the dispatcher and the families share.
#pragma once

#include <string_view>
#include <vector>

#include "lib/invocation.h"

namespace corvane_zozi_lib::lib {

enum class Mode {
  sync,  // handled on the calling (main) thread before the dispatcher returns
  task,  // moved whole into a task on the shared runtime
};

struct CommandSpec {
  std::string_view name;
  Mode mode;
  RejectionForm form;
  void (*run)(Invocation&);
  FaultForm fault;  // task commands only
};

using CommandList = std::vector<CommandSpec>;

// One per family, each appending its commands.
void add_workspace_commands(CommandList& out);
void add_market_commands(CommandList& out);
void add_realtime_commands(CommandList& out);
void add_market_query_commands(CommandList& out);
void add_user_data_commands(CommandList& out);
void add_ai_api_commands(CommandList& out);
void add_ai_result_commands(CommandList& out);
void add_ai_mcp_commands(CommandList& out);

// All 49, family by family.
const CommandList& all_commands();

}  // namespace corvane_zozi_lib::lib
