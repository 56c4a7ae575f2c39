// The rules of reading a user's folder: the request path rule, listing,
// chunk reads, data files, verified reads, root checks and snapshot checks.
#include "user_data/access/access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "temp_tree.h"

namespace corvane_zozi_lib::user_data::access {
namespace {

using contracts::DirectoryEntryKind;
using corvane_test::TempTree;

TEST(RelativePathRule, AcceptsAndRefusesAsTheRuleSays) {
  // With the flag set, an empty path means the root itself and comes back as a dot. A dot written
  // by the caller is refused either way, so the root has only one spelling.
  EXPECT_EQ(check_relative_path("", true).value(), ".");
  EXPECT_EQ(check_relative_path("", false).error(), AccessError::path_denied);
  // Refused are dot segments, empty segments, absolute paths, backslashes, colons, NUL bytes, a
  // trailing dot or space, and Windows device names. Device names count in any case, in any
  // segment and with an extension, as in d/aux.csv. The bytes C2 B2 are a superscript two, which
  // counts as a digit after lpt. The string with the NUL needs its explicit length, or it would
  // end at the a.
  const std::vector<std::string> refused = {".",
                                            "a/../b",
                                            "a/",
                                            "a//b",
                                            "/a",
                                            "a\\b",
                                            "c:x",
                                            "..",
                                            "x.",
                                            "x ",
                                            std::string("a\0b", 3),
                                            "con",
                                            "CON.txt",
                                            "con .txt",
                                            "Com7.csv",
                                            "lpt\xC2\xB2",
                                            "CONOUT$",
                                            "Nul",
                                            "d/aux.csv"};
  for (const auto& path : refused) {
    EXPECT_EQ(check_relative_path(path, true).error(), AccessError::path_denied) << path;
  }
  // Near misses that must pass unchanged: a device name with something added, such as com10 or
  // prn1, or with a leading space is an ordinary name. Wildcard characters are accepted too.
  for (std::string path : {"CONOUT$x", "console", "com10", "prn1", " con", "aux-data", "a/b.csv", "data*?<>|"}) {
    EXPECT_EQ(check_relative_path(path, false).value(), path);
  }
  // Dotless i upper-cases to I; a trailing Unicode space is trimmed.
  EXPECT_FALSE(check_relative_path("con\xC4\xB1n$", false));
  // E3 80 80 is the ideographic space. It is trimmed from the part before the extension, which
  // leaves the device name nul.
  EXPECT_FALSE(check_relative_path("nul\xE3\x80\x80.txt", false));
  // Swapping one character for a slash keeps the length at 4096, the longest path accepted. One
  // byte more is refused.
  EXPECT_TRUE(check_relative_path(std::string(4096, 'a').replace(100, 1, "/"), false));
  EXPECT_FALSE(check_relative_path(std::string(4097, 'a'), false));
}

// Each test gets a fresh tree whose opened root is src, with three files of 1, 2 and 3 bytes.
// outside.txt lies next to src, as a target that no read through the root may reach.
class AccessTest : public ::testing::Test {
 protected:
  AccessTest() {
    tree_.write("src/a", "1");
    tree_.write("src/b", "22");
    tree_.write("src/c", "333");
    tree_.write("outside.txt", "secret");
    root_ = open_root(tree_ / "src").value();
  }
  // Members are destroyed in reverse order, so the root handle is dropped before the tree it
  // points into.
  TempTree tree_;
  SharedRoot root_;
  CancelFlag cancel_{false};
};

TEST_F(AccessTest, ListingPagesInByteOrderWithinTheLimit) {
  auto first = list_directory(*root_, "", std::nullopt, 2, cancel_).value();
  ASSERT_EQ(first.entries.size(), 2u);
  EXPECT_EQ(first.entries[0].name, "a");
  EXPECT_EQ(first.entries[1].name, "b");
  // The cursor is the last name already returned, and the next page starts after it. That is why
  // passing b below yields only c.
  EXPECT_EQ(first.next, "b");
  auto second = list_directory(*root_, "", std::string("b"), 2, cancel_).value();
  ASSERT_EQ(second.entries.size(), 1u);
  EXPECT_EQ(second.entries[0].name, "c");
  EXPECT_EQ(second.next, std::nullopt);
  // A page limit must lie between 1 and 512; both neighbours of that range are refused and 512
  // itself is accepted below.
  EXPECT_EQ(list_directory(*root_, "", std::nullopt, 0, cancel_).error(), AccessError::budget_exceeded);
  EXPECT_EQ(list_directory(*root_, "", std::nullopt, 513, cancel_).error(), AccessError::budget_exceeded);
  EXPECT_EQ(list_directory(*root_, "", std::string(4097, 'a'), 1, cancel_).error(), AccessError::invalid_request);
  // The cursor need not name an existing entry. It only has to keep to the 4096-byte limit.
  EXPECT_TRUE(list_directory(*root_, "", std::string(4096, 'a'), 512, cancel_));
  EXPECT_EQ(list_directory(*root_, "a", std::nullopt, 5, cancel_).error(), AccessError::read_failed);
}

TEST_F(AccessTest, OddNamesNeverMakeAFolderUnreadable) {
  tree_.mkdir("src/sub");
  tree_.link("a", "src/link-to-a");
  tree_.link("sub", "src/link-to-sub");
  tree_.write("src/a:b.csv", "x");
  tree_.write("src/aux.csv", "x");
  tree_.write("src/x.", "x");
  // The byte FF is never valid in UTF-8. This name does not appear in the expected listing, so it
  // is left out while the rest of the folder stays readable.
  tree_.write("src/bad-\xFF-name", "x");
  ::mkfifo((tree_ / "src/pipe").c_str(), 0600);
  auto page = list_directory(*root_, "", std::nullopt, 512, cancel_).value();
  std::map<std::string, DirectoryEntryKind> kinds;
  for (const auto& entry : page.entries) kinds[entry.name] = entry.kind;
  // Names that the path rule refuses, such as aux.csv and x., are still listed, but as other.
  // Links are reported as links whatever they point to.
  EXPECT_EQ(kinds, (std::map<std::string, DirectoryEntryKind>{{"a", DirectoryEntryKind::file},
                                                              {"a:b.csv", DirectoryEntryKind::other},
                                                              {"aux.csv", DirectoryEntryKind::other},
                                                              {"b", DirectoryEntryKind::file},
                                                              {"c", DirectoryEntryKind::file},
                                                              {"link-to-a", DirectoryEntryKind::link},
                                                              {"link-to-sub", DirectoryEntryKind::link},
                                                              {"pipe", DirectoryEntryKind::other},
                                                              {"sub", DirectoryEntryKind::directory},
                                                              {"x.", DirectoryEntryKind::other}}));
  // The name is allowed, so the refusal comes from the kind of file. It must also come without
  // waiting, since a plain open of a pipe for reading blocks until a writer appears.
  EXPECT_EQ(read_chunk(*root_, "pipe", 0, 10, std::nullopt, cancel_).error(), AccessError::read_failed);
  EXPECT_EQ(read_chunk(*root_, "aux.csv", 0, 10, std::nullopt, cancel_).error(), AccessError::path_denied);
}

TEST_F(AccessTest, ChunkReadsHonourTheirBounds) {
  // Asking for 10 bytes of a 3-byte file gives a short chunk, not an error.
  auto whole = read_chunk(*root_, "c", 0, 10, std::nullopt, cancel_).value();
  EXPECT_EQ(std::string(whole.data.begin(), whole.data.end()), "333");
  EXPECT_EQ(whole.size, 3u);
  // An offset equal to the size is a valid empty read, so a caller can read on until nothing comes
  // back. One byte further is an invalid request.
  auto end = read_chunk(*root_, "c", 3, 10, std::nullopt, cancel_).value();
  EXPECT_TRUE(end.data.empty());
  EXPECT_EQ(end.size, 3u);
  EXPECT_EQ(read_chunk(*root_, "c", 4, 10, std::nullopt, cancel_).error(), AccessError::invalid_request);
  EXPECT_EQ(read_chunk(*root_, "c", 0, 0, std::nullopt, cancel_).error(), AccessError::budget_exceeded);
  EXPECT_EQ(read_chunk(*root_, "c", 0, kMaxChunkBytes + 1, std::nullopt, cancel_).error(),
            AccessError::budget_exceeded);
  // An empty path names the root when listing, but a chunk read needs a file and refuses it.
  EXPECT_EQ(read_chunk(*root_, "", 0, 1, std::nullopt, cancel_).error(), AccessError::path_denied);
  EXPECT_EQ(read_chunk(*root_, "../outside.txt", 0, 1, std::nullopt, cancel_).error(), AccessError::path_denied);
  EXPECT_EQ(read_chunk(*root_, "missing", 0, 1, std::nullopt, cancel_).error(), AccessError::read_failed);
  // The revision is a text of fixed shape, and its format is pinned here. The literal 3 in the
  // pattern agrees with the length of c.
  EXPECT_TRUE(std::regex_match(
      whole.revision, std::regex("[0-9a-f]+-[0-9a-f]{32}-[0-9]+-[0-9]+-3-(None|Some\\(\\([0-9]+, [0-9]+\\)\\))")))
      << whole.revision;
}

TEST_F(AccessTest, AFileAppendedBetweenChunksIsChanged) {
  auto first = read_chunk(*root_, "c", 0, 1, std::nullopt, cancel_).value();
  EXPECT_TRUE(read_chunk(*root_, "c", 1, 1, first.revision, cancel_));
  tree_.append("src/c", "4");
  // The byte at offset 1 is still the same; the revision covers the whole file, so any append ends
  // a read in progress.
  EXPECT_EQ(read_chunk(*root_, "c", 1, 1, first.revision, cancel_).error(), AccessError::file_changed);
}

TEST_F(AccessTest, AFileSwappedForALinkOutsideIsNotRead) {
  auto first = read_chunk(*root_, "b", 0, 1, std::nullopt, cancel_).value();
  std::filesystem::remove(tree_ / "src/b");
  tree_.link("/etc/passwd", "src/b");
  // The link is refused before the revision counts: the error is read_failed with the old revision
  // and without one.
  EXPECT_EQ(read_chunk(*root_, "b", 0, 1, first.revision, cancel_).error(), AccessError::read_failed);
  EXPECT_EQ(read_chunk(*root_, "b", 0, 1, std::nullopt, cancel_).error(), AccessError::read_failed);
  tree_.link((tree_ / "outside.txt").string(), "src/abs");
  EXPECT_EQ(read_chunk(*root_, "abs", 0, 1, std::nullopt, cancel_).error(), AccessError::read_failed);
  tree_.link("a", "src/inside");
  // A link is followed when its target stays inside the root, so only leaving the root is refused
  // and not links as such.
  EXPECT_TRUE(read_chunk(*root_, "inside", 0, 1, std::nullopt, cancel_));
  tree_.link("..", "src/parent");
  // From src, the parent link leads to the top of the tree, which is outside the root. It is
  // refused both as the folder to list and as a step on the way to a file.
  EXPECT_EQ(list_directory(*root_, "parent", std::nullopt, 5, cancel_).error(), AccessError::read_failed);
  EXPECT_EQ(read_chunk(*root_, "parent/outside.txt", 0, 1, std::nullopt, cancel_).error(), AccessError::read_failed);
}

TEST_F(AccessTest, ARootRenamedAwayAndReplacedIsChanged) {
  const auto saved = saved_root(*root_);
  // The renamed folder keeps its identity while a new one takes over its path. The root must
  // notice this although the path still exists, and it becomes valid again once the first folder
  // is moved back.
  std::filesystem::rename(tree_ / "src", tree_ / "moved");
  tree_.mkdir("src");
  EXPECT_EQ(check_root(*root_, cancel_).error(), AccessError::root_changed);
  EXPECT_EQ(list_directory(*root_, "", std::nullopt, 5, cancel_).error(), AccessError::root_changed);
  EXPECT_EQ(reopen_root(saved).error(), AccessError::root_changed);
  std::filesystem::remove(tree_ / "src");
  std::filesystem::rename(tree_ / "moved", tree_ / "src");
  EXPECT_TRUE(check_root(*root_, cancel_));
  auto reopened = reopen_root(saved).value();
  EXPECT_EQ(reopened->identity(), root_->identity());
  auto wrong_version = saved;
  // A saved root with another version is refused even though its path and folder still match.
  wrong_version.version = 0;
  EXPECT_EQ(reopen_root(wrong_version).error(), AccessError::root_changed);
}

TEST_F(AccessTest, RevokedAndCancelledStopEveryOperation) {
  cancel_ = true;
  EXPECT_EQ(list_directory(*root_, "", std::nullopt, 5, cancel_).error(), AccessError::cancelled);
  // cancel_ is still true at this point, so getting revoked instead of cancelled shows the order
  // of the two checks.
  root_->revoke();
  // Revoked is checked first.
  EXPECT_EQ(read_chunk(*root_, "a", 0, 1, std::nullopt, cancel_).error(), AccessError::revoked);
  EXPECT_EQ(open_data_file(root_, "a", std::nullopt).error(), AccessError::revoked);
}

TEST_F(AccessTest, VerifiedReadsSeeAnyWriteAfterOpen) {
  auto file = open_data_file(root_, "c", std::nullopt).value();
  EXPECT_EQ(file->length(), 3u);
  std::vector<std::uint8_t> buffer(8);
  // Three bytes from offset 1 leave two, although the buffer has room for eight. The returned
  // count, not the buffer size, tells how much is valid.
  EXPECT_EQ(read_verified(*file, 1, buffer).value(), 2u);
  EXPECT_EQ(read_verified(*file, 3, buffer).value(), 0u);
  EXPECT_EQ(read_verified(*file, 4, buffer).error(), AccessError::invalid_request);
  EXPECT_EQ(open_data_file(root_, "c", std::string("stale")).error(), AccessError::file_changed);
  tree_.append("src/c", "more");
  // The first three bytes are unchanged, but the file has grown since it was opened, so even a
  // read at offset 0 fails.
  EXPECT_EQ(read_verified(*file, 0, buffer).error(), AccessError::file_changed);
  root_->revoke();
  // The file is still changed, yet revoked is reported. Revoking the root reaches files that were
  // opened before and takes precedence.
  EXPECT_EQ(read_verified(*file, 0, buffer).error(), AccessError::revoked);
}

TEST_F(AccessTest, SnapshotsRefuseJournalsAndLinks) {
  tree_.write("src/db/x.sqlite", "db");
  EXPECT_EQ(check_sqlite_snapshot(*root_, "db/x.sqlite"), std::nullopt);
  // An empty journal file is enough for a refusal, as its presence is what counts. Each one is
  // removed again before the next check so that only one cause is present at a time.
  tree_.write("src/db/x.sqlite-wal", "");
  EXPECT_EQ(check_sqlite_snapshot(*root_, "db/x.sqlite"), "data_sqlite_snapshot_required");
  std::filesystem::remove(tree_ / "src/db/x.sqlite-wal");
  tree_.write("src/db/x.sqlite-journal", "");
  EXPECT_EQ(check_sqlite_snapshot(*root_, "db/x.sqlite"), "data_sqlite_snapshot_required");
  std::filesystem::remove(tree_ / "src/db/x.sqlite-journal");
  tree_.link("db", "src/linked");
  // The same database was accepted through db. Reaching it through a linked folder is the only
  // difference, and that is refused.
  EXPECT_EQ(check_sqlite_snapshot(*root_, "linked/x.sqlite"), "data_sqlite_snapshot_required");
  EXPECT_EQ(check_sqlite_snapshot(*root_, "db/missing.sqlite"), "data_read_failed");
  EXPECT_EQ(check_sqlite_snapshot(*root_, "db/x."), "data_path_denied");
}

TEST_F(AccessTest, OverlapIsDecidedByIdentity) {
  tree_.mkdir("src/inner");
  tree_.mkdir("sibling");
  EXPECT_TRUE(is_ancestor_by_identity(*root_, tree_ / "src/inner").value());
  // The tree's top is the parent of the root, not a folder inside it, and still counts. Overlap is
  // found in both directions.
  EXPECT_TRUE(is_ancestor_by_identity(*root_, tree_.path()).value());
  // This path resolves to the root itself, so an equal folder counts as overlap even when it is
  // spelled differently.
  EXPECT_TRUE(is_ancestor_by_identity(*root_, tree_ / "src/inner/..").value());
  EXPECT_FALSE(is_ancestor_by_identity(*root_, tree_ / "sibling").value());
  // A folder that can't be opened gives an error and not false, so a caller can't mistake it for
  // one without overlap.
  EXPECT_EQ(is_ancestor_by_identity(*root_, tree_ / "missing").error(), AccessError::read_failed);
  EXPECT_EQ(source_name(*root_), "src");
  // The file system root has no last path component to use as a name, so the default is returned.
  EXPECT_EQ(source_name(*open_root("/").value()), kDefaultSourceName);
}

}  // namespace
}  // namespace corvane_zozi_lib::user_data::access
