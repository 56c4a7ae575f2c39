// ai_api: the bodies of ai_api_start and ai_api_next (the caller has applied
// the main-window rule; ai_api_cancel is ApiState::cancel) and the request
// task. A started request runs its exchange on a thread of the runtime's
// blocking pool under the request deadline, hands its events over through
// the request's channel and ends with "done", an "error" event, or nothing
// when cancelled. Each body answers `done` exactly once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ai_api/api_state.h"
#include "base/result.h"
#include "contracts/ai_api_records.h"
#include "json/value.h"
#include "runtime/task_runtime.h"

namespace corvane_zozi_lib::ai_api {

inline constexpr std::size_t kRequestIdBytes = 36;

// 36 bytes of 0-9, a-f, A-F and "-", in any order.
bool valid_request_id(std::string_view id);

using StartDone = std::function<void(Result<Unit, std::string_view>)>;
using NextDone = std::function<void(Result<contracts::ApiEvent, std::string_view>)>;

// "invalid_request", "configuration_stale", "request_too_large", "api_busy",
// "request_conflict".
void start_request(runtime::TaskRuntime& runtime, std::shared_ptr<ApiState> state, std::string request_id,
                   std::string profile_revision, json::Value payload, StartDone done);

// The request's next event; "request_closed" (unknown, ended, or cancelled
// while waiting) or "api_busy" (another read of the same request waits).
void next_event(runtime::TaskRuntime& runtime, std::shared_ptr<ApiState> state, std::string request_id, NextDone done);

}  // namespace corvane_zozi_lib::ai_api
