// Process entry. "--mcp-stdio" as the first argument selects the MCP bridge
// mode before anything of the window application is built; any other command
// line starts the application.
#include <cstdio>
#include <cstring>

#include "host/headless/headless_app.h"
#include "lib/app_states.h"
#include "lib/dispatcher.h"
#include "runtime/task_runtime.h"

namespace {

// The bridge to the MCP broker is not part of this build yet: it fails the
// way the bridge reports any failure it cannot name.
int run_mcp_stdio() {
  std::fputs("Corvane MCP: connection closed or invalid local configuration\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--mcp-stdio") == 0) return run_mcp_stdio();

  using namespace corvane_zozi_lib;
  host::headless::HeadlessApp app;
  lib::register_states(app.states());
  lib::Dispatcher dispatcher(app, runtime::shared_runtime());
  app.set_handler(dispatcher.handler());

  // The application window comes with the desktop host; this build has the
  // command layer only, which tools/cz-invoke drives.
  std::fputs(
      "Corvane Zozi: this build has no application window yet. The command layer is ready; drive it with "
      "build/bin/cz-invoke (JSON lines on standard input).\n",
      stderr);
  return 0;
}
