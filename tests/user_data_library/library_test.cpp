// The source library: connections.json read strictly and written atomically,
// the lazy load per generation with its one-time migration, the protected
// locations, registration of picked folders and the change tickets.
#include "user_data/library/library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "temp_tree.h"
#include "user_data/state/user_data_state.h"

namespace corvane_zozi_lib::user_data::library {
namespace {

using corvane_test::TempTree;
using state::UserDataState;

// Binary mode keeps the bytes exact for comparisons with what was written. A file that cannot be
// opened reads as an empty text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A library over a temporary storage root with a clock the test moves.
class LibraryTest : public ::testing::Test {
 protected:
  // The clock is replaced before the state is built, because make_state hands sources_ over. The
  // lambda reads now_ on each call, so moving now_ later takes effect without a rebuild. The
  // appdata folder is deliberately not created here; the first test checks that it appears.
  LibraryTest() {
    tree_.mkdir("root");
    tree_.mkdir("system");
    sources_ = system_sources();
    sources_.now = [this] { return now_; };
    state_ = make_state();
  }

  // Each call builds a separate state over the same folders. A second state therefore shares only
  // what is on disk with the first, which is how a test plays a new process.
  std::shared_ptr<UserDataState> make_state() {
    state::Locations locations;
    locations.storage_root = [this]() -> Result<std::filesystem::path, std::string> { return tree_ / "root"; };
    locations.application_data = [this]() -> std::optional<std::filesystem::path> { return tree_ / "appdata"; };
    locations.system_folders = {tree_ / "system"};
    locations.file_system_root = std::filesystem::path("/");
    return std::make_shared<UserDataState>(locations, sources_);
  }

  // Opens the library for the current generation and runs `work` on it.
  template <typename T>
  Result<T, std::string> on_library(const std::function<Result<T, std::string>(SourceLibrary&)>& work) {
    return on_library<T>(*state_, work);
  }
  // Opening and using the library take the same generation number, read once at the start. A
  // failed open is returned as the error and the work does not run.
  template <typename T>
  static Result<T, std::string> on_library(UserDataState& state,
                                           const std::function<Result<T, std::string>(SourceLibrary&)>& work) {
    const auto g = state.generation();
    if (auto opened = state.open(g); !opened) return make_err(opened.error());
    return state.with_library<T>(g, work);
  }

  // Errors from opening the folder are turned into their text codes, so a test compares both steps
  // in the same way. The nullopt asks for a new source; a pair of id and revision in its place
  // replaces an existing one.
  Result<contracts::SourceSummary, std::string> add(const std::filesystem::path& folder) {
    return on_library<contracts::SourceSummary>(
        [&](SourceLibrary& library) -> Result<contracts::SourceSummary, std::string> {
          auto root = access::open_root(folder);
          if (!root) return make_err(std::string(access::error_code(root.error())));
          return register_root(library, *root, std::nullopt);
        });
  }

  // Takes the value outright, so a test that expects loading to fail calls state_->open itself.
  std::vector<contracts::SourceSummary> list(UserDataState& state) {
    return on_library<std::vector<contracts::SourceSummary>>(
               state,
               [](SourceLibrary& library) -> Result<std::vector<contracts::SourceSummary>, std::string> {
                 std::vector<contracts::SourceSummary> out;
                 for (const auto& [id, entry] : library.entries()) out.push_back(source_summary(entry));
                 return out;
               })
        .value();
  }
  std::vector<contracts::SourceSummary> list() { return list(*state_); }

  // A new generation makes the next open load the file again. Without this call a test that edits
  // connections.json would still see the entries already in memory.
  void reload() { state_->generation_counter()->fetch_add(1); }

  std::filesystem::path connections() const { return tree_ / "root/user-data-v1/connections.json"; }

  TempTree tree_;
  // Starts at the real time and then stands still until a test adds to it, so no ticket ages by
  // itself.
  Clock::time_point now_ = Clock::now();
  Sources sources_;
  // Declared last and so destroyed first, while the tree, the clock and the sources that its
  // callbacks use still exist.
  std::shared_ptr<UserDataState> state_;
};

TEST_F(LibraryTest, StartsEmptyAndWritesNothingUntilAChange) {
  EXPECT_TRUE(list().empty());
  EXPECT_FALSE(std::filesystem::exists(connections()));
  EXPECT_TRUE(std::filesystem::is_directory(tree_ / "appdata"));
}

TEST_F(LibraryTest, ARegisteredFolderSurvivesANewProcessWithAFreshRevision) {
  tree_.mkdir("data/sales");
  auto added = add(tree_ / "data/sales").value();
  EXPECT_EQ(added.name, "sales");
  EXPECT_EQ(added.state, contracts::SourceState::ready);
  const std::string text = read_file(connections());
  // This works only while the recorded values hold no space or newline themselves, so the folder
  // name must not contain one.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << "written compactly";
  EXPECT_TRUE(
      text.starts_with(R"({"version":1,"records":[{"id":")" + added.id + R"(","name":"sales","enabled":true,)"));
  EXPECT_FALSE(std::filesystem::exists(tree_ / "root/user-data-v1" / (std::string(kTempFilePrefix) + "x")));

  auto other_process = make_state();
  auto listed = list(*other_process);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, added.id);
  EXPECT_EQ(listed[0].state, contracts::SourceState::ready);
  // The id comes back from the file, but the revision is made anew on loading. A revision kept
  // from before a restart therefore no longer matches.
  EXPECT_NE(listed[0].revision, added.revision);
}

TEST_F(LibraryTest, AFolderGoneOrReplacedNeedsItsDirectory) {
  tree_.mkdir("data/a");
  tree_.mkdir("data/b");
  add(tree_ / "data/a").value();
  add(tree_ / "data/b").value();
  // Moving the folder away, rather than deleting it, keeps its file number in use, so the new
  // folder at the same path must have another identity. This shows that a matching path alone is
  // not enough; data/b covers the path that is simply gone.
  std::filesystem::rename(tree_ / "data/a", tree_ / "data/a-moved");
  tree_.mkdir("data/a");
  std::filesystem::remove(tree_ / "data/b");
  reload();
  for (const auto& source : list()) EXPECT_EQ(source.state, contracts::SourceState::needs_directory) << source.name;
}

TEST_F(LibraryTest, ABadFileRefusesTheWholeLibraryAndIsLeftAlone) {
  // A well-formed identity shared by all records here, so that each case below fails for its own
  // reason and not for this part.
  const std::string identity = R"({"device":1,"file":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"created":null})";
  // extra is inserted after the root object and must bring its own leading comma.
  auto record = [&](std::string id, std::string name, std::string extra = "") {
    return R"({"id":")" + id + R"(","name":")" + name +
           R"(","enabled":false,"root":{"version":1,"locator":"/x","identity":)" + identity + "}" + extra + "}";
  };
  const std::string good_id(32, 'a');
  auto document = [](std::string records, std::string version = "1") {
    return R"({"version":)" + version + R"(,"records":[)" + records + "]}";
  };
  // 128 characters that take 384 bytes in UTF-8. This name is accepted further down, while the
  // same name plus "x" is refused, so the limit counts characters and not bytes.
  std::string chinese;
  for (int i = 0; i < 128; ++i) chinese += "数";
  // Each case breaks one rule of an otherwise acceptable document. The connector text, for
  // example, is 262145 bytes, one more than 256 KiB.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"upper-case id", document(record(std::string(31, 'a') + "A", "n"))},
      {"31 digits", document(record(std::string(31, 'a'), "n"))},
      {"33 digits", document(record(std::string(33, 'a'), "n"))},
      {"empty name", document(record(good_id, ""))},
      {"129 characters", document(record(good_id, chinese + "x"))},
      {"connector too long", document(record(good_id, "n", R"(,"source":")" + std::string(262145, 'x') + "\""))},
      {"repeated id", document(record(good_id, "n") + "," + record(good_id, "m"))},
      {"unknown key", document(record(good_id, "n", R"(,"colour":1)"))},
      {"version 2", document(record(good_id, "n"), "2")},
      {"repeated key", R"({"version":1,"version":1,"records":[]})"},
      {"trailing text", document("") + "x"},
  };
  tree_.mkdir("root/user-data-v1");
  for (const auto& [name, text] : cases) {
    tree_.write("root/user-data-v1/connections.json", text);
    // Each round needs its own generation, or open would not look at the text just written.
    reload();
    const auto g = state_->generation();
    EXPECT_EQ(state_->open(g).error(), kStorageInvalid) << name;
    // A refused file must stay byte for byte as it was, so that a load never destroys data it
    // could not understand.
    EXPECT_EQ(read_file(connections()), text) << name;
  }
  tree_.write("root/user-data-v1/connections.json", document(record(good_id, chinese, R"(,"source":"")")));
  reload();
  auto listed = list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].has_connector);
  // The record has enabled set to false, and that decides the state: it is disabled and not
  // needs_directory, although nothing here sets up a folder at /x.
  EXPECT_EQ(listed[0].state, contracts::SourceState::disabled);
}

TEST_F(LibraryTest, TheFileMayBeThirtySixMebibytesAndNoMore) {
  tree_.mkdir("root/user-data-v1");
  std::string text = R"({"version":1,"records":[]})";
  // Spaces after the document are valid JSON, so the padding changes the size and nothing else.
  // The text fills the limit exactly and loads; the single space appended below takes it one byte
  // over.
  text.resize(kConnectionsFileLimit, ' ');
  tree_.write("root/user-data-v1/connections.json", text);
  EXPECT_TRUE(state_->open(state_->generation()));
  tree_.append("root/user-data-v1/connections.json", " ");
  reload();
  EXPECT_EQ(state_->open(state_->generation()).error(), kStorageInvalid);
}

TEST_F(LibraryTest, AnOlderLibraryIsCopiedOnceFromTheApplicationDataFolder) {
  tree_.mkdir("data/old");
  // Registering a real folder yields a valid file text, which is then moved to the application
  // data folder to stand for the older library.
  add(tree_ / "data/old").value();
  const std::string text = read_file(connections());
  std::filesystem::remove(connections());
  tree_.write("appdata/user-data-v1/connections.json", text);
  reload();
  ASSERT_EQ(list().size(), 1u);
  // The copy keeps the exact bytes; the records are not written out again in a new form.
  EXPECT_EQ(read_file(connections()), text);
  // Loading this text would fail, so a successful list after the reload proves that the old place
  // is not read once the copy exists.
  tree_.write("appdata/user-data-v1/connections.json", "not json");
  reload();
  EXPECT_EQ(list().size(), 1u) << "later loads use the copy";
}

TEST_F(LibraryTest, ProtectedLocationsCannotBePicked) {
  tree_.mkdir("appdata/inner");
  tree_.mkdir("system/inside");
  tree_.mkdir("data/fine");
  ASSERT_TRUE(state_->open(state_->generation()));
  // The list covers a protected folder itself, folders inside one, and folders above one:
  // tree_.path() contains both root and system, and "/" contains everything.
  for (const auto& folder : {tree_ / "root", tree_ / "root/user-data-v1", tree_.path(), tree_ / "appdata/inner",
                             tree_ / "system/inside", std::filesystem::path("/")}) {
    EXPECT_EQ(add(folder).error(), kScopeTooBroad) << folder;
  }
  EXPECT_TRUE(add(tree_ / "data/fine"));
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(LibraryTest, The129thSourceIsRefusedButAReplacementStillWorks) {
  for (std::size_t i = 0; i < kSourceLimit; ++i) {
    tree_.mkdir("data/" + std::to_string(i));
    ASSERT_TRUE(add(tree_ / ("data/" + std::to_string(i)))) << i;
  }
  tree_.mkdir("data/extra");
  const std::string before = read_file(connections());
  // The limit is checked before anything is written, so the file must equal the text read just
  // before.
  EXPECT_EQ(add(tree_ / "data/extra").error(), kBudgetExceeded);
  EXPECT_EQ(read_file(connections()), before);
  auto first = list().front();
  // Replacing needs the current id and revision of the source. It keeps the id, takes the name of
  // the new folder and leaves the count the same, which is why it works in a full library.
  auto replaced = on_library<contracts::SourceSummary>([&](SourceLibrary& library) {
    return register_root(library, access::open_root(tree_ / "data/extra").value(),
                         std::make_pair(first.id, first.revision));
  });
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->id, first.id);
  EXPECT_EQ(replaced->name, "extra");
  EXPECT_EQ(list().size(), kSourceLimit);
}

TEST_F(LibraryTest, LongFolderNamesAreCutToTheNameLimit) {
  // 130 characters in 250 bytes (a file name holds at most 255).
  std::string name;
  // 60 characters of 3 bytes and 70 of 1 byte make 130 characters in 250 bytes. Cutting to 128
  // characters keeps all 60 and 68 of the letters; a cut at 128 bytes would give a different name.
  for (int i = 0; i < 60; ++i) name += "名";
  std::string expected = name + std::string(68, 'a');
  name += std::string(70, 'a');
  tree_.mkdir("data/" + name);
  EXPECT_EQ(add(tree_ / ("data/" + name)).value().name, expected);
}

// Change tickets, run under the gate as the commands run them.
class TicketTest : public LibraryTest {
 protected:
  // Five sources, one more than the four tickets that may be open at once. ids_ keeps the order of
  // registration, so ids_[0] belongs to data/a and ids_[4] to data/e.
  TicketTest() {
    for (std::string name : {"a", "b", "c", "d", "e"}) {
      tree_.mkdir("data/" + name);
      ids_.push_back(add(tree_ / ("data/" + name)).value().id);
    }
  }

  std::string revision_of(const std::string& id) {
    for (const auto& source : list()) {
      if (source.id == id) return source.revision;
    }
    return "";
  }

  // Looks up the current revision in a library call of its own first. Tests that need a stale
  // revision or an unknown id call prepare_change directly.
  Result<contracts::PreparedChange, std::string> prepare(const std::string& id, contracts::Change change) {
    const std::string revision = revision_of(id);
    return on_library<contracts::PreparedChange>(
        [&](SourceLibrary& library) { return prepare_change(library, id, revision, change); });
  }
  Result<contracts::SourceStateReply, std::string> commit(const std::string& ticket) {
    return on_library<contracts::SourceStateReply>(
        [&](SourceLibrary& library) { return commit_change(library, ticket); });
  }
  Result<Unit, std::string> rollback(const std::string& ticket) {
    return on_library<Unit>([&](SourceLibrary& library) { return rollback_change(library, ticket); });
  }
  // finish_change reports nothing that is checked here; value() only makes sure that the library
  // could be opened.
  void finish(const std::string& ticket) {
    on_library<Unit>([&](SourceLibrary& library) -> Result<Unit, std::string> {
      finish_change(library, ticket);
      return Unit{};
    }).value();
  }

  // A text installs a connector, and nullopt removes it.
  static contracts::Change connector(std::optional<std::string> text) {
    return contracts::Change{contracts::Change::Connector{std::move(text)}};
  }
  static contracts::Change enabled(bool on) { return contracts::Change{contracts::Change::Enabled{on}}; }
  static contracts::Change removal() { return contracts::Change{contracts::Change::Remove{}}; }

  std::vector<std::string> ids_;
};

TEST_F(TicketTest, PrepareChecksTheSourceAndTheLimits) {
  auto stale = on_library<contracts::PreparedChange>(
      [&](SourceLibrary& library) { return prepare_change(library, ids_[0], std::string(32, '0'), enabled(false)); });
  // A known id with an outdated revision is a conflict, while an unknown id is reported as
  // unavailable whatever its revision.
  EXPECT_EQ(stale.error(), kConflict);
  auto unknown = on_library<contracts::PreparedChange>(
      [&](SourceLibrary& library) { return prepare_change(library, std::string(32, '0'), "r", enabled(false)); });
  EXPECT_EQ(unknown.error(), kUnavailable);
  EXPECT_EQ(prepare(ids_[0], connector(std::string())).error(), kBudgetExceeded);
  EXPECT_EQ(prepare(ids_[0], connector(std::string(kConnectorTextLimit + 1, 'x'))).error(), kBudgetExceeded);
  // A text of exactly the limit passes. That this call succeeds also shows that the refused ones
  // above left no ticket on ids_[0], since a second ticket for a source is refused as busy.
  auto first = prepare(ids_[0], connector(std::string(kConnectorTextLimit, 'x'))).value();
  EXPECT_EQ(first.result.state, contracts::ChangeOutcome::installed);
  EXPECT_EQ(prepare(ids_[0], enabled(false)).error(), kBusy) << "one ticket per source";
  ASSERT_TRUE(prepare(ids_[1], enabled(false)));
  // Enabling a source that is already enabled still takes up a ticket, so ids_[0] to ids_[3] now
  // hold all four.
  ASSERT_TRUE(prepare(ids_[2], enabled(true)));
  ASSERT_TRUE(prepare(ids_[3], removal()));
  EXPECT_EQ(prepare(ids_[4], enabled(false)).error(), kBusy) << "four tickets at most";
  // Finishing gives the place back even though the ticket was never committed, so the last prepare
  // succeeds.
  finish(first.ticket_id);
  finish("unknown ticket");
  EXPECT_TRUE(prepare(ids_[4], enabled(false)));
}

TEST_F(TicketTest, CommitIsRepeatableAndRollbackRestoresUnderAFreshRevision) {
  const std::string old_revision = revision_of(ids_[0]);
  auto prepared = prepare(ids_[0], connector(std::string("defineConnector()"))).value();
  EXPECT_EQ(list()[0].has_connector, false) << "nothing changes before commit";
  auto committed = commit(prepared.ticket_id).value();
  const std::string file_after_commit = read_file(connections());
  // A caller that missed the first reply may commit again: it gets the same reply and revision,
  // and the file does not change.
  EXPECT_EQ(commit(prepared.ticket_id).value().serialize(), committed.serialize());
  EXPECT_EQ(read_file(connections()), file_after_commit);
  EXPECT_EQ(revision_of(ids_[0]), committed.revision);
  ASSERT_TRUE(rollback(prepared.ticket_id));
  const std::string restored = revision_of(ids_[0]);
  EXPECT_NE(restored, committed.revision);
  // The old content returns under a third revision, different from both earlier ones. Whoever
  // still holds one of those has to read the source again.
  EXPECT_NE(restored, old_revision);
  // Once rolled back, a ticket cannot be committed again.
  EXPECT_EQ(commit(prepared.ticket_id).error(), kConflict);
  EXPECT_TRUE(rollback(prepared.ticket_id)) << "rolling back again does nothing";
}

TEST_F(TicketTest, ACommittedChangeRevokesTheOldFolderHandle) {
  const std::string revision = revision_of(ids_[0]);
  auto root = on_library<access::SharedRoot>([&](SourceLibrary& library) {
                return resolve_request_root(library, ids_[0], revision);
              }).value();
  auto prepared = prepare(ids_[0], connector(std::string("x"))).value();
  EXPECT_FALSE(root->revoked());
  commit(prepared.ticket_id).value();
  // The connector change does not touch the folder, yet the handle given out under the old
  // revision is revoked. Preparing alone must not do this, as the check before the commit shows.
  EXPECT_TRUE(root->revoked());
}

TEST_F(TicketTest, EnablingAFolderThatIsGoneIsRootChanged) {
  auto disabled = prepare(ids_[0], enabled(false)).value();
  commit(disabled.ticket_id).value();
  // The ticket has to be finished first, or the next prepare for this source would fail as busy
  // instead of reaching the folder check.
  finish(disabled.ticket_id);
  std::filesystem::remove(tree_ / "data/a");
  EXPECT_EQ(prepare(ids_[0], enabled(true)).error(), kRootChanged);
  // Changing the connector does not need the folder, so it works on a disabled source whose folder
  // is gone. It also shows that the refused enable left no ticket behind.
  auto connector_change = prepare(ids_[0], connector(std::nullopt)).value();
  EXPECT_EQ(connector_change.result.state, contracts::ChangeOutcome::connector_removed);
}

TEST_F(TicketTest, ARolledBackRemovalComesBackLastInTheFile) {
  auto removed = prepare(ids_[0], removal()).value();
  commit(removed.ticket_id).value();
  EXPECT_EQ(list().size(), 4u);
  ASSERT_TRUE(rollback(removed.ticket_id));
  EXPECT_EQ(list().size(), 5u);
  const std::string text = read_file(connections());
  // data/a was registered first. Its record is not put back in its old place but added after the
  // others.
  EXPECT_GT(text.find(ids_[0]), text.find(ids_[4]));
}

TEST_F(TicketTest, ARemovalCannotBeRolledBackIntoAFullLibrary) {
  auto removed = prepare(ids_[0], removal()).value();
  commit(removed.ticket_id).value();
  // Starts from the four sources that are left and fills the place freed by the removal as well,
  // so the rollback finds no room.
  for (std::size_t i = list().size(); i < kSourceLimit; ++i) {
    tree_.mkdir("more/" + std::to_string(i));
    ASSERT_TRUE(add(tree_ / ("more/" + std::to_string(i))));
  }
  const std::string before = read_file(connections());
  EXPECT_EQ(rollback(removed.ticket_id).error(), kBudgetExceeded);
  EXPECT_EQ(read_file(connections()), before);
  EXPECT_EQ(list().size(), kSourceLimit);
  // The ticket stays committed: after making room the rollback succeeds.
  auto other = prepare(ids_[1], removal()).value();
  commit(other.ticket_id).value();
  // The second removal leaves one place free, and the rollback takes it, so the library is full
  // again.
  EXPECT_TRUE(rollback(removed.ticket_id));
  EXPECT_EQ(list().size(), kSourceLimit);
}

TEST_F(TicketTest, TicketsCloseAfterFiveMinutes) {
  auto prepared = prepare(ids_[0], enabled(false)).value();
  // Moves the clock by exactly the lifetime, so a ticket is already closed when its age equals the
  // limit. Rollback is refused in the same way as commit.
  now_ += kTicketLifetime;
  EXPECT_EQ(commit(prepared.ticket_id).error(), kChangeClosed);
  EXPECT_EQ(rollback(prepared.ticket_id).error(), kChangeClosed);
}

TEST_F(TicketTest, AFailedWriteChangesNeitherMemoryNorTicket) {
  auto prepared = prepare(ids_[0], enabled(false)).value();
  std::filesystem::remove(connections());
  tree_.mkdir("root/user-data-v1/connections.json");  // the rename over it fails
  EXPECT_EQ(commit(prepared.ticket_id).error(), kStorageFailed);
  // There is no reload, so this reads the entries in memory, and they must still show the state
  // from before the failed commit.
  EXPECT_EQ(list()[0].state, contracts::SourceState::ready);
  std::filesystem::remove(connections());
  // The same ticket commits once the obstacle is gone, so a failed write must leave it prepared.
  EXPECT_TRUE(commit(prepared.ticket_id));
  for (const auto& entry : std::filesystem::directory_iterator(tree_ / "root/user-data-v1")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(kTempFilePrefix)) << "temporary file left behind";
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::user_data::library
