// Loading and writing the two state files.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <limits>
#include <new>
#include <stdexcept>

#include "platform/files.h"
#include "support.h"
#include "workspace_state/commands.h"
#include "workspace_state/envelope.h"

namespace corvane_zozi_lib::workspace_state {
namespace {

using testing::doc;
using testing::EnvGuard;
using testing::file_text;
using testing::put_file;
namespace fs = std::filesystem;

// Exercises the pair of state files through two routes. Some tests call read_envelopes and the
// write functions directly on a LoadedState; others go through a WorkspaceState with load, set and
// remove, which find the root through CORVANE_WORKSPACE_ROOT. A write takes the generation after
// the one in memory and goes to file b when that is odd, to file a when it is even, so the other
// file is left alone. Tests plant documents by hand, then compare error codes, the generation in
// memory and the exact text on disk. The root must exist before put_file can write into it, hence
// make_root or an earlier load.
constexpr std::uint64_t kMaxGeneration = std::numeric_limits<std::uint64_t>::max();

// A failed stat gives 0, which matches neither 0700 nor 0600, so a missing path fails the
// comparison. The mask drops the file type but keeps the setuid, setgid and sticky bits, so a
// stray one of those fails it too.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class StoreTest : public testing::WorkspaceTest {
 protected:
  // Goes to the disk on every call, unlike a WorkspaceState, so a test can change the files
  // between two calls and see the effect.
  Result<LoadedState, std::string> read() { return read_envelopes(root_); }

  // The ASSERT keeps error() from being asked of a successful result. It returns from this helper
  // only; the calling test carries on after a failure.
  void expect_code(const Result<LoadedState, std::string>& r, std::string_view code) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), code);
  }
};

TEST_F(StoreTest, FreshRootIsCreatedPrivateWithParentsAndNoFile) {
  root_ = base_ / "missing" / "parents" / "root";
  // Under this mask a folder made with the default mode would come out as 0755, so 0700 below
  // shows that the mode is restricted on purpose. The mask belongs to the whole process and is put
  // back before the first ASSERT, which could leave the test early.
  const mode_t old_mask = ::umask(022);
  auto state = read();
  ::umask(old_mask);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(state->generation, 0u);
  EXPECT_TRUE(state->entries.empty());
  EXPECT_EQ(state->root, root_);
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_TRUE(root_listing().empty());
}

TEST_F(StoreTest, WritesAlternateFilesByParity) {
  auto state = read();
  ASSERT_TRUE(state.ok());
  ASSERT_TRUE(write_envelope(*state, {}).ok());
  // Spelled out instead of built with doc(), so the exact bytes of the format are pinned once
  // without the helper.
  EXPECT_EQ(file_text(file_b()), R"({"schemaVersion":1,"generation":1,"entries":{}})");
  EXPECT_FALSE(fs::exists(file_a()));
  EXPECT_EQ(mode_of(file_b()), 0600u);

  ASSERT_TRUE(write_envelope(*state, {{"corvane-zozi.k", "2"}}).ok());
  EXPECT_EQ(file_text(file_a()), doc(2, R"({"corvane-zozi.k":"2"})"));
  ASSERT_TRUE(write_envelope(*state, {{"corvane-zozi.k", "3"}}).ok());
  EXPECT_EQ(file_text(file_b()), doc(3, R"({"corvane-zozi.k":"3"})"));
  // Generation 3 replaced generation 1 in b; generation 2 in a is still whole and would be the
  // fallback if b were damaged.
  EXPECT_EQ(file_text(file_a()), doc(2, R"({"corvane-zozi.k":"2"})"));
  EXPECT_EQ(state->generation, 3u);
  EXPECT_EQ(state->entries, (Entries{{"corvane-zozi.k", "3"}}));
  EXPECT_EQ(root_listing(), (std::vector<std::string>{std::string(kFileA), std::string(kFileB)}));

  auto reread = read();
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->generation, 3u);
  EXPECT_EQ(reread->entries, state->entries);
}

TEST_F(StoreTest, NewestValidFileWinsAndBWinsATie) {
  // Columns are the generation in a, the one in b, the one expected and the file it comes from.
  // {0, 0} shows that a stored generation 0 is valid, and the last row needs an unsigned
  // comparison: as a signed number kMaxGeneration would be -1 and lose to 1.
  struct Case {
    std::uint64_t a;
    std::uint64_t b;
    std::uint64_t generation;
    const char* from;
  } cases[] = {
      {4, 5, 5, "b"}, {6, 5, 6, "a"}, {4, 4, 4, "b"}, {0, 0, 0, "b"}, {kMaxGeneration, 1, kMaxGeneration, "a"}};
  make_root();
  for (const auto& c : cases) {
    put_file(file_a(), doc(c.a, R"({"corvane-zozi.from":"a"})"));
    put_file(file_b(), doc(c.b, R"({"corvane-zozi.from":"b"})"));
    auto state = read();
    ASSERT_TRUE(state.ok()) << c.a << "/" << c.b;
    EXPECT_EQ(state->generation, c.generation) << c.a << "/" << c.b;
    EXPECT_EQ(state->entries.at("corvane-zozi.from"), c.from) << c.a << "/" << c.b;
  }
}

TEST_F(StoreTest, InvalidFileBesideValidOneIsIgnored) {
  // Where a generation can be made out it is above the 3 in the good file, so a document accepted
  // by mistake would win and be noticed. The cut at 20 bytes ends just after the quote that opens
  // "generation". The NUL string needs its explicit length, since a plain literal would end at the
  // first NUL.
  const std::string bad_documents[] = {
      "",
      "{",
      doc(9).substr(0, 20),
      "garbage",
      std::string("\0\0\0\0", 4),
      R"({"schemaVersion":1,"generation":9,"entries":{},"extra":1})",
      R"({"schemaVersion":2,"generation":9,"entries":{}})",
      doc(9, R"({"other.key":"v"})"),
      doc(9, R"({"corvane-zozi.desktop-e2e":"v"})"),
      doc(9, R"({"corvane-zozi.k":1})"),
      doc(9) + doc(10),
  };
  make_root();
  for (const auto& bad : bad_documents) {
    // Both placements are tried because the two files are not treated alike: b wins ties. Each
    // round overwrites both files, so nothing carries over from the one before.
    for (bool bad_in_a : {true, false}) {
      put_file(bad_in_a ? file_a() : file_b(), bad);
      put_file(bad_in_a ? file_b() : file_a(), doc(3, R"({"corvane-zozi.k":"good"})"));
      auto state = read();
      ASSERT_TRUE(state.ok()) << bad.substr(0, 80);
      EXPECT_EQ(state->generation, 3u);
      EXPECT_EQ(state->entries, (Entries{{"corvane-zozi.k", "good"}}));
    }
  }
}

TEST_F(StoreTest, OnlyInvalidFilesFailEveryAttemptAndNothingIsWritten) {
  make_root();
  put_file(file_a(), R"({"schemaVersion":2,"generation":1,"entries":{}})");
  WorkspaceState store;
  // The same store is used each time. A failed load must not be remembered as an empty state, or
  // the set would write generation 1 to b beside the unreadable document.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto loaded = load(store);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), kStorageInvalid);
    auto set_result = set(store, "corvane-zozi.k", "v");
    ASSERT_FALSE(set_result.ok());
    EXPECT_EQ(set_result.error(), kStorageInvalid);
  }
  EXPECT_FALSE(fs::exists(file_b()));
  EXPECT_EQ(file_text(file_a()), R"({"schemaVersion":2,"generation":1,"entries":{}})");

  put_file(file_b(), "");  // both invalid
  expect_code(read(), kStorageInvalid);

  fs::remove(file_a());  // repaired by hand: the same store recovers
  fs::remove(file_b());
  auto loaded = load(store);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->empty());
}

TEST_F(StoreTest, TruncatedNewestFileFallsBackAndIsOverwrittenNext) {
  make_root();
  put_file(file_b(), doc(1, R"({"corvane-zozi.k":"one"})"));
  put_file(file_a(), "");  // generation 2 broke off
  WorkspaceState store;
  auto entries = load(store);
  ASSERT_TRUE(entries.ok()) << entries.error();
  EXPECT_EQ(*entries, (Entries{{"corvane-zozi.k", "one"}}));
  // The load settled on generation 1 from b, so this write is generation 2 and lands on the broken
  // a, leaving the only good document untouched until it is done.
  ASSERT_TRUE(set(store, "corvane-zozi.k", "two").ok());
  EXPECT_EQ(file_text(file_a()), doc(2, R"({"corvane-zozi.k":"two"})"));
}

TEST_F(StoreTest, OddGenerationInFileAIsLoadedAndNextEvenWriteReplacesIt) {
  make_root();
  // Writes put odd generations in b, but reading goes by the number alone and accepts 7 in a.
  put_file(file_a(), doc(7, R"({"corvane-zozi.k":"seven"})"));
  put_file(file_b(), doc(4, R"({"corvane-zozi.k":"four"})"));
  WorkspaceState store;
  auto entries = load(store);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->at("corvane-zozi.k"), "seven");
  // 8 is even and so goes to a, over the newest document itself; b keeps generation 4 and is not
  // brought up to date.
  ASSERT_TRUE(set(store, "corvane-zozi.k", "eight").ok());
  EXPECT_EQ(file_text(file_a()), doc(8, R"({"corvane-zozi.k":"eight"})"));
  EXPECT_EQ(file_text(file_b()), doc(4, R"({"corvane-zozi.k":"four"})"));
}

TEST_F(StoreTest, SomethingOtherThanAFileInAStateFilePlaceFailsTheLoad) {
  // Not a damaged document but a broken folder (writes to that name would
  // fail as well): reported as a storage failure, never read or blocked on.
  for (bool fifo : {false, true}) {
    for (bool in_a : {true, false}) {
      make_root();
      const fs::path odd = in_a ? file_a() : file_b();
      // The other place holds a valid document, so this also shows that there is no fallback here,
      // unlike beside a damaged file.
      put_file(in_a ? file_b() : file_a(), doc(2));
      // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
      // load that opened it that way would hang the test.
      if (fifo) {
        ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0);
      } else {
        fs::create_directory(odd);
      }
      expect_code(read(), kStorageFailed);
      fs::remove_all(root_);
    }
  }
}

TEST_F(StoreTest, FileSizeLimitIsCheckedBeforeReading) {
  make_root();
  // Sparse: one byte over the limit costs no disk and must cost no read.
  put_file(file_a(), "");
  // Growing the file with truncate fills it with zero bytes that take no disk blocks on file
  // systems with sparse files.
  ASSERT_EQ(::truncate(file_a().c_str(), static_cast<off_t>(kMaxEnvelopeBytes) + 1), 0);
  expect_code(read(), kStorageInvalid);

  // Too large counts as an invalid document, not as a storage failure, so a valid neighbour is
  // still used.
  put_file(file_b(), doc(1, R"({"corvane-zozi.k":"b"})"));
  auto beside = read();
  ASSERT_TRUE(beside.ok());
  EXPECT_EQ(beside->entries.at("corvane-zozi.k"), "b");

  // Exactly at the limit is read (a valid document padded with whitespace).
  {
    const std::string text = doc(8, R"({"corvane-zozi.k":"a"})");
    std::ofstream out(file_a(), std::ios::binary | std::ios::trunc);
    out << text;
    const std::string spaces(1 << 20, ' ');
    // Whole 1 MiB blocks are written first, then a remainder shorter than one block, so the
    // padding is never held in memory in full. Whitespace after the closing brace leaves the JSON
    // valid.
    std::size_t left = kMaxEnvelopeBytes - text.size();
    for (; left >= spaces.size(); left -= spaces.size()) out << spaces;
    out << spaces.substr(0, left);
    ASSERT_TRUE(out.good());
  }
  ASSERT_EQ(fs::file_size(file_a()), kMaxEnvelopeBytes);
  auto at_limit = read();
  ASSERT_TRUE(at_limit.ok());
  // Generation 8 beats the 1 still in b, so this result can only have come from the padded file.
  EXPECT_EQ(at_limit->generation, 8u);
  EXPECT_EQ(at_limit->entries.at("corvane-zozi.k"), "a");
}

TEST_F(StoreTest, LeftoverTempFilesAreIgnoredAndOldOnesRemoved) {
  make_root();
  put_file(file_a(), doc(2, R"({"corvane-zozi.k":"a"})"));
  const std::string old_temp = platform::temp_file_prefix(file_b()) + "x1y2z3";
  const std::string new_temp = platform::temp_file_prefix(file_b()) + "a1b2c3";
  put_file(root_ / old_temp, doc(3).substr(0, 10));
  // Its generation 5 is above the 2 in a, so it would win if temporary files were read.
  put_file(root_ / new_temp, doc(5, R"({"corvane-zozi.k":"temp"})"));  // a complete one is still not used
  // Access time and modification time, both one day back; the other temporary file keeps its fresh
  // times.
  const timeval long_ago[2] = {{::time(nullptr) - 86400, 0}, {::time(nullptr) - 86400, 0}};
  ASSERT_EQ(::utimes((root_ / old_temp).c_str(), long_ago), 0);

  auto state = read();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->generation, 2u);
  EXPECT_EQ(state->entries.at("corvane-zozi.k"), "a");
  // Only the old one is gone. The listing is sorted, so the order of the expected names matters.
  EXPECT_EQ(root_listing(), (std::vector<std::string>{new_temp, std::string(kFileA)}));
}

TEST_F(StoreTest, LargestGenerationLoadsButCannotGrow) {
  make_root();
  const std::string max_doc = doc(kMaxGeneration, R"({"corvane-zozi.k":"v"})");
  put_file(file_b(), max_doc);
  WorkspaceState store;
  // One more than kMaxGeneration would wrap to 0, which loses to the stored document on the next
  // load. 0 is also even, so a wrapped write would show up as file a, which is checked below.
  auto written = set(store, "corvane-zozi.k", "w");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), kStorageFailed);
  EXPECT_EQ(load(store)->at("corvane-zozi.k"), "v");
  EXPECT_EQ(generation_of(store), kMaxGeneration);
  EXPECT_EQ(file_text(file_b()), max_doc);
  EXPECT_FALSE(fs::exists(file_a()));
}

TEST_F(StoreTest, EnvelopeSizeLimitIsExact) {
  auto state = read();
  ASSERT_TRUE(state.ok());
  // Four entries whose document is one byte over the limit at generation 1.
  const std::string empty_doc = *encode_envelope(1, {});
  const std::size_t per_entry_overhead = 5;  // two pairs of quotes and ':'
  const std::string keys[] = {"corvane-zozi.0", "corvane-zozi.1", "corvane-zozi.2", "corvane-zozi.3"};
  Entries entries;
  // The size is added up by hand: the empty document, three commas, then for each entry its key,
  // its value and five bytes of punctuation. Generations 0 to 9 all take one digit, so the sum
  // holds for the first write.
  std::size_t size = empty_doc.size() + 3;  // commas between four entries
  for (int i = 0; i < 3; ++i) {
    entries[keys[i]] = std::string(kMaxValueBytes, 'a' + i);
    size += keys[i].size() + per_entry_overhead + kMaxValueBytes;
  }
  // The length at which the fourth value fills the document exactly. Were the rest already over
  // the limit, the unsigned subtraction would wrap to a huge number and the ASSERT below would
  // stop the test.
  const std::size_t last = kMaxEnvelopeBytes - size - keys[3].size() - per_entry_overhead;
  ASSERT_LE(last, kMaxValueBytes);
  entries[keys[3]] = std::string(last + 1, 'd');

  // Changed in place, as the commands do, to spare copies of 128 MiB.
  state->entries = std::move(entries);
  auto refused = write_in_place(*state);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kStorageTooLarge);
  EXPECT_EQ(state->generation, 0u);
  EXPECT_TRUE(root_listing().empty()) << "nothing written";

  // Dropping the one extra byte brings the document to exactly the limit, which is allowed.
  state->entries[keys[3]].pop_back();
  ASSERT_TRUE(write_in_place(*state).ok());
  EXPECT_EQ(fs::file_size(file_b()), kMaxEnvelopeBytes);
  EXPECT_EQ(state->generation, 1u);

  // write_envelope applies the same limit to the map it is given.
  // Escapes count: each control byte is six bytes of text.
  auto next = write_envelope(*state, {{keys[0], std::string(kMaxEnvelopeBytes / 6 + 1, '\x01')}});
  // Dividing by 6 rounds down, so the added 1 makes the escaped value alone longer than the limit,
  // whatever surrounds it.
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error(), kStorageTooLarge);
  EXPECT_EQ(state->generation, 1u);
  EXPECT_EQ(state->entries.size(), 4u);
  EXPECT_FALSE(fs::exists(file_a()));
}

TEST_F(StoreTest, FailedWriteLeavesMemoryAsItWas) {
  WorkspaceState store;
  ASSERT_TRUE(set(store, "corvane-zozi.k", "one").ok());  // generation 1 in b

  // The next write goes to a; a folder in its place makes the rename fail.
  fs::create_directory(file_a());
  auto failed = set(store, "corvane-zozi.k", "two");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), kStorageFailed);
  EXPECT_EQ(load(store)->at("corvane-zozi.k"), "one");
  EXPECT_EQ(generation_of(store), 1u);
  EXPECT_EQ(root_listing(), (std::vector<std::string>{std::string(kFileA), std::string(kFileB)}))
      << "the temporary file is gone";

  // The whole folder gone: the memory still holds generation 1.
  fs::remove_all(root_);
  // The store has already loaded, and a write does not create the root again, so both commands
  // fail until the folder is back.
  EXPECT_EQ(set(store, "corvane-zozi.k", "three").error(), kStorageFailed);
  EXPECT_EQ(remove(store, "corvane-zozi.k").error(), kStorageFailed);
  EXPECT_EQ(load(store)->at("corvane-zozi.k"), "one");

  make_root();
  // Three failed commands used up no generation: the next one is still 2 and goes to a, although b
  // is no longer there.
  ASSERT_TRUE(set(store, "corvane-zozi.k", "four").ok());
  EXPECT_EQ(file_text(file_a()), doc(2, R"({"corvane-zozi.k":"four"})"));
}

TEST_F(StoreTest, InvalidUtf8CannotBeStoredAsItIs) {
  WorkspaceState store;
  // 0xC3 opens a two-byte sequence, and '(' is not a valid second byte.
  auto written = set(store, "corvane-zozi.k", "\xc3(");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), kStorageFailed);
  EXPECT_TRUE(load(store)->empty());
  // The listing works because the load inside set created the root; only the write was refused.
  EXPECT_TRUE(root_listing().empty());
}

TEST_F(StoreTest, FilesAreReadOncePerProcess) {
  WorkspaceState store;
  ASSERT_TRUE(set(store, "corvane-zozi.k", "mine").ok());
  // The set above put generation 1 in b. Generation 50 would win if the files were read again.
  put_file(file_a(), doc(50, R"({"corvane-zozi.k":"theirs"})"));
  EXPECT_EQ(load(store)->at("corvane-zozi.k"), "mine");
  // Counts on from the generation 1 in memory, so generation 2 replaces the planted 50 in a.
  ASSERT_TRUE(set(store, "corvane-zozi.k", "next").ok());
  EXPECT_EQ(file_text(file_a()), doc(2, R"({"corvane-zozi.k":"next"})"));
}

TEST_F(StoreTest, UnresolvableRootFailsAndTheNextCallTriesAgain) {
  // A relative root is refused, not resolved against the working directory. APPDATA is set so that
  // falling back to it would leave a folder to find.
  EnvGuard::set("CORVANE_WORKSPACE_ROOT", "relative/root");
  EnvGuard::set("APPDATA", (base_ / "appdata").string());
  WorkspaceState store;
  EXPECT_EQ(load(store).error(), kStorageFailed);
  EXPECT_EQ(set(store, "corvane-zozi.k", "v").error(), kStorageFailed);
  EXPECT_FALSE(fs::exists(base_ / "appdata")) << "the application-data folder is not used";
  EXPECT_FALSE(fs::exists("relative"));

  // The failure is not kept in the store: the same object works as soon as the variable names an
  // absolute path.
  EnvGuard::set("CORVANE_WORKSPACE_ROOT", root_.string());
  ASSERT_TRUE(set(store, "corvane-zozi.k", "v").ok());
  EXPECT_EQ(file_text(file_b()), doc(1, R"({"corvane-zozi.k":"v"})"));
}

TEST_F(StoreTest, AnExceptionUnderTheLockMakesTheStoreUnusable) {
  WorkspaceState store;
  ASSERT_TRUE(set(store, "corvane-zozi.k", "v").ok());
  // with_loaded turns the exception into an error result instead of letting it out. From then on
  // the store refuses every call below, even though the file on disk is still good; a load that
  // merely fails is tried again.
  auto thrown = store.with_loaded([](LoadedState&) -> Result<Unit, std::string> { throw std::bad_alloc(); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error(), kStorageFailed);
  EXPECT_EQ(load(store).error(), kStorageFailed);
  EXPECT_EQ(set(store, "corvane-zozi.k", "w").error(), kStorageFailed);
  EXPECT_EQ(file_text(file_b()), doc(1, R"({"corvane-zozi.k":"v"})"));

  WorkspaceState during_load;  // also when the load itself is what throws
  // Here the throwing callback is the first use of the store, and the exception is of another
  // type; the outcome is the same.
  auto first =
      during_load.with_loaded([](LoadedState&) -> Result<int, std::string> { throw std::runtime_error("boom"); });
  EXPECT_EQ(first.error(), kStorageFailed);
  EXPECT_EQ(load(during_load).error(), kStorageFailed);
}

}  // namespace
}  // namespace corvane_zozi_lib::workspace_state
