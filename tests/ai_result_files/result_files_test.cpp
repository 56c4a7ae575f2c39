/*
 * Exercises the two-step writing of result files against real temporary folders. A prepare checks
 * the input, picks a free name, makes missing folders and puts down a hidden pending file. The
 * returned ticket is then spent by a commit, which puts the bytes under the chosen name, or by a
 * rollback, which takes the pending file and its new folders back. After a conflict the ticket
 * stays live, so the caller still has to roll it back. Further tests cover name rules, the sweep
 * of stale pending files, concurrent callers and how a destination becomes a folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>

#include "ai_result_files/ai_result_file_state.h"

namespace corvane_zozi_lib::ai_result_files {
namespace {

namespace fs = std::filesystem;
using contracts::ResultFileInput;

// Binary mode keeps carriage returns and other bytes as stored. A missing file reads as an empty
// string, so a check that expects empty content cannot tell the two apart.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Gives each test its own folder tree and its own state, so pending counts and numbered names
// start afresh. Things placed in base but beside root stand for files outside the result location.
class ResultFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test runs apart and the test name keeps tests of one run
    // apart.
    base = fs::temp_directory_path() / ("cz-result-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same process id could have left files here, and those would shift the
    // numbered names the tests expect.
    fs::remove_all(base);
    root = base / "root";
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(base); }

  // Lists full paths of entries whose name starts with the pending prefix; rfind with position 0
  // tests only the start. The iterator does not descend into linked folders by default, so pending
  // files behind a link would not show up.
  std::vector<std::string> hidden_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.path().filename().string().rfind(".corvane-zozi-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }
  // Folds a prepare into one comparable string. The ticket is dropped, so after "ok" the pending
  // file stays and still counts in pending_count until the state is discarded.
  std::string code(const ResultFileInput& input) {
    auto r = state.prepare(input);
    return r ? "ok" : std::string(r.error());
  }

  fs::path base, root;
  // The state is built before SetUp has filled root. This works because the lambda captures this
  // and reads root at each call, not at construction. It ignores the destination, so any string
  // leads to the same folder.
  AiResultFileState state{[this](std::string_view) {
    return Result<Location, std::string_view>(Location{root, "测试输出"});
  }};
};

TEST(ResultFileNames, Rules) {
  // 177 three-byte characters plus ".md" make 180 characters but 534 bytes. Its acceptance below,
  // and the refusal with one more character, show that the length limit counts characters, not
  // bytes.
  const std::string cjk180 = [] {
    std::string s;
    for (int i = 0; i < 177; ++i) s += "\xE6\x8A\xA5";
    return s + ".md";
  }();
  // Literals are split after a hex escape because the escape takes in every hex digit that
  // follows: in "\x85b.md" the b would become part of the number.
  const std::pair<std::string, bool> cases[] = {
      {"report.md", true},
      {"report.MD", true},
      {"a.txt", true},
      {"a.csv", true},
      {"a.TSV", true},
      {"a.json", true},
      {"report.markdown", false},
      {"report", false},
      {".md", false},
      {"report.md.", false},
      {"a/b.md", false},
      {"a\\b.md", false},
      {"...", false},
      {"../x", false},
      {"C:x.md", false},
      {"a\tb.md", false},
      {"a\xC2\x85"
       "b.md",
       false},
      // Bidirectional embeddings, overrides (U+202A-U+202E) and isolates (U+2066-U+2069).
      {"report\xE2\x80\xAE" "dm.txt", false},
      {"\xE2\x80\xAA" "a.md", false},
      {"a\xE2\x81\xA6" "b.md", false},
      {"a\xE2\x81\xA9" "b.md", false},
      // Direction marks (U+200E, U+200F, U+061C), line and paragraph separators,
      // zero-width characters and the byte order mark: each could make a name
      // break or imitate a line where it is shown.
      {"a\xE2\x80\x8E" "b.md", false},
      {"a\xE2\x80\x8F" "b.md", false},
      {"a\xD8\x9C" "b.md", false},
      {"a\xE2\x80\xA8" "b.md", false},
      {"a\xE2\x80\xA9" "b.md", false},
      {"a\xE2\x80\x8B" "b.md", false},
      {"a\xE2\x80\x8C" "b.md", false},
      {"a\xE2\x80\x8D" "b.md", false},
      {"a\xE2\x81\xA0" "b.md", false},
      {"a\xEF\xBB\xBF" "b.md", false},
      // Neighbours of the refused ranges stay allowed.
      {"a\xE2\x80\x8A" "b.md", true},
      {"a\xE2\x80\x90" "b.md", true},
      {"a\xE2\x81\xAA" "b.md", true},
      {"a\xD8\x9B" "b.md", true},
      {"", false},
      {std::string(177, 'x') + ".md", true},
      {std::string(178, 'x') + ".md", false},
      {cjk180, true},
      {"\xE6\x8A\xA5" + cjk180, false},
  };
  // The name is printed on failure, since the loop would otherwise not tell which row broke.
  for (const auto& [name, valid] : cases) EXPECT_EQ(valid_file_name(name), valid) << name;
}

TEST_F(ResultFiles, PrepareCommitWritesTheExactBytesUnderANumberedName) {
  fs::create_directories(root / "a" / "b");
  std::ofstream(root / "a" / "b" / "report.md") << "old";
  // Mixed line endings and a trailing byte order mark, 17 bytes in all, would expose newline
  // translation or trimming of the content.
  const std::string content = "# Title\r\nline\n\xEF\xBB\xBF";
  // The blanks and tab around the folder are trimmed before use, as the display path below shows.
  // The existing report.md pushes the new file to number 2.
  auto prepared = state.prepare({"whatever", std::string("  a/b \t"), "report.md", content});
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->filename, "report-2.md");
  EXPECT_EQ(prepared->display_path, "测试输出/a/b/report-2.md");
  EXPECT_EQ(prepared->destination, "whatever");
  EXPECT_EQ(prepared->bytes, content.size());
  EXPECT_EQ(prepared->ticket.size(), 48u);
  // The single hidden file is the pending one; report-2.md itself appears only at commit.
  EXPECT_EQ(hidden_files(root).size(), 1u);

  // Only pending, not on disk yet: the next prepare skips the name too.
  auto second = state.prepare({"x", std::nullopt, "Report.MD", "y"});
  // With no folder the file goes straight into the root, where the name is still free, so it keeps
  // its plain name.
  ASSERT_TRUE(second);
  auto third = state.prepare({"x", std::string("a\\b"), "report.md", "z"});
  ASSERT_TRUE(third);
  // report.md is on disk and report-2.md is held by the first ticket, so 3 is the next free
  // number. A backslash separates folders just as a slash does, but the display path keeps the
  // folder as it was typed.
  EXPECT_EQ(third->filename, "report-3.md");
  EXPECT_EQ(third->display_path, "测试输出/a\\b/report-3.md");

  ASSERT_TRUE(state.commit(prepared->ticket));
  EXPECT_EQ(read_file(root / "a" / "b" / "report-2.md"), content);
  EXPECT_EQ(read_file(root / "a" / "b" / "report.md"), "old");
  // A successful commit uses up the ticket, so a second one finds nothing to write.
  EXPECT_EQ(state.commit(prepared->ticket).error(), "result_file_unavailable");
  ASSERT_TRUE(state.commit(second->ticket));
  ASSERT_TRUE(state.commit(third->ticket));
  EXPECT_EQ(read_file(root / "Report.MD"), "y");
  EXPECT_TRUE(hidden_files(root).empty());

  std::ofstream(root / "Report.MD") << "";
  auto again = state.prepare({"x", std::nullopt, "Report.MD", ""});
  ASSERT_TRUE(again);
  // The number goes before the extension, and the upper case of the extension is kept.
  EXPECT_EQ(again->filename, "Report-2.MD");
}

TEST_F(ResultFiles, ChecksComeInOrderAndLeaveNothingBehind) {
  // The size limit is inclusive: exactly kMaxContentBytes passes and one byte more is refused.
  EXPECT_EQ(code({"x", std::nullopt, "report.txt", std::string(kMaxContentBytes, 'c')}), "ok");
  EXPECT_EQ(code({"x", std::nullopt, "report.txt", std::string(kMaxContentBytes + 1, 'c')}), "result_file_too_large");
  EXPECT_EQ(code({"x", std::nullopt, "report.doc", ""}), "result_file_invalid_name");
  for (const char* folder : {"../x", "./x", "C:x", "/x", "\\x", "a/../b", "a/\x01", "a/\xE2\x80\xAE" "gpj", "\xE2\x81\xA7" "b",
                             // A separator, a direction mark or a zero-width character inside a part.
                             "a\xE2\x80\xA8" "b", "a\xE2\x80\xA9" "b", "a/\xE2\x80\x8F" "b", "\xD8\x9C" "a",
                             "a\xE2\x80\x8B" "b", "a/b\xEF\xBB\xBF" "c"}) {
    EXPECT_EQ(code({"x", std::string(folder), "r.md", ""}), "result_file_invalid_folder") << folder;
  }
  EXPECT_EQ(code({"x", std::string(513, 'f'), "r.md", ""}), "result_file_invalid_folder");
  EXPECT_EQ(code({"x", std::string("   "), "spaces.md", ""}), "ok");
  // A folder of blanks counts as no folder. The prepare succeeded, yet the visible name must not
  // exist before a commit.
  EXPECT_TRUE(fs::exists(root / "spaces.md") == false);
  auto dotted = state.prepare({"x", std::string("a/./b"), "d.md", ""});
  ASSERT_TRUE(dotted);
  // A dot part in the middle is accepted and resolves to a/b on disk, while a leading "./" was
  // refused above. The folders are made at prepare, not at commit.
  EXPECT_EQ(dotted->display_path, "测试输出/a/./b/d.md");
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
  // Only the three successes hold a place: report.txt, spaces.md and d.md. Refused inputs must not
  // add to the count.
  EXPECT_EQ(state.pending_count(), 3u);
  // A file where a folder should be.
  std::ofstream(root / "file") << "";
  EXPECT_EQ(code({"x", std::string("file/sub"), "r.md", ""}), "result_file_invalid_folder");
  EXPECT_EQ(state.pending_count(), 3u);
}

TEST_F(ResultFiles, LinkedFoldersAreNeverFollowed) {
  const fs::path outside = base / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "escape");
  fs::create_directories(root / "inner");
  // This link stays inside the root and is refused all the same, so the rule is about links as
  // such and not about where they lead.
  fs::create_directory_symlink(root / "inner", root / "alias");
  EXPECT_EQ(code({"x", std::string("escape"), "r.md", "secret"}), "result_file_invalid_folder");
  EXPECT_EQ(code({"x", std::string("escape/deeper"), "r.md", "secret"}), "result_file_invalid_folder");
  EXPECT_EQ(code({"x", std::string("alias"), "r.md", "x"}), "result_file_invalid_folder");
  // An empty folder shows that the refusal came before "deeper" or a pending file was made through
  // the link.
  EXPECT_TRUE(fs::is_empty(outside));

  // A link planted as the target name after prepare is not written through.
  auto prepared = state.prepare({"x", std::nullopt, "planted.md", "data"});
  ASSERT_TRUE(prepared);
  // The link dangles, so a check that follows links would take the name for free and the write
  // would create victim.md outside the root.
  fs::create_symlink(outside / "victim.md", root / "planted.md");
  EXPECT_EQ(state.commit(prepared->ticket).error(), "result_file_conflict");
  EXPECT_FALSE(fs::exists(outside / "victim.md"));
  state.rollback(prepared->ticket);
  EXPECT_TRUE(hidden_files(root).empty());
}

// Whatever is put under the pending name between prepare and commit - a
// hard link to another file, a symbolic link, another file renamed over it -
// the target gets the prepared bytes, and the swapped-in name is left alone.
TEST_F(ResultFiles, CommitCopiesThePreparedBytesWhateverIsSwappedIn) {
  const fs::path secret = base / "secret.txt";
  std::ofstream(secret) << "not for the result";
  const fs::path stranger = root / "stranger.txt";
  // Each entry puts something else at the pending path it is given. The lambdas capture by
  // reference, so secret and stranger have to outlive the loop.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> swaps = {
      {"hard link", [&](const fs::path& p) { fs::create_hard_link(secret, p); }},
      {"symbolic link", [&](const fs::path& p) { fs::create_symlink(secret, p); }},
      {"file renamed over it",
       [&](const fs::path& p) {
         std::ofstream(stranger) << "not for the result";
         fs::rename(stranger, p);
       }},
  };
  for (const auto& [name, swap] : swaps) {
    auto prepared = state.prepare({"x", std::nullopt, "swap.md", "prepared bytes"});
    ASSERT_TRUE(prepared) << name;
    const auto pending = hidden_files(root);
    ASSERT_EQ(pending.size(), 1u) << name;
    // Creating a hard or symbolic link fails if the name is taken, so the real pending file has to
    // go first.
    fs::remove(pending[0]);
    swap(pending[0]);
    ASSERT_TRUE(state.commit(prepared->ticket)) << name;
    EXPECT_EQ(read_file(root / "swap.md"), "prepared bytes") << name;
    // symlink_status looks at the name itself; plain exists would follow the symbolic link and
    // test its target instead.
    EXPECT_TRUE(fs::exists(fs::symlink_status(pending[0]))) << name << ": not ours to remove";
    // Both names are cleared so the next round again finds exactly one hidden file and gets
    // swap.md rather than swap-2.md.
    fs::remove(pending[0]);
    fs::remove(root / "swap.md");
  }
  // Two of the swaps lead to this file, so a write through the pending name would have changed it.
  EXPECT_EQ(read_file(secret), "not for the result");

  // A rollback and a discard leave a swapped-in name alone too.
  auto rolled = state.prepare({"x", std::nullopt, "r.md", "r"});
  ASSERT_TRUE(rolled);
  const auto pending = hidden_files(root);
  ASSERT_EQ(pending.size(), 1u);
  fs::remove(pending[0]);
  fs::create_hard_link(secret, pending[0]);
  state.rollback(rolled->ticket);
  state.discard_all();
  EXPECT_TRUE(fs::exists(pending[0]));
  EXPECT_EQ(read_file(secret), "not for the result");
}

TEST_F(ResultFiles, ConflictsRollbackAndDiscard) {
  auto prepared = state.prepare({"x", std::nullopt, "c.md", "mine"});
  ASSERT_TRUE(prepared);
  // The name was free at prepare and is taken by commit time. The commit must refuse it rather
  // than overwrite or pick another number.
  std::ofstream(root / "c.md") << "theirs";
  EXPECT_EQ(state.commit(prepared->ticket).error(), "result_file_conflict");
  EXPECT_EQ(read_file(root / "c.md"), "theirs");
  EXPECT_EQ(hidden_files(root).size(), 1u) << "the pending file stays for a rollback";
  state.rollback(prepared->ticket);
  EXPECT_TRUE(hidden_files(root).empty());
  // An unknown ticket is ignored, so callers may roll back without knowing whether the ticket is
  // still live.
  state.rollback("never-existed");

  auto a = state.prepare({"x", std::nullopt, "d.md", "1"});
  auto b = state.prepare({"x", std::string("sub"), "d.md", "2"});
  // The same file name in two folders does not collide, so both are pending when discard_all drops
  // them and their tickets.
  ASSERT_TRUE(a && b);
  state.discard_all();
  EXPECT_TRUE(hidden_files(root).empty());
  EXPECT_EQ(state.commit(a->ticket).error(), "result_file_unavailable");

  // A name the file system refuses fails at commit.
  std::string long_name;
  for (int i = 0; i < 177; ++i) long_name += "\xE6\x8A\xA5";
  // The name passes the check at 180 characters but takes 534 bytes, beyond the 255 common file
  // systems allow. Prepare succeeds because the pending file has a short name of its own.
  auto cjk = state.prepare({"x", std::nullopt, long_name + ".md", "z"});
  ASSERT_TRUE(cjk) << cjk.error();
  EXPECT_EQ(state.commit(cjk->ticket).error(), "result_file_conflict");
  state.rollback(cjk->ticket);
}

// What a prepare made is taken back by its rollback (or by its own failure),
// innermost first, and only while it is still the empty folder it made.
TEST_F(ResultFiles, RollbackAndFailedPreparesTakeBackTheFoldersTheyMade) {
  auto made = state.prepare({"x", std::string("made/deeper"), "a.md", "1"});
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(root / "made" / "deeper"));
  state.rollback(made->ticket);
  EXPECT_FALSE(fs::exists(root / "made"));

  fs::create_directories(root / "kept");
  auto existing = state.prepare({"x", std::string("kept/new"), "b.md", "2"});
  ASSERT_TRUE(existing);
  state.rollback(existing->ticket);
  EXPECT_FALSE(fs::exists(root / "kept" / "new"));
  EXPECT_TRUE(fs::is_directory(root / "kept")) << "a folder the prepare found stays";

  // A folder that holds something else by the rollback stays, with what it holds.
  auto first = state.prepare({"x", std::string("shared/inner"), "c.md", "3"});
  auto second = state.prepare({"x", std::string("shared/inner"), "d.md", "4"});
  // The first prepare made shared and inner; the second only found them. Rolling back the first
  // must therefore leave inner, which still holds the second pending file, or the later commit
  // would have no folder.
  ASSERT_TRUE(first && second);
  std::ofstream(root / "shared" / "user.txt") << "mine";
  state.rollback(first->ticket);
  EXPECT_EQ(hidden_files(root).size(), 1u);
  EXPECT_TRUE(fs::is_directory(root / "shared" / "inner"));
  EXPECT_EQ(read_file(root / "shared" / "user.txt"), "mine");
  ASSERT_TRUE(state.commit(second->ticket));
  EXPECT_EQ(read_file(root / "shared" / "inner" / "d.md"), "4");

  // The same folder swapped for another empty one is not the one made.
  auto swapped = state.prepare({"x", std::string("swap"), "e.md", "5"});
  ASSERT_TRUE(swapped);
  // The rename carries the folder's identity away with it, so comparing paths alone would wrongly
  // remove the new folder at the old name.
  fs::rename(root / "swap", base / "moved-away");
  fs::create_directories(root / "swap");
  state.rollback(swapped->ticket);
  EXPECT_TRUE(fs::is_directory(root / "swap"));
  EXPECT_TRUE(fs::is_directory(base / "moved-away"));

  // discard_all takes back what each pending file's prepare made.
  ASSERT_TRUE(state.prepare({"x", std::string("gone/one"), "f.md", "6"}));
  ASSERT_TRUE(state.prepare({"x", std::string("gone/two"), "g.md", "7"}));
  state.discard_all();
  // The first prepare made gone and one, the second only two. Since gone can be removed only after
  // both subfolders have left it, this must work whichever pending file is dropped first.
  EXPECT_FALSE(fs::exists(root / "gone"));

  // A prepare that fails after making "fresh" (the next name is too long for the file system).
  EXPECT_EQ(code({"x", "fresh/" + std::string(300, 'n'), "h.md", "8"}), "result_file_invalid_folder");
  EXPECT_FALSE(fs::exists(root / "fresh"));
}

TEST_F(ResultFiles, StalePendingFilesOfAnEarlierRunAreSweptAndNothingElse) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Builds the exact pending form: the prefix, 48 copies of one digit and ".tmp". The 48 matches
  // the length of a ticket.
  const auto pending_name = [](char digit) { return ".corvane-zozi-" + std::string(48, digit) + ".tmp"; };
  const auto write = [](const fs::path& path, bool stale) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    // Age is judged by the modification time, so setting it two hours back makes a new file look
    // left over.
    if (stale) fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(2));
  };
  write(root / pending_name('a'), true);
  write(root / "deep" / "er" / pending_name('b'), true);
  write(root / pending_name('c'), false);                                // this run's own
  write(root / ".corvane-zozi-abc.tmp", true);                           // not the pending form
  write(root / ("x" + pending_name('d')), true);                         // nor this
  write(root / (".corvane-zozi-" + std::string(48, 'A') + ".tmp"), true);  // upper-case digits
  write(base / "outside" / pending_name('e'), true);
  fs::create_symlink(base / "outside", root / "link");  // never followed
  fs::create_symlink(base / "outside" / pending_name('e'), root / pending_name('f'));
  write(root / pending_name('0'), true);
  // A stale, well-formed pending file with a second hard link is kept, as the expected set below
  // shows.
  fs::create_hard_link(root / pending_name('0'), base / "second-link");

  // The three destinations lead to one folder here: it is swept once.
  EXPECT_EQ(sweep_stale_pending([this](std::string_view) { return Result<Location, std::string_view>(Location{root, "x"}); },
                                now),
            2u);
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(root)) left.insert(e.path().lexically_relative(root).string());
  // The folders deep and deep/er stay although the sweep emptied them: it removes files, not
  // folders.
  EXPECT_EQ(left, (std::set<std::string>{"deep", "deep/er", pending_name('c'), ".corvane-zozi-abc.tmp",
                                          "x" + pending_name('d'), ".corvane-zozi-" + std::string(48, 'A') + ".tmp",
                                          "link", pending_name('f'), pending_name('0')}));
  EXPECT_TRUE(fs::exists(base / "outside" / pending_name('e')));
}

TEST_F(ResultFiles, ConcurrentPreparesGetDistinctNamesAndOneCommitWins) {
  std::vector<std::future<std::string>> names;
  for (int i = 0; i < 8; ++i) {
    // The async policy forces real threads; the default could run the calls one after another
    // inside get.
    names.push_back(std::async(std::launch::async, [&] {
      auto r = state.prepare({"x", std::nullopt, "same.md", "v"});
      return r ? r->filename : std::string(r.error());
    }));
  }
  std::set<std::string> distinct;
  for (auto& n : names) distinct.insert(n.get());
  // Eight callers get same.md and then same-2.md up to same-8.md. A shared name or a repeated
  // error string would shrink the set.
  EXPECT_EQ(distinct.size(), 8u);
  EXPECT_TRUE(distinct.count("same.md") && distinct.count("same-8.md"));

  auto one = state.prepare({"x", std::nullopt, "race.md", "r"});
  ASSERT_TRUE(one);
  auto first = std::async(std::launch::async, [&] { return state.commit(one->ticket).ok(); });
  auto second = std::async(std::launch::async, [&] { return state.commit(one->ticket).ok(); });
  // The two booleans add up to 1 when one commit succeeds and the other finds the ticket taken;
  // which one wins is left open.
  EXPECT_EQ(first.get() + second.get(), 1);
  EXPECT_EQ(read_file(root / "race.md"), "r");
}

TEST(ResultLocation, TheEnvironmentRootOrTheThreeKnownFolders) {
  // Neither folder level exists yet, so resolving the location has to create both. This test has
  // no fixture and removes the tree itself.
  const fs::path root = fs::temp_directory_path() / ("cz-result-env-" + std::to_string(::getpid())) / "deep";
  ::setenv("CORVANE_RESULT_ROOT", root.c_str(), 1);
  auto location = resolve_location("anything");
  ASSERT_TRUE(location);
  EXPECT_EQ(location->label, "测试输出");
  EXPECT_TRUE(fs::is_directory(root)) << "made with its ancestors";
  // A state built without a resolver also follows the variable: "Desktop" ends up under the test
  // root with the test label.
  AiResultFileState state;
  auto prepared = state.prepare({"Desktop", std::nullopt, "env.md", "e"});
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->display_path, "测试输出/env.md");
  ASSERT_TRUE(state.commit(prepared->ticket));
  EXPECT_EQ(read_file(root / "env.md"), "e");
  ::unsetenv("CORVANE_RESULT_ROOT");
  fs::remove_all(root.parent_path());

  // The variable is process-wide, so these checks come after it is unset; while it is set, even
  // "anything" resolves.
  EXPECT_EQ(resolve_location("Desktop").error(), "result_file_invalid_location");
  EXPECT_EQ(resolve_location("pictures").error(), "result_file_invalid_location");
}

}  // namespace
}  // namespace corvane_zozi_lib::ai_result_files
