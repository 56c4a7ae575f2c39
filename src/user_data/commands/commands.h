// user_data::commands: the work behind the ten user-data commands - the
// library steps run after UserDataState::open, the folder pick around the
// folder picker, the read requests (begin, claim, run, cancel, with their
// validation table, the limit of 4 and the 30 s deadline) and cancel_all,
// which the main window's clean-up runs on every page load.
//
// Every failure is a bare "data_" code. The window rule belongs to the
// command layer; these functions assume the caller is the main window.
// The flows (run_library_command, pick_folder, execute_request) hand their
// file work to the task runtime's blocking pool and answer through `done`
// exactly once, on a runtime thread (or at once on the calling thread for an
// early failure). begin_request, cancel_request and cancel_all do no file
// work and are meant for the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "contracts/user_data_changes.h"
#include "contracts/user_data_replies.h"
#include "contracts/user_data_requests.h"
#include "json/value.h"
#include "platform/folder_picker.h"
#include "runtime/task_runtime.h"
#include "user_data/state/user_data_state.h"

namespace corvane_zozi_lib::user_data::commands {

inline constexpr std::string_view kWindowDenied = "data_window_denied";
inline constexpr std::string_view kTimeout = "data_timeout";
inline constexpr std::string_view kRequestClosed = "data_request_closed";
inline constexpr std::string_view kInvalidIo = "data_invalid_io";
inline constexpr std::string_view kPickerCancelled = "data_picker_cancelled";
inline constexpr std::string_view kReadFailed = "data_read_failed";

inline constexpr std::chrono::seconds kRequestLifetime{30};
inline constexpr std::size_t kPendingRequestLimit = 4;
// Replies of this size or more say in a diagnostic line how long their text
// took to write (user_data.reply_written bytes=… write_ms=…): the writer's
// time inside the process that answers, beside the benchmarks' figure.
inline constexpr std::size_t kTimedReplyBytes = 256 * 1024;
inline constexpr std::string_view kPickTitle = "添加我的数据 · 只选择数据目录";

// Read-request bounds.
inline constexpr std::size_t kMaxRevisionBytes = 256;
inline constexpr std::size_t kMaxSqlBytes = 32'768;
inline constexpr std::size_t kMaxSqlParameters = 128;
inline constexpr std::size_t kMaxSqlStringParameterBytes = 16'384;
inline constexpr std::uint64_t kMaxRowLimit = 12'000;
inline constexpr std::size_t kMaxColumns = 128;
inline constexpr std::size_t kMaxColumnNameBytes = 256;
inline constexpr double kMaxSafeInteger = 9'007'199'254'740'991.0;

// A command's answer: the reply's JSON text, or a code.
using Answer = Result<std::string, std::string>;
using Done = std::function<void(Answer)>;

// --- library commands -------------------------------------------------------

// The step of one library command, run under the gate after open().
using LibraryStep = std::function<Answer(library::SourceLibrary&)>;

// Samples the generation, runs open() and `step` on the blocking pool, and
// answers: data_storage_failed when the job fails, data_cancelled when the
// generation moved meanwhile (whatever the step did), else the step's answer.
void run_library_command(runtime::TaskRuntime& runtime, const std::shared_ptr<state::UserDataState>& state,
                         LibraryStep step, Done done);

// The steps of user_data_list, _source, _prepare, _commit, _rollback, _finish.
LibraryStep list_step();
LibraryStep source_step(std::string source_id, std::string revision);
LibraryStep prepare_step(std::string source_id, std::string revision, contracts::Change change);
LibraryStep commit_step(std::string ticket_id);
LibraryStep rollback_step(std::string ticket_id);
LibraryStep finish_step(std::string ticket_id);

// --- folder picks ----------------------------------------------------------------

// The reservation of the single pick slot; destroying it frees the slot if
// it still holds this pick's token.
class PickContext {
 public:
  PickContext(std::shared_ptr<state::UserDataState> state, std::string token,
              std::optional<std::pair<std::string, std::string>> replacement, std::uint64_t begin_generation);
  PickContext(PickContext&&) = default;
  PickContext& operator=(PickContext&&) = delete;
  PickContext(const PickContext&) = delete;
  ~PickContext();

  const std::string& token() const { return token_; }
  const std::optional<std::pair<std::string, std::string>>& replacement() const { return replacement_; }
  std::uint64_t begin_generation() const { return begin_generation_; }
  const std::shared_ptr<state::UserDataState>& state() const { return state_; }

 private:
  std::shared_ptr<state::UserDataState> state_;
  std::string token_;
  std::optional<std::pair<std::string, std::string>> replacement_;
  std::uint64_t begin_generation_;
};

// Reserves the pick slot (data_busy while another pick runs); with a
// replacement id, remembers that source's current revision.
Result<PickContext, std::string> begin_pick(const std::shared_ptr<state::UserDataState>& state,
                                            const std::optional<std::string>& replacement_id);

// Opens and checks the chosen folder, then registers it while the pick is
// still current. No folder: nothing (after the same currency check).
Result<std::optional<contracts::SourceSummary>, std::string> register_picked_root_blocking(
    PickContext context, const std::optional<std::filesystem::path>& folder);

// The whole pick: open, begin_pick, the picker (data_picker_cancelled when it
// never answers or is missing), the registration. Answers the
// SourceSummary, or null when the user chose nothing.
void pick_folder(runtime::TaskRuntime& runtime, const std::shared_ptr<state::UserDataState>& state,
                 std::shared_ptr<platform::FolderPicker> picker, std::optional<std::string> replacement_id, Done done);

// --- read requests ---------------------------------------------------------------

// The validation table: the path rule (data_path_denied), then the bounds
// (data_budget_exceeded for list and read, data_invalid_io for sqlite and
// parquet).
Result<Unit, std::string> validate_operation(const contracts::FileOperation& operation);

// data_cancelled (cancelled, or the generation moved), data_revoked,
// data_timeout, in that order.
Result<Unit, std::string> check_request_live(const state::PendingRequest& request);

Result<std::string, std::string> begin_request(state::UserDataState& state, const contracts::DataRequest& input);
void cancel_request(state::UserDataState& state, std::string_view request_id);

// The right to run one request; dropping it removes the request from the
// table (if the entry is still this request).
class ClaimedRequest {
 public:
  ClaimedRequest(std::string id, std::shared_ptr<state::PendingRequest> request,
                 std::shared_ptr<state::UserDataState> state);
  ClaimedRequest(ClaimedRequest&& other) noexcept = default;
  ClaimedRequest& operator=(ClaimedRequest&&) = delete;
  ClaimedRequest(const ClaimedRequest&) = delete;
  ~ClaimedRequest();

  const std::shared_ptr<state::PendingRequest>& request() const { return request_; }
  const std::shared_ptr<state::UserDataState>& state() const { return state_; }

 private:
  std::string id_;
  std::shared_ptr<state::PendingRequest> request_;
  std::shared_ptr<state::UserDataState> state_;
};

// data_request_closed for an unknown id, the liveness code of a dead one,
// data_conflict when it is already running.
Result<ClaimedRequest, std::string> claim_request(const std::shared_ptr<state::UserDataState>& state,
                                                  std::string_view request_id);

// The blocking job: runs the operation (list and read here, sqlite and
// parquet through the state's format reader) and consumes the claim.
Result<json::Value, std::string> run_operation(ClaimedRequest claim);

// The body of user_data_execute: claim, then the job raced against the
// request's deadline (data_timeout at the deadline, the job left to finish
// on its own); a result that arrives after the request died is dropped.
void execute_request(runtime::TaskRuntime& runtime, const std::shared_ptr<state::UserDataState>& state,
                     std::string_view request_id, Done done);

// --- clean-up ---------------------------------------------------------------------

// Raises the generation, ends every pending request and, when the library
// lock is free, drops the library and the pending pick. Never waits for the
// library lock.
void cancel_all(state::UserDataState& state);

}  // namespace corvane_zozi_lib::user_data::commands
