// The ten user-data commands through the real dispatcher: folder picks
// around the picker, read requests with their limits and deadline, change
// tickets, page reloads, and the whole flow through cz-invoke in two
// processes.
#include "user_data/commands/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "fakes/cz_invoke_child.h"
#include "lib/cleanup.h"
#include "lib/harness.h"
#include "platform/folder_picker.h"
#include "temp_tree.h"
#include "user_data/formats/frame/root_files.h"
#include "user_data/state/user_data_state.h"

namespace corvane_zozi_lib::user_data {
namespace {

using corvane_test::TempTree;
using lib::testing::Answer;
using lib::testing::Harness;
using lib::testing::J;
using lib::testing::Pending;
using state::UserDataState;

// A picker that keeps its callback until the test answers (or drops) it.
class HeldFolderPicker final : public platform::FolderPicker {
 public:
  // Returns without answering, so the pick stays open until the test calls answer or drop.
  void pick_folder(std::string title, Done done) override {
    std::lock_guard lock(mutex_);
    title_ = std::move(title);
    done_ = std::move(done);
    opened_.notify_all();
  }
  // Checks the stored callback as well as the signal, so a pick that opened before this call is
  // noticed too. The 30 second limit keeps a pick that never opens from hanging the run.
  void wait_open() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, std::chrono::seconds(30), [&] { return static_cast<bool>(done_); });
  }
  // Needs an open pick, so call wait_open first. The callback is taken out under the lock but run
  // after it is released, so that whatever it triggers may use this picker again. Clearing done_
  // lets a later wait_open wait for the next pick.
  void answer(std::optional<std::filesystem::path> folder) {
    Done done;
    {
      std::lock_guard lock(mutex_);
      done = std::move(done_);
      done_ = nullptr;
    }
    done(std::move(folder));
  }
  // Destroys the callback without calling it, which is how a picker that goes away unanswered
  // looks to the command.
  void drop() {
    std::lock_guard lock(mutex_);
    done_ = nullptr;
  }
  std::string title() {
    std::lock_guard lock(mutex_);
    return title_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  Done done_;
  std::string title_;
};

// Sends commands through the dispatcher in harness_, against a state whose folders lie in tree_
// and whose clock the test moves by hand. The scripted picker answers from a queue, so tests add
// an answer before they pick. Most tests go from pick to begin to execute, passing on the id and
// revision that the earlier step returned.
class UserDataCommandsTest : public ::testing::Test {
 protected:
  UserDataCommandsTest() {
    tree_.write("data/a.csv", "a,b\n1,2\n");
    tree_.write("data/b.csv", "x");
    tree_.mkdir("other");
    auto sources = library::system_sources();
    // Only the clock is replaced, and the other system sources stay as they are. The mutex is
    // there because commands may read the time on another thread while a test advances it.
    sources.now = [this] {
      std::lock_guard lock(clock_mutex_);
      return now_;
    };
    state::Locations locations;
    // The storage root lies inside the test tree, which lets a test pick the application's own
    // storage folder and see it refused.
    locations.storage_root = [this]() -> Result<std::filesystem::path, std::string> { return tree_ / "root"; };
    locations.application_data = [this]() -> std::optional<std::filesystem::path> { return tree_ / "appdata"; };
    state_ = std::make_shared<UserDataState>(locations, sources);
    harness_.app.states().manage(state_, "UserDataState");
    harness_.app.states().manage<platform::FolderPicker>(picker_, "FolderPicker");
  }

  // Moves the fake clock only. No real time passes, so timers that run on real time are not
  // shortened by it.
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(clock_mutex_);
    now_ += by;
  }

  // The window matters because requests belong to the window that began them. Tests pass another
  // name to act from outside it.
  Answer call(std::string name, std::string args, std::optional<std::string> window = std::string("main")) {
    return harness_.call(std::move(name), J(args), std::move(window));
  }

  // Picks a folder and answers its summary.
  json::Value pick(const std::filesystem::path& folder, std::string args = "{}") {
    // Queued before the call, because the command asks the picker while it runs.
    picker_->add_answer(folder);
    Answer answer = call("user_data_pick", args);
    EXPECT_TRUE(answer.ok) << answer;
    return answer.value();
  }

  static std::string text(const json::Value& value, std::string_view key) { return value.find(key)->as_string(); }

  // Gives the request id on success or "error:" plus the code on failure, so a test can compare
  // either with one string. The request is pasted in as raw JSON and must be a complete object.
  std::string begin(const json::Value& source, std::string request) {
    Answer answer = call("user_data_begin", R"({"input":{"sourceId":")" + text(source, "id") + R"(","revision":")" +
                                                text(source, "revision") + R"(","request":)" + request + "}}");
    return answer.ok ? answer.value().as_string() : "error:" + answer.value().as_string();
  }

  Answer execute(const std::string& id) { return call("user_data_execute", R"({"requestId":")" + id + "\"}"); }

  TempTree tree_;
  lib::testing::TempRoot unused_root_;  // keeps the default state's folders out of the home folder
  Harness harness_;
  std::shared_ptr<UserDataState> state_;
  std::shared_ptr<platform::ScriptedFolderPicker> picker_ = std::make_shared<platform::ScriptedFolderPicker>();
  std::mutex clock_mutex_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(UserDataCommandsTest, APickedFolderIsListedAndRead) {
  json::Value source = pick(tree_ / "data");
  EXPECT_EQ(picker_->titles().front(), commands::kPickTitle);
  EXPECT_EQ(text(source, "name"), "data");
  EXPECT_EQ(text(source, "state"), "ready");
  Answer listed = call("user_data_list", "{}");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value(), json::Value(json::Array{source}));

  // The folder holds a.csv and b.csv. With a limit of 1 the page ends after the first, and "next"
  // carries the name to continue from.
  const std::string list_id = begin(source, R"({"operation":"list","path":"","limit":1})");
  Answer page = execute(list_id);
  ASSERT_TRUE(page.ok) << page;
  EXPECT_EQ(page.text, R"({"entries":[{"kind":"file","name":"a.csv"}],"next":"a.csv"})");
  // A request id works once; executing it again finds it closed.
  EXPECT_TRUE(execute(list_id).rejected_with_string("data_request_closed"));

  // The file "a,b\n1,2\n" has 8 bytes. Starting at 4 leaves 4, so a length of 100 is cut to what
  // is there, while "size" still gives the whole file.
  const std::string read_id = begin(source, R"({"operation":"read","path":"a.csv","offset":4,"length":100})");
  Answer chunk = execute(read_id);
  ASSERT_TRUE(chunk.ok) << chunk;
  EXPECT_EQ(chunk.value().find("data")->as_array().size(), 4u);
  EXPECT_EQ(chunk.value().find("size")->as_u64(), 8u);
}

TEST_F(UserDataCommandsTest, PicksEndCleanlyWhateverThePickerDoes) {
  // An empty answer is the user closing the dialog. That is a normal result, null, and not an
  // error.
  picker_->add_answer(std::nullopt);
  Answer cancelled = call("user_data_pick", "{}");
  EXPECT_TRUE(cancelled.ok && cancelled.text == "null") << cancelled;
  picker_->add_answer(std::filesystem::path("relative/folder"));
  EXPECT_TRUE(call("user_data_pick", "{}").rejected_with_string("data_path_denied"));
  picker_->add_answer(tree_ / "missing");
  EXPECT_TRUE(call("user_data_pick", "{}").rejected_with_string("data_read_failed"));
  // This is the storage root set in the fixture, so picking it would expose the application's own
  // data.
  picker_->add_answer(tree_ / "root");
  EXPECT_TRUE(call("user_data_pick", "{}").rejected_with_string("data_scope_too_broad"));
  EXPECT_TRUE(call("user_data_pick", R"({"replacementId":"0123"})").rejected_with_string("data_unavailable"));
  // Every ending freed the pick slot.
  pick(tree_ / "data");
  // Registers an empty picker in place of the scripted one. The command must answer as cancelled
  // even with nothing to ask.
  harness_.app.states().manage<platform::FolderPicker>(std::shared_ptr<platform::FolderPicker>(), "FolderPicker");
  EXPECT_TRUE(call("user_data_pick", "{}").rejected_with_string("data_picker_cancelled"));
}

TEST_F(UserDataCommandsTest, OnePickAtATimeAndAReloadEndsTheOpenOne) {
  auto held = std::make_shared<HeldFolderPicker>();
  harness_.app.states().manage<platform::FolderPicker>(held, "FolderPicker");
  Pending first(&harness_.runtime);
  harness_.app.invoke(harness_.make_call("user_data_pick", J("{}"), "main", first));
  // Without this wait the second pick could arrive before the first one has taken the slot, and
  // would not be refused.
  held->wait_open();
  EXPECT_TRUE(call("user_data_pick", "{}").rejected_with_string("data_busy"));
  // The reload comes while the picker is still open, and the folder is answered only afterwards.
  // The late answer must not be saved, which the empty list below confirms.
  lib::on_page_load(harness_.app, "main", lib::PageLoadPhase::started);
  held->answer(tree_ / "data");
  ASSERT_TRUE(first.wait());
  EXPECT_TRUE(first.wait()->rejected_with_string("data_cancelled")) << *first.wait();
  Answer listed = call("user_data_list", "{}");
  EXPECT_EQ(listed.text, "[]") << "nothing was saved";

  // A picker that drops its callback ends the pick as cancelled.
  Pending dropped(&harness_.runtime);
  harness_.app.invoke(harness_.make_call("user_data_pick", J("{}"), "main", dropped));
  held->wait_open();
  held->drop();
  ASSERT_TRUE(dropped.wait());
  EXPECT_TRUE(dropped.wait()->rejected_with_string("data_picker_cancelled"));
  // Puts the scripted picker back, because pick() queues its answer there. That this pick succeeds
  // shows the dropped one released the slot.
  harness_.app.states().manage<platform::FolderPicker>(picker_, "FolderPicker");
  pick(tree_ / "data");
}

TEST_F(UserDataCommandsTest, ReplacingAFolderKeepsIdAndConnectorAndRevokesOldReads) {
  json::Value source = pick(tree_ / "data");
  const std::string id = text(source, "id");
  // A change takes three steps: prepare returns a ticket, commit applies it and finish closes it.
  // The test stops between the last two to see what is blocked meanwhile.
  Answer prepared = call("user_data_prepare", R"({"sourceId":")" + id + R"(","revision":")" + text(source, "revision") +
                                                  R"(","change":{"kind":"connector","source":"code"}})");
  ASSERT_TRUE(prepared.ok) << prepared;
  const std::string ticket = text(prepared.value(), "ticketId");
  Answer committed = call("user_data_commit", R"({"ticketId":")" + ticket + "\"}");
  ASSERT_TRUE(committed.ok) << committed;
  picker_->add_answer(tree_ / "other");
  // The committed ticket is still unfinished, so the folder cannot be replaced yet. The later pick
  // queues the same folder again, so it does not matter whether this refused call used up the
  // queued answer.
  EXPECT_TRUE(call("user_data_pick", R"({"replacementId":")" + id + "\"}").rejected_with_string("data_busy"));
  ASSERT_TRUE(call("user_data_finish", R"({"ticketId":")" + ticket + "\"}").ok);

  // Read again rather than reusing the first summary, because begin needs the current revision and
  // a change has been committed since.
  json::Value current = call("user_data_list", "{}").value().as_array().front();
  // Begun against the old folder and left waiting on purpose. After the replacement it must be
  // refused and not list the new folder.
  const std::string pending = begin(current, R"({"operation":"list","path":"","limit":5})");
  json::Value replaced = pick(tree_ / "other", R"({"replacementId":")" + id + "\"}");
  EXPECT_EQ(text(replaced, "id"), id);
  EXPECT_EQ(text(replaced, "name"), "other");
  EXPECT_EQ(replaced.find("hasConnector")->as_bool(), true);
  EXPECT_TRUE(execute(pending).rejected_with_string("data_revoked"));
  Answer connector =
      call("user_data_source", R"({"sourceId":")" + id + R"(","revision":")" + text(replaced, "revision") + "\"}");
  EXPECT_EQ(connector.text, R"("code")");
}

TEST_F(UserDataCommandsTest, RequestsAreValidatedBeforeTheyAreRegistered) {
  json::Value source = pick(tree_ / "data");
  // Each row is a request and the code begin must refuse it with. The numbers sit one past a
  // limit: 513 entries, 1048577 bytes (1 MiB plus one) and 9007199254740992, which is 2 to the
  // power of 53.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"operation":"list","path":"a/../b","limit":5})", "data_path_denied"},
      {R"({"operation":"list","path":"","limit":513})", "data_budget_exceeded"},
      {R"({"operation":"read","path":"","offset":0,"length":1})", "data_path_denied"},
      {R"({"operation":"read","path":"a.csv","offset":9007199254740992,"length":1})", "data_budget_exceeded"},
      {R"({"operation":"read","path":"a.csv","offset":0,"length":1048577})", "data_budget_exceeded"},
      {R"({"operation":"sqlite","path":"x.db","sql":"select 1","parameters":[true],"limit":5})", "data_invalid_io"},
      {R"({"operation":"sqlite","path":"x.db","sql":"select 1","parameters":[9007199254740992],"limit":5})",
       "data_invalid_io"},
      {R"({"operation":"sqlite","path":"x.db","sql":"select 1","parameters":[],"limit":5,"fileRevision":""})",
       "data_invalid_io"},
      {R"({"operation":"parquet","path":"x.parquet","offset":0,"limit":5,"columns":[]})", "data_invalid_io"},
      {R"({"operation":"parquet","path":"x.parquet","offset":0,"limit":5,"columns":["a","a"]})", "data_invalid_io"},
  };
  for (const auto& [request, code] : cases) EXPECT_EQ(begin(source, request), "error:" + code) << request;
  // The accepted side of the same rules. The offset 9007199254740991 is the largest integer that
  // JavaScript numbers hold without gaps, and null, fractions and negative numbers are valid SQL
  // parameters. Neither x.db nor x.parquet exists in the folder, so begin does not require the
  // file to be there.
  for (std::string request :
       {R"({"operation":"read","path":"a.csv","offset":9007199254740991,"length":1,"fileRevision":""})",
        R"({"operation":"sqlite","path":"x.db","sql":"select ?","parameters":[null,0.5,-3],"limit":5})",
        R"({"operation":"parquet","path":"x.parquet","offset":0,"limit":0})"}) {
    const std::string id = begin(source, request);
    EXPECT_EQ(id.size(), 32u) << request << " " << id;
    // Gives the slot back, so earlier requests never count against the pending limit while the
    // later ones are tried.
    ASSERT_TRUE(call("user_data_cancel", R"({"requestId":")" + id + "\"}").ok);
  }
  json::Value stale = source;
  // Changes only the revision and keeps its length of 32, so the id still matches and the refusal
  // comes from the revision being out of date.
  for (auto& [key, value] : stale.as_object()) {
    if (key == "revision") value = json::Value(std::string(32, '0'));
  }
  EXPECT_EQ(begin(stale, R"({"operation":"list","path":"","limit":5})"), "error:data_conflict");
}

TEST_F(UserDataCommandsTest, FourPendingRequestsAtMostEachForThirtySeconds) {
  json::Value source = pick(tree_ / "data");
  const std::string list = R"({"operation":"list","path":"","limit":5})";
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(begin(source, list));
  EXPECT_EQ(begin(source, list), "error:data_busy");
  // The request belongs to "main", so a cancel from "other" fails and the slot stays taken, as the
  // next begin shows.
  ASSERT_TRUE(call("user_data_cancel", R"({"requestId":")" + ids[0] + R"("})", std::string("other")).ok == false);
  EXPECT_EQ(begin(source, list), "error:data_busy") << "a cancel from another window cancels nothing";
  ASSERT_TRUE(call("user_data_cancel", R"({"requestId":")" + ids[0] + "\"}").ok);
  // Cancelling an id that is not known succeeds, so a caller may cancel without checking whether
  // the request has already ended.
  ASSERT_TRUE(call("user_data_cancel", R"({"requestId":"unknown"})").ok);
  ids[0] = begin(source, list);
  EXPECT_EQ(ids[0].size(), 32u);
  // Moves the clock by exactly the lifetime, so a request counts as expired at the limit itself
  // and not only after it.
  advance(commands::kRequestLifetime);
  EXPECT_TRUE(execute(ids[1]).rejected_with_string("data_timeout"));
  // Expired, never executed requests do not block new ones.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(begin(source, list).size(), 32u);
}

TEST_F(UserDataCommandsTest, AReloadEndsRequestsAndTheLibraryReloads) {
  json::Value source = pick(tree_ / "data");
  const std::string id = begin(source, R"({"operation":"list","path":"","limit":5})");
  lib::on_page_load(harness_.app, "main", lib::PageLoadPhase::started);
  EXPECT_TRUE(execute(id).rejected_with_string("data_request_closed"));
  // The reload also unloads the library, so begin is refused until a list command has loaded it
  // again.
  EXPECT_EQ(begin(source, R"({"operation":"list","path":"","limit":5})"), "error:data_not_ready");
  json::Value again = call("user_data_list", "{}").value().as_array().front();
  EXPECT_EQ(text(again, "id"), text(source, "id"));
  // The source keeps its id across the reload but gets a new revision, so a summary held from
  // before the reload can no longer start requests.
  EXPECT_NE(text(again, "revision"), text(source, "revision"));
  EXPECT_EQ(begin(source, R"({"operation":"list","path":"","limit":5})"), "error:data_conflict");
}

TEST_F(UserDataCommandsTest, TheDeadlineAnswersWhileTheJobStillRuns) {
  json::Value source = pick(tree_ / "data");
  std::promise<void> release;
  // A shared future can be copied, which a reader stored as a copyable callback needs. A plain
  // future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  // Tells the test that the job is inside the reader. Before that a cancel would only reach a
  // request that had not started.
  std::latch started(1);
  state_->set_format_reader(
      [&started, released](const access::SharedRoot&, const contracts::FileOperation&,
                           const state::LivenessCallback& alive) -> Result<json::Value, std::string> {
        started.count_down();
        released.wait();
        // Asked after the wait, so the job sees a cancel that arrived while it was blocked.
        if (auto live = alive(); !live) return make_err(live.error());
        return json::Value("rows");
      });
  const std::string sqlite = R"({"operation":"sqlite","path":"x.db","sql":"select 1","parameters":[],"limit":5})";

  // Cancelled while running: the answer is the cancellation, not the rows.
  const std::string cancelled = begin(source, sqlite);
  // Sent without waiting, since call() would block until the answer and the test still has to
  // cancel and release the job.
  Pending running(&harness_.runtime);
  harness_.app.invoke(
      harness_.make_call("user_data_execute", J(R"({"requestId":")" + cancelled + "\"}"), "main", running));
  started.wait();
  EXPECT_TRUE(execute(cancelled).rejected_with_string("data_conflict")) << "a second execute of a running request";
  ASSERT_TRUE(call("user_data_cancel", R"({"requestId":")" + cancelled + "\"}").ok);
  release.set_value();
  ASSERT_TRUE(running.wait());
  EXPECT_TRUE(running.wait()->rejected_with_string("data_cancelled")) << *running.wait();

  // Begun 29.8 s ago by the request's clock: 200 ms are left, and the job
  // has not ended when the answer comes.
  std::promise<void> finish;
  std::shared_future<void> finishing = finish.get_future().share();
  // Shared with the job, which may store to it after this test function has returned.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  state_->set_format_reader([finishing, finished](const access::SharedRoot&, const contracts::FileOperation&,
                                                  const state::LivenessCallback&) -> Result<json::Value, std::string> {
    finishing.wait();
    finished->store(true);
    return json::Value("late");
  });
  const std::string slow = begin(source, sqlite);
  advance(commands::kRequestLifetime - std::chrono::milliseconds(200));
  EXPECT_TRUE(execute(slow).rejected_with_string("data_timeout"));
  // The answer arrived while the reader was still blocked, so it came from the deadline and not
  // from the job.
  EXPECT_FALSE(finished->load());
  // Lets the blocked reader return; it would otherwise hold its thread for good.
  finish.set_value();
}

// A real SQLite statement that would run for hours: a cancel and the
// deadline each answer with their code, and the statement then stops, so
// its slot is free again for new requests.
TEST_F(UserDataCommandsTest, ACancelledOrLateSqliteQueryStopsAndFreesItsSlot) {
  const auto database = tree_ / "data" / "q.db";
  // Builds the database with the sqlite3 command-line tool, which has to be installed where the
  // tests run.
  const std::string made = "sqlite3 '" + database.string() + "' 'CREATE TABLE t(x); INSERT INTO t VALUES (1);'";
  ASSERT_EQ(std::system(made.c_str()), 0) << made;
  json::Value source = pick(tree_ / "data");
  auto started = std::make_shared<std::atomic<std::size_t>>(0);
  // Wraps the real SQLite reader only to count how many statements have entered it.
  state_->set_format_reader([started](const access::SharedRoot& root, const contracts::FileOperation& operation,
                                      const state::LivenessCallback& alive) {
    ++*started;
    return formats::sqlite::read_snapshot(root, operation, alive);
  });
  // The recursion has no end and count(*) gives no row until it ends, so the statement never
  // finishes by itself. Each row is costly too: the pattern asks for text ending in "b", and
  // 60,000 positions are each checked against 250 characters without a match. A stop therefore has
  // to reach a statement that is still busy.
  const std::string endless =
      R"q({"operation":"sqlite","path":"q.db","parameters":[],"limit":5,"sql":"WITH RECURSIVE c(i) AS )q"
      R"q((SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT count(*) FROM c WHERE (printf('%.*c', 60000, 'a') || i) )q"
      R"q(GLOB ('*[' || printf('%.*c', 250, 'b') || ']')"})q";
  // Tries up to 600 times with 100 ms between tries, so at least a minute passes before it gives
  // up. One busy answer among the four means a statement still holds its slot.
  const auto slots_free = [&] {
    // Every slot can be taken again (each begun request is then cancelled).
    for (int wait = 0; wait < 600; ++wait) {
      std::vector<std::string> ids;
      for (std::size_t i = 0; i < commands::kPendingRequestLimit; ++i) ids.push_back(begin(source, endless));
      // The list may contain "error:data_busy" in place of an id. Cancelling that is harmless,
      // because unknown ids are accepted.
      for (const auto& id : ids) call("user_data_cancel", R"({"requestId":")" + id + "\"}");
      if (std::none_of(ids.begin(), ids.end(), [](const std::string& id) { return id == "error:data_busy"; })) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };

  // Four at once, all cancelled while they run.
  std::vector<std::unique_ptr<Pending>> running;
  // The wait in the loop ends once the counter passes i: for i = 0 one statement must have entered
  // the reader, for i = 3 four. Each cancel thus meets its own request after it has started.
  for (std::size_t i = 0; i < commands::kPendingRequestLimit; ++i) {
    const std::string id = begin(source, endless);
    running.push_back(std::make_unique<Pending>(&harness_.runtime));
    harness_.app.invoke(
        harness_.make_call("user_data_execute", J(R"({"requestId":")" + id + "\"}"), "main", *running.back()));
    while (started->load() <= i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(call("user_data_cancel", R"({"requestId":")" + id + "\"}").ok);
  }
  for (const auto& pending : running) {
    ASSERT_TRUE(pending->wait());
    EXPECT_TRUE(pending->wait()->rejected_with_string("data_cancelled")) << *pending->wait();
  }
  EXPECT_TRUE(slots_free());

  // Begun 29.8 s ago by the request's clock: the deadline answers, then the statement stops.
  const std::string late = begin(source, endless);
  // Leaves 200 ms of the lifetime, so the deadline passes during the execute call and not before
  // it.
  advance(commands::kRequestLifetime - std::chrono::milliseconds(200));
  EXPECT_TRUE(execute(late).rejected_with_string("data_timeout"));
  EXPECT_TRUE(slots_free());
}

TEST_F(UserDataCommandsTest, AReloadDuringALibraryStepNeverWaitsAndCancelsItsAnswer) {
  pick(tree_ / "data");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A promise can only be moved, so it is held by a shared pointer to keep the step's callback
  // copyable.
  auto entered = std::make_shared<std::promise<void>>();
  std::promise<commands::Answer> answered;
  // Calls the runner directly instead of going through a command, so that the test can hold the
  // step open in the middle of its work.
  commands::run_library_command(
      harness_.runtime, state_,
      [released, entered](library::SourceLibrary& library) -> commands::Answer {
        entered->set_value();
        released.wait();
        return std::to_string(library.entries().size());
      },
      [&answered](commands::Answer answer) { answered.set_value(std::move(answer)); });
  entered->get_future().wait();
  // The step holds the library lock: the clean-up passes it by.
  commands::cancel_all(*state_);
  release.set_value();
  // The step itself succeeds and returns a count, but the clean-up ran during it, so the caller
  // gets the cancellation instead.
  EXPECT_EQ(answered.get_future().get().error(), "data_cancelled");
  Answer listed = call("user_data_list", "{}");
  ASSERT_TRUE(listed.ok) << listed;
  EXPECT_EQ(listed.value().as_array().size(), 1u) << "the next command loads the library again";
}

TEST_F(UserDataCommandsTest, FormatsWithoutAReaderAreUnavailable) {
  json::Value source = pick(tree_ / "data");
  // This test sets no format reader. The request is still accepted by begin, and the lack shows
  // only on execute.
  const std::string id = begin(source, R"({"operation":"parquet","path":"x.parquet","offset":0,"limit":5})");
  EXPECT_TRUE(execute(id).rejected_with_string("data_unavailable"));
}

using fakes::CzInvoke;

TEST(UserDataCzInvoke, PickListReadChangeAndANewProcessSeesTheLibrary) {
  TempTree tree;
  tree.write("data/prices.csv", "day,close\n1,10\n");
  // Both processes get the same folders through their environment, so what the second one finds
  // can only come from files the first one left. The picked folder is also given here, so no
  // dialog is needed.
  const std::vector<std::string> environment = {"CORVANE_WORKSPACE_ROOT=" + (tree / "root").string(),
                                                "CORVANE_TEST_PICK_DIR=" + (tree / "data").string(),
                                                "APPDATA=" + (tree / "appdata").string()};
  std::string id;
  {
    CzInvoke first(CZ_INVOKE_PATH, environment);
    json::Value picked = first.ask("user_data_pick", "{}");
    ASSERT_TRUE(picked.find("ok")->as_bool()) << json::write(picked);
    const json::Value& source = *picked.find("value");
    id = source.find("id")->as_string();
    // Left without its closing brace on purpose: each use adds its own last fields and closes the
    // object. It is nested under "input" for begin but forms the top level for prepare.
    const std::string source_args =
        R"({"sourceId":")" + id + R"(","revision":")" + source.find("revision")->as_string() + "\"";
    json::Value begun = first.ask(
        "user_data_begin", R"({"input":)" + source_args + R"(,"request":{"operation":"list","path":"","limit":10}}})");
    // The id is written back as JSON, which keeps the quotes it needs inside the arguments.
    json::Value page = first.ask("user_data_execute", R"({"requestId":)" + json::write(*begun.find("value")) + "}");
    EXPECT_EQ(json::write(*page.find("value")), R"({"entries":[{"kind":"file","name":"prices.csv"}],"next":null})");
    begun = first.ask("user_data_begin",
                      R"({"input":)" + source_args +
                          R"(,"request":{"operation":"read","path":"prices.csv","offset":0,"length":3}}})");
    json::Value chunk = first.ask("user_data_execute", R"({"requestId":)" + json::write(*begun.find("value")) + "}");
    // The first three bytes of the file, "day", as numbers: d is 100, a is 97 and y is 121.
    EXPECT_EQ(json::write(*chunk.find("value")->find("data")), "[100,97,121]");
    json::Value prepared =
        first.ask("user_data_prepare", source_args + R"(,"change":{"kind":"enabled","enabled":false}})");
    ASSERT_TRUE(prepared.find("ok")->as_bool()) << json::write(prepared);
    json::Value committed =
        first.ask("user_data_commit", R"({"ticketId":)" + json::write(*prepared.find("value")->find("ticketId")) + "}");
    EXPECT_EQ(committed.find("value")->find("state")->as_string(), "disabled");
    // Closing the input ends the first process, and waiting for it makes sure it is gone before
    // the second opens the same storage root.
    first.close_input();
    first.wait();
  }
  CzInvoke second(CZ_INVOKE_PATH, environment);
  json::Value listed = second.ask("user_data_list", "{}");
  ASSERT_EQ(listed.find("value")->as_array().size(), 1u) << json::write(listed);
  const json::Value& source = listed.find("value")->as_array().front();
  // The id and the disabled state are both read from disk. No finish was sent for the ticket, so
  // the commit alone was enough to keep the change.
  EXPECT_EQ(source.find("id")->as_string(), id);
  EXPECT_EQ(source.find("state")->as_string(), "disabled");
}

}  // namespace
}  // namespace corvane_zozi_lib::user_data
