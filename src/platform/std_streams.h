// platform: the process's standard input and output as raw byte streams,
// for the MCP stdio bridge. Standard input is waited on with poll, so a
// reader can keep time while no byte arrives; standard output is written
// with write(2), so every write reaches the pipe at once (no user-space
// buffer to flush).
// Thread-safety: one thread reads standard input and one writes standard
// output; the two may run at the same time.
#pragma once

#include <string_view>

#include "platform/loopback.h"

namespace corvane_zozi_lib::platform {

// Standard input (descriptor 0) as a byte source.
class StdinSource final : public ByteSource {
 public:
  IoResult read_some(std::span<char> out, std::chrono::milliseconds timeout) override;
};

// Writes every byte to standard output (descriptor 1); false on failure.
bool write_stdout(std::string_view bytes);

// Writing to a closed pipe or socket fails with EPIPE instead of ending the
// process with SIGPIPE.
void ignore_sigpipe();

}  // namespace corvane_zozi_lib::platform
