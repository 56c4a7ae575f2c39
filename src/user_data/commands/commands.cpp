/*
 * Checks and carries out the user-data commands: steps on the source library, folder picks, and
 * reads of files under a registered root. File work goes to the task runtime's blocking pool, and
 * the result comes back through a `done` callback. The flows share a generation counter, the
 * library slot and the table of pending requests, reached through UserDataState. Work notes the
 * generation it began under and compares it again before its result is used, so raising the
 * counter in cancel_all turns older work into a cancelled answer. A read must be begun, then
 * claimed once, then run; the claim removes its table entry when it is destroyed.
 */
#include "user_data/commands/commands.h"

#include <chrono>
#include <cmath>
#include <set>

#include "diagnostics/diagnostics.h"
#include "json/writer.h"

namespace corvane_zozi_lib::user_data::commands {
namespace {

using state::LibraryState;
using state::PendingRequest;
using state::UserDataState;

Err<std::string> fail(std::string_view code) { return make_err(std::string(code)); }

std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// --- validation ---

bool revision_too_long(const std::optional<std::string>& revision, bool allow_empty) {
  // An absent revision passes whatever allow_empty says. A present one may have up to
  // kMaxRevisionBytes bytes, so 256 passes and 257 does not.
  if (!revision) return false;
  return revision->size() > kMaxRevisionBytes || (!allow_empty && revision->empty());
}

bool sql_parameter_allowed(const json::Value& value) {
  switch (value.type()) {
    case json::Type::null:
      return true;
    case json::Type::string:
      return value.as_string().size() <= kMaxSqlStringParameterBytes;
    case json::Type::unsigned_integer:
    case json::Type::signed_integer:
    case json::Type::floating: {
      // The range test on the double also holds for 64-bit integers that a double cannot
      // represent: 9007199254740993 rounds to 9007199254740992, which is still above
      // kMaxSafeInteger and is refused.
      const double number = value.as_f64();
      if (!std::isfinite(number)) return false;
      // Fractions pass without a size test, because a double that has a fractional part is always
      // smaller than the limit. 1.5 passes, while 1e300 equals its own truncation, counts as an
      // integer and is refused.
      return std::trunc(number) != number || std::fabs(number) <= kMaxSafeInteger;
    }
    // Arrays, objects, booleans and whatever other type is not named above cannot be bound as a
    // parameter.
    default:
      return false;
  }
}

Result<Unit, std::string> check_path(std::string_view path, bool allow_empty) {
  if (!access::check_relative_path(path, allow_empty))
    return fail(access::error_code(access::AccessError::path_denied));
  return Unit{};
}

}  // namespace

Result<Unit, std::string> validate_operation(const contracts::FileOperation& operation) {
  const auto budget = access::error_code(access::AccessError::budget_exceeded);
  if (const auto* list = std::get_if<contracts::FileOperation::List>(&operation.operation)) {
    // A list is the one operation that may carry an empty path; the other three refuse it.
    if (auto path = check_path(list->path, true); !path) return path;
    if (list->limit < 1 || list->limit > access::kMaxListLimit) return fail(budget);
    if (list->after && list->after->size() > access::kMaxAfterBytes) return fail(budget);
    return Unit{};
  }
  if (const auto* read = std::get_if<contracts::FileOperation::Read>(&operation.operation)) {
    if (auto path = check_path(read->path, false); !path) return path;
    if (read->length < 1 || read->length > access::kMaxChunkBytes) return fail(budget);
    if (read->offset >= access::kMaxFileOffset) return fail(budget);
    // An empty revision is accepted for a read but refused for sqlite and parquet below.
    if (revision_too_long(read->file_revision, /*allow_empty=*/true)) return fail(budget);
    return Unit{};
  }
  if (const auto* sqlite = std::get_if<contracts::FileOperation::Sqlite>(&operation.operation)) {
    if (auto path = check_path(sqlite->path, false); !path) return path;
    // A NUL inside the text is refused because code that takes SQL as a C string would stop there
    // and never see the rest.
    if (sqlite->sql.empty() || sqlite->sql.size() > kMaxSqlBytes || sqlite->sql.find('\0') != std::string::npos) {
      return fail(kInvalidIo);
    }
    if (sqlite->parameters.size() > kMaxSqlParameters) return fail(kInvalidIo);
    if (sqlite->limit < 1 || sqlite->limit > kMaxRowLimit) return fail(kInvalidIo);
    if (revision_too_long(sqlite->file_revision, /*allow_empty=*/false)) return fail(kInvalidIo);
    for (const auto& parameter : sqlite->parameters) {
      if (!sql_parameter_allowed(parameter)) return fail(kInvalidIo);
    }
    return Unit{};
  }
  // The last alternative is fetched without a test, so a new kind of operation needs its own
  // branch above; otherwise std::get throws here.
  const auto& parquet = std::get<contracts::FileOperation::Parquet>(operation.operation);
  if (auto path = check_path(parquet.path, false); !path) return path;
  if (parquet.offset >= access::kMaxFileOffset) return fail(kInvalidIo);
  if (parquet.limit > kMaxRowLimit) return fail(kInvalidIo);
  if (revision_too_long(parquet.file_revision, /*allow_empty=*/false)) return fail(kInvalidIo);
  if (parquet.columns) {
    // Leaving the column list out is valid, but a list that is present must name at least one
    // column.
    if (parquet.columns->empty() || parquet.columns->size() > kMaxColumns) return fail(kInvalidIo);
    // The views point into operation's own strings, which outlive this set. Names are compared
    // byte by byte, so "a", "b", "a" fails at the third entry while "a" and "A" count as two
    // columns.
    std::set<std::string_view> seen;
    for (const auto& column : *parquet.columns) {
      if (column.empty() || column.size() > kMaxColumnNameBytes) return fail(kInvalidIo);
      if (!seen.insert(column).second) return fail(kInvalidIo);
    }
  }
  return Unit{};
}

// --- library commands ---

void run_library_command(runtime::TaskRuntime& runtime, const std::shared_ptr<UserDataState>& state, LibraryStep step,
                         Done done) {
  // The generation is sampled on the calling thread, before the job is queued, so a cancel_all
  // that runs while the job waits is noticed as well.
  const std::uint64_t g = state->generation();
  runtime.run_blocking(
      [state, g, step = std::move(step)]() -> Answer {
        if (auto opened = state->open(g); !opened) return make_err(std::move(opened).error());
        return state->with_library<std::string>(g, step);
      },
      [state, g, done = std::move(done)](runtime::JobOutcome<Answer> outcome) {
        // The outer outcome says whether the job itself completed; the Answer inside it carries
        // the step's own success or code. The generation test sits between the two, so a step that
        // has already changed the library can still be answered as cancelled.
        if (!outcome) return done(fail(library::kStorageFailed));
        if (state->generation() != g) return done(fail(library::kCancelled));
        done(std::move(*outcome));
      });
}

LibraryStep list_step() {
  return [](library::SourceLibrary& library) -> Answer {
    std::vector<contracts::SourceSummary> summaries;
    summaries.reserve(library.entries().size());
    for (const auto& [id, entry] : library.entries()) summaries.push_back(library::source_summary(entry));
    return contracts::serialize_source_list(summaries);
  };
}

// The step runs later on a pool thread, so the closure owns its strings instead of referring to
// the caller's.
LibraryStep source_step(std::string source_id, std::string revision) {
  return [source_id = std::move(source_id), revision = std::move(revision)](library::SourceLibrary& library) -> Answer {
    auto entry = library::find_source(library, source_id, revision);
    if (!entry) return make_err(std::move(entry).error());
    const auto& text = (*entry)->record.source;
    // A source that is found but has no text is a success that answers JSON null; a source that
    // cannot be found is an error.
    return text ? json_string(*text) : std::string("null");
  };
}

LibraryStep prepare_step(std::string source_id, std::string revision, contracts::Change change) {
  return [source_id = std::move(source_id), revision = std::move(revision),
          change = std::move(change)](library::SourceLibrary& library) -> Answer {
    auto prepared = library::prepare_change(library, source_id, revision, change);
    if (!prepared) return make_err(std::move(prepared).error());
    return prepared->serialize();
  };
}

LibraryStep commit_step(std::string ticket_id) {
  return [ticket_id = std::move(ticket_id)](library::SourceLibrary& library) -> Answer {
    auto reply = library::commit_change(library, ticket_id);
    if (!reply) return make_err(std::move(reply).error());
    return reply->serialize();
  };
}

LibraryStep rollback_step(std::string ticket_id) {
  return [ticket_id = std::move(ticket_id)](library::SourceLibrary& library) -> Answer {
    auto rolled_back = library::rollback_change(library, ticket_id);
    if (!rolled_back) return make_err(std::move(rolled_back).error());
    return std::string("null");
  };
}

LibraryStep finish_step(std::string ticket_id) {
  return [ticket_id = std::move(ticket_id)](library::SourceLibrary& library) -> Answer {
    // No result of finish_change is looked at, so unlike commit and rollback this step has no
    // failure code of its own.
    library::finish_change(library, ticket_id);
    return std::string("null");
  };
}

// --- folder picks ---

PickContext::PickContext(std::shared_ptr<UserDataState> state, std::string token,
                         std::optional<std::pair<std::string, std::string>> replacement, std::uint64_t begin_generation)
    : state_(std::move(state)),
      token_(std::move(token)),
      replacement_(std::move(replacement)),
      begin_generation_(begin_generation) {}

// Compares tokens because the slot may have changed hands: if pick A is cleared by cancel_all and
// pick B then reserves the slot, A's late destruction must leave B's token in place. The
// destructor enters with_library_state, so a context that still owns its state should not be
// destroyed inside such a call.
PickContext::~PickContext() {
  if (!state_) return;  // moved from
  state_->with_library_state([this](LibraryState& slot) {
    if (slot.pending_pick == token_) slot.pending_pick.reset();
  });
}

Result<PickContext, std::string> begin_pick(const std::shared_ptr<UserDataState>& state,
                                            const std::optional<std::string>& replacement_id) {
  return state->with_library_state([&](LibraryState& slot) -> Result<PickContext, std::string> {
    if (slot.unusable) return fail(library::kUnavailable);
    const std::uint64_t now = state->generation();
    // After cancel_all the loaded generation can lag behind the counter until the library is
    // opened again, and a pick against that older library is refused.
    if (now != slot.loaded_generation) return fail(library::kCancelled);
    if (slot.pending_pick) return fail(library::kBusy);
    if (!slot.library) return fail(library::kNotReady);
    std::optional<std::pair<std::string, std::string>> replacement;
    if (replacement_id) {
      auto it = slot.library->entries().find(*replacement_id);
      if (it == slot.library->entries().end()) return fail(library::kUnavailable);
      // The revision is recorded now and handed to register_root later, so the registration works
      // from the source as it stood when the pick began.
      replacement.emplace(*replacement_id, it->second.revision);
    }
    auto token = library::new_id(state->sources().random);
    if (!token) return make_err(std::move(token).error());
    // The slot is taken only after the last step that can fail, so no error path has to release
    // it. The token is copied here and moved into the context on the next line.
    slot.pending_pick = *token;
    // The temporary context is moved into the result and left with an empty state_, so its
    // destructor does not enter with_library_state a second time from inside this call.
    return PickContext(state, std::move(*token), std::move(replacement), now);
  });
}

Result<std::optional<contracts::SourceSummary>, std::string> register_picked_root_blocking(
    PickContext context, const std::optional<std::filesystem::path>& folder) {
  const auto& state = context.state();
  // An early test that spares a stale pick from opening the folder. It does not replace the test
  // below, since the generation can move while open_root runs outside with_library_state.
  if (state->generation() != context.begin_generation()) return fail(library::kCancelled);
  access::SharedRoot root;
  if (folder) {
    auto opened = access::open_root(*folder);
    if (!opened) return fail(access::error_code(opened.error()));
    root = std::move(*opened);
  }
  return state->with_library_state(
      [&](LibraryState& slot) -> Result<std::optional<contracts::SourceSummary>, std::string> {
        if (slot.unusable) return fail(library::kUnavailable);
        const std::uint64_t now = state->generation();
        // The token is compared as well as the generations, because the slot must still belong to
        // this very pick when the root is registered.
        if (now != context.begin_generation() || now != slot.loaded_generation ||
            slot.pending_pick != context.token()) {
          return fail(library::kCancelled);
        }
        // A failed open has already returned, so an empty root here means that no folder was
        // chosen. This comes after the currency test, so a stale pick without a folder is still
        // reported as cancelled.
        if (!root) return std::optional<contracts::SourceSummary>();
        if (!slot.library) return fail(library::kNotReady);
        auto summary = library::register_root(*slot.library, root, context.replacement());
        if (!summary) return make_err(std::move(summary).error());
        return std::optional<contracts::SourceSummary>(std::move(*summary));
      });
}

namespace {

// Calls `done` with "no answer" when the picker drops its callback uncalled.
struct PickerAnswer {
  // The outer optional tells whether the picker answered at all, the inner one whether a folder
  // was chosen. An empty outer value becomes kPickerCancelled, while a set outer value with an
  // empty inner one ends as a null reply.
  explicit PickerAnswer(std::function<void(std::optional<std::optional<std::filesystem::path>>)> deliver)
      : deliver(std::move(deliver)) {}
  ~PickerAnswer() {
    if (deliver) deliver(std::nullopt);
  }
  void answer(std::optional<std::filesystem::path> folder) {
    // The callback is moved out before it is called, so a second answer, or the destructor
    // afterwards, finds nothing left to deliver. The explicit nullptr is needed because a
    // moved-from std::function is not guaranteed to be empty.
    auto once = std::move(deliver);
    deliver = nullptr;
    if (once) once(std::move(folder));
  }
  std::function<void(std::optional<std::optional<std::filesystem::path>>)> deliver;
};

}  // namespace

void pick_folder(runtime::TaskRuntime& runtime, const std::shared_ptr<UserDataState>& state,
                 std::shared_ptr<platform::FolderPicker> picker, std::optional<std::string> replacement_id, Done done) {
  const std::uint64_t g = state->generation();
  runtime.run_blocking(
      [state, g] { return state->open(g); },
      [&runtime, state, picker = std::move(picker), replacement_id = std::move(replacement_id),
       done = std::move(done)](runtime::JobOutcome<Result<Unit, std::string>> opened) mutable {
        if (!opened) return done(fail(library::kStorageFailed));
        if (!*opened) return done(make_err(std::move(*opened).error()));
        // Runs only after open has succeeded, because begin_pick needs a loaded library. It
        // samples the generation afresh, and its comparison with loaded_generation catches a
        // change since the open.
        auto begun = begin_pick(state, replacement_id);
        if (!begun) return done(make_err(std::move(begun).error()));
        if (!picker) return done(fail(kPickerCancelled));
        // PickContext can only be moved, while std::function needs copyable captures, so the
        // callbacks share one optional that holds it. They also keep a reference to runtime, which
        // must therefore outlive an open picker.
        auto context = std::make_shared<std::optional<PickContext>>(std::move(*begun));
        auto answer = std::make_shared<PickerAnswer>(
            [&runtime, context, done](std::optional<std::optional<std::filesystem::path>> result) {
              // The pick slot is freed before the answer goes out, so a caller
              // that picks again at once never meets its own pick as busy.
              if (!result) {
                context->reset();
                return done(fail(kPickerCancelled));
              }
              std::optional<std::filesystem::path> folder = std::move(*result);
              if (folder && (folder->empty() || !folder->is_absolute())) {
                context->reset();
                return done(fail(access::error_code(access::AccessError::path_denied)));
              }
              runtime.run_blocking(
                  [context, folder]() { return register_picked_root_blocking(std::move(**context), folder); },
                  [context,
                   done](runtime::JobOutcome<Result<std::optional<contracts::SourceSummary>, std::string>> registered) {
                    // If the job ran, it moved the context out and its destruction already freed
                    // the slot, so this reset has no further effect. If the job failed before
                    // running, this is what frees the slot.
                    context->reset();
                    if (!registered) return done(fail(kReadFailed));
                    if (!*registered) return done(make_err(std::move(*registered).error()));
                    done(contracts::serialize_picked_source(**registered));
                  });
            });
        // The lambda shares ownership of the PickerAnswer, so the destructor's "no answer" fires
        // only once this function and all copies of the callback have let go of it.
        picker->pick_folder(std::string(kPickTitle), [answer](std::optional<std::filesystem::path> folder) {
          answer->answer(std::move(folder));
        });
      });
}

// --- read requests ---

Result<Unit, std::string> check_request_live(const PendingRequest& request) {
  if (request.cancelled.load(std::memory_order_acquire) || request.generation->load() != request.begin_generation) {
    return fail(library::kCancelled);
  }
  if (request.root->revoked()) return fail(library::kRevoked);
  // The deadline itself is already too late: a request begun at second 100 is live just before
  // second 130 and timed out at 130.
  if (request.clock() >= request.deadline) return fail(kTimeout);
  return Unit{};
}

Result<std::string, std::string> begin_request(UserDataState& state, const contracts::DataRequest& input) {
  if (auto valid = validate_operation(input.request); !valid) return make_err(std::move(valid).error());
  const std::uint64_t g = state.generation();
  auto root = state.with_library_state([&](LibraryState& slot) -> Result<access::SharedRoot, std::string> {
    if (slot.unusable) return fail(library::kUnavailable);
    if (state.generation() != g || slot.loaded_generation != g) return fail(library::kCancelled);
    if (!slot.library) return fail(library::kNotReady);
    return library::resolve_request_root(*slot.library, input.source_id, input.revision);
  });
  if (!root) return make_err(std::move(root).error());
  auto id = library::new_id(state.sources().random);
  if (!id) return make_err(std::move(id).error());
  const auto now = state.sources().now();
  return state.with_requests([&](auto& requests) -> Result<std::string, std::string> {
    // Dead requests that nobody claimed are purged first so that they do not count towards the
    // limit. Started ones stay until their claim is destroyed: four timed-out reads whose jobs are
    // still running make a fifth begin answer busy.
    std::erase_if(requests,
                  [](const auto& item) { return !item.second->started.load() && !check_request_live(*item.second); });
    // Repeats the test inside with_requests because the library slot was left in between.
    // cancel_all raises the generation before it sweeps this table, so a racing begin either sees
    // the new generation here or has its entry caught by the sweep.
    if (state.generation() != g || (*root)->revoked()) return fail(library::kCancelled);
    if (requests.size() >= kPendingRequestLimit) return fail(library::kBusy);
    if (requests.contains(*id)) return fail(library::kConflict);
    requests.emplace(*id, std::make_shared<PendingRequest>(input.request, now + kRequestLifetime, std::move(*root),
                                                           state.generation_counter(), g, state.sources().now));
    return std::move(*id);
  });
}

void cancel_request(UserDataState& state, std::string_view request_id) {
  state.with_requests([&](auto& requests) {
    auto it = requests.find(std::string(request_id));
    if (it == requests.end()) return;
    // The flag is set before the entry is considered for removal, since a running job sees the
    // cancellation only through this shared object. A started entry is left for its ClaimedRequest
    // to erase, and an unknown id is ignored.
    it->second->cancelled.store(true, std::memory_order_release);
    if (!it->second->started.load()) requests.erase(it);
  });
}

ClaimedRequest::ClaimedRequest(std::string id, std::shared_ptr<PendingRequest> request,
                               std::shared_ptr<UserDataState> state)
    : id_(std::move(id)), request_(std::move(request)), state_(std::move(state)) {}

ClaimedRequest::~ClaimedRequest() {
  if (!state_) return;  // moved from
  state_->with_requests([this](auto& requests) {
    auto it = requests.find(id_);
    // The pointer comparison keeps this claim from erasing a different request that has since been
    // stored under the same id.
    if (it != requests.end() && it->second == request_) requests.erase(it);
  });
}

Result<ClaimedRequest, std::string> claim_request(const std::shared_ptr<UserDataState>& state,
                                                  std::string_view request_id) {
  auto request = state->with_requests([&](auto& requests) -> Result<std::shared_ptr<PendingRequest>, std::string> {
    auto it = requests.find(std::string(request_id));
    if (it == requests.end()) return fail(kRequestClosed);
    // Liveness is tested before `started` is set, so a dead, unclaimed request is not marked as
    // running and begin_request can still purge it. It also means that a running request which has
    // been cancelled answers its liveness code, not the conflict.
    if (auto live = check_request_live(*it->second); !live) return make_err(live.error());
    // exchange returns the previous value, so of several claims on one id only the first sees
    // false and goes on.
    if (it->second->started.exchange(true)) return fail(library::kConflict);
    return it->second;
  });
  if (!request) return make_err(std::move(request).error());
  return ClaimedRequest(std::string(request_id), std::move(*request), state);
}

Result<json::Value, std::string> run_operation(ClaimedRequest claim) {
  const PendingRequest& request = *claim.request();
  // The callback holds its own share of the request, so it stays valid even if a reader keeps it
  // after the claim is gone.
  state::LivenessCallback alive = [shared = claim.request()]() { return check_request_live(*shared); };
  if (auto live = alive(); !live) return make_err(live.error());
  const auto& operation = request.operation.operation;
  if (const auto* list = std::get_if<contracts::FileOperation::List>(&operation)) {
    auto page = access::list_directory(*request.root, list->path, list->after, list->limit, request.cancelled);
    if (!page) return fail(access::error_code(page.error()));
    json::Value value = page->to_value();
    // list_directory is handed only the cancelled flag, so a revoked root, a moved generation or a
    // passed deadline is caught by this second test. Without it a page read from a root revoked
    // meanwhile would be returned as a success.
    if (auto live = alive(); !live) return make_err(live.error());
    return value;
  }
  if (const auto* read = std::get_if<contracts::FileOperation::Read>(&operation)) {
    auto chunk = access::read_chunk(*request.root, read->path, read->offset, read->length, read->file_revision,
                                    request.cancelled);
    if (!chunk) return fail(access::error_code(chunk.error()));
    json::Value value = chunk->to_value();
    if (auto live = alive(); !live) return make_err(live.error());
    return value;
  }
  auto reader = claim.state()->format_reader();
  if (!reader) return fail(library::kUnavailable);
  // The format reader receives the liveness callback to consult during its work. No test follows
  // here; execute_request makes the final one.
  return reader(request.root, request.operation, alive);
}

void execute_request(runtime::TaskRuntime& runtime, const std::shared_ptr<UserDataState>& state,
                     std::string_view request_id, Done done) {
  auto claim = claim_request(state, request_id);
  if (!claim) return done(make_err(std::move(claim).error()));
  auto request = claim->request();
  const auto now = state->sources().now();
  // The time limit runs from begin_request, not from this call: a request executed 12 s after it
  // was begun has 18 s left. The clamp covers a deadline that passes between the claim's own test
  // and this clock reading.
  const auto left = request->deadline > now ? request->deadline - now : library::Clock::duration::zero();
  auto owned = std::make_shared<std::optional<ClaimedRequest>>(std::move(*claim));
  runtime.run_blocking_with_deadline(
      [owned]() {
        // Moves the claim out of the shared holder so that its table entry is released when
        // run_operation returns, not when the last copy of these closures goes away. Should the
        // job never run, the claim is released together with the holder.
        ClaimedRequest taken = std::move(**owned);
        owned->reset();
        return run_operation(std::move(taken));
      },
      left,
      [state, request, done = std::move(done)](runtime::DeadlineOutcome<Result<json::Value, std::string>> outcome) {
        if (outcome.timed_out()) {
          // The job keeps running after the timeout answer, and this flag is how the file access
          // it is doing learns that the result is no longer wanted.
          request->cancelled.store(true, std::memory_order_release);
          return done(fail(kTimeout));
        }
        if (!*outcome.outcome) return done(fail(kReadFailed));
        // Tested before the job's own result is read, so a request that died meanwhile reports why
        // it died, even if the job returned a different error.
        if (auto live = check_request_live(*request); !live) {
          return done(make_err(live.error()));
        }
        auto& answer = **outcome.outcome;
        if (!answer) return done(make_err(std::move(answer).error()));
        const auto start = std::chrono::steady_clock::now();
        std::string text = json::write_reply(*answer, json::KeyOrder::sorted);
        if (text.size() >= kTimedReplyBytes) {
          diagnostics::Line("user_data.reply_written")
              .u64("bytes", text.size())
              .f64("write_ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count())
              .emit();
        }
        done(std::move(text));
      });
}

// --- clean-up ---

void cancel_all(UserDataState& state) {
  // fetch_add returns the old value, so with the counter at 7 `raised` is 8. The counter goes up
  // before anything is cleared, so work that checks during the clean-up already sees itself as
  // outdated.
  const std::uint64_t raised = state.generation_counter()->fetch_add(1) + 1;
  state.with_requests([](auto& requests) {
    for (auto& [id, request] : requests) request->cancelled.store(true, std::memory_order_release);
    // Started requests are flagged but kept, because their claims still have to find and erase
    // them.
    std::erase_if(requests, [](const auto& item) { return !item.second->started.load(); });
  });
  // If the slot cannot be entered, it keeps its old loaded_generation, which no longer matches the
  // counter, so begin_pick and begin_request answer cancelled. If it is entered, the generations
  // match but the library is empty, and they answer not ready until the next open.
  state.try_with_library_state([raised](LibraryState& slot) {
    if (slot.unusable) return;
    slot.library.reset();
    slot.loaded_generation = raised;
    slot.pending_pick.reset();
  });
}

}  // namespace corvane_zozi_lib::user_data::commands
