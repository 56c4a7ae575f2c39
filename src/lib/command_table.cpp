/*
 * Builds the process-wide command list on the first call to all_commands, by letting each family
 * append its rows, and returns that same list afterwards.
 */
#include "lib/command_table.h"

namespace corvane_zozi_lib::lib {

const CommandList& all_commands() {
  // A function-local static is initialised once even when first calls race.
  static const CommandList* commands = [] {
    auto* list = new CommandList;  // leaked: read by task threads until exit
    add_workspace_commands(*list);
    add_market_commands(*list);
    add_realtime_commands(*list);
    add_market_query_commands(*list);
    add_user_data_commands(*list);
    add_ai_api_commands(*list);
    add_ai_result_commands(*list);
    add_ai_mcp_commands(*list);
    return list;
  }();
  return *commands;
}

}  // namespace corvane_zozi_lib::lib
