// lib: the command dispatcher, the one handler the host hands every command
// call to. It matches the name exactly against the 49 commands, runs a
// synchronous command on the calling thread before it returns, and moves a
// task command whole into a task on the runtime (its inputs are gathered
// there). A handled call is answered exactly once; an unknown name is not
// touched (the host answers with its not-found text).
// Thread-safety: keeps no state of its own; call from the host's main thread.
#pragma once

#include "host/host.h"
#include "lib/invocation.h"
#include "runtime/task_runtime.h"

namespace corvane_zozi_lib::lib {

// What a synchronous command answers when its body throws: for the AppError
// form {"command_failed", "命令异常结束：" + description}, else the bare code.
inline constexpr FaultForm kSyncFault{"command_failed", "命令异常结束："};

// Runs a synchronous command's body; an exception becomes the call's answer
// (kSyncFault) instead of leaving the handler.
void run_sync(Invocation& invocation, void (*run)(Invocation&));

class Dispatcher {
 public:
  Dispatcher(host::AppHandle& app, runtime::TaskRuntime& runtime) : app_(app), runtime_(runtime) {}

  // Returns whether the name is one of the application's commands.
  bool invoke_handler(host::CommandCall call);

  // As a host::CommandHandler.
  host::CommandHandler handler() {
    return [this](host::CommandCall call) { return invoke_handler(std::move(call)); };
  }

 private:
  host::AppHandle& app_;
  runtime::TaskRuntime& runtime_;
};

}  // namespace corvane_zozi_lib::lib
