// ai_api: the bodies of ai_api_configure, ai_api_load and ai_api_forget
// (the caller has applied the main-window rule). Each waits for the state's
// profile lock without blocking a worker, runs credential-store calls as
// blocking jobs on `runtime`, and answers `done` exactly once with the
// reply or a bare failure code. The API key never reaches a reply.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "ai_api/api_state.h"
#include "base/result.h"
#include "contracts/ai_api_records.h"
#include "runtime/task_runtime.h"

namespace corvane_zozi_lib::ai_api {

using SnapshotDone = std::function<void(Result<contracts::SettingsSnapshot, std::string_view>)>;
using OptionalSnapshotDone = std::function<void(Result<std::optional<contracts::SettingsSnapshot>, std::string_view>)>;
using UnitDone = std::function<void(Result<Unit, std::string_view>)>;

void configure_profile(runtime::TaskRuntime& runtime, std::shared_ptr<ApiState> state, contracts::Configure input,
                       SnapshotDone done);
void load_active_profile(runtime::TaskRuntime& runtime, std::shared_ptr<ApiState> state, OptionalSnapshotDone done);
void forget_profile(runtime::TaskRuntime& runtime, std::shared_ptr<ApiState> state, UnitDone done);

}  // namespace corvane_zozi_lib::ai_api
