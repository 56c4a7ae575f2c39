// Resolution beneath an open folder, through openat2 and through the
// component walk used where the kernel has no openat2: both must give the
// same outcomes.
#include "platform/beneath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "temp_tree.h"

namespace corvane_zozi_lib::platform {
namespace {

using corvane_test::TempTree;

// Builds one folder tree with good, escaping and looping links, then runs each TEST_P once per
// resolver. Files under "root" are beneath the open folder, and "outside" is its sibling, so a
// path that reaches "outside" has left the folder.
class BeneathTest : public ::testing::TestWithParam<Resolver> {
 protected:
  BeneathTest() {
    tree_.write("root/data/a.csv", "alpha");
    tree_.write("outside/secret.txt", "secret");
    tree_.link("a.csv", "root/data/same.csv");
    // Climbs from root/data to root and comes back down, so the ".." stays beneath the folder. The
    // next link climbs one level more and leaves it.
    tree_.link("../data/a.csv", "root/data/up-and-back.csv");
    tree_.link("../../outside/secret.txt", "root/data/escape.csv");
    tree_.link((tree_ / "outside/secret.txt").string(), "root/data/absolute.csv");
    tree_.link("/etc/passwd", "root/passwd");
    tree_.link("data", "root/linked");
    tree_.link("../outside", "root/linked-out");
    tree_.link("loop-b", "root/loop-a");
    tree_.link("loop-a", "root/loop-b");
    ::mkfifo((tree_ / "root/fifo").c_str(), 0600);
    folder_ = std::move(open_folder(tree_ / "root").value());
  }

  Result<std::string, std::error_code> read_all(std::string_view relative) {
    auto file = open_beneath(folder_, relative, Target::regular_file, GetParam());
    if (!file) return make_err(file.error());
    // Holds 64 bytes, enough for the short contents used here. Only the count that read_at reports
    // is turned into the answer, so unused buffer bytes never reach a comparison.
    std::vector<std::uint8_t> buffer(64);
    auto got = read_at(*file, 0, buffer);
    if (!got) return make_err(got.error());
    return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }

  // Declared before folder_, so the handle is destroyed first and the tree is removed last.
  TempTree tree_;
  Handle folder_;
};

TEST_P(BeneathTest, LinksThatStayBeneathAreFollowed) {
  EXPECT_EQ(read_all("data/a.csv").value(), "alpha");
  EXPECT_EQ(read_all("data/same.csv").value(), "alpha");
  EXPECT_EQ(read_all("data/up-and-back.csv").value(), "alpha");
  EXPECT_EQ(read_all("linked/a.csv").value(), "alpha");
  auto folder = open_beneath(folder_, "linked", Target::folder, GetParam());
  ASSERT_TRUE(folder);
}

TEST_P(BeneathTest, EscapesAreRefusedWithoutOpeningAnythingOutside) {
  // Five ways out: a relative link, an absolute link, an absolute link to a system file, a link in
  // the middle of the path, and a plain ".." with no link at all.
  for (std::string_view path :
       {"data/escape.csv", "data/absolute.csv", "passwd", "linked-out/secret.txt", "../outside/secret.txt"}) {
    auto opened = open_beneath(folder_, path, Target::regular_file, GetParam());
    ASSERT_FALSE(opened) << path;
    // EXDEV is what openat2 reports when a path leaves the starting folder, so the walk has to
    // report the same code.
    EXPECT_EQ(opened.error().value(), EXDEV) << path;
  }
  EXPECT_FALSE(open_beneath(folder_, "linked-out", Target::folder, GetParam()));
}

TEST_P(BeneathTest, OnlyRegularFilesOpenAndAFifoNeverBlocks) {
  // A plain read-only open of a FIFO waits for a writer. None exists here, so a resolver that
  // opened it that way would hang the test instead of answering EINVAL.
  auto fifo = open_beneath(folder_, "fifo", Target::regular_file, GetParam());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().value(), EINVAL);
  auto folder = open_beneath(folder_, "data", Target::regular_file, GetParam());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().value(), EISDIR);
  EXPECT_EQ(open_beneath(folder_, "data/a.csv", Target::folder, GetParam()).error().value(), ENOTDIR);
  EXPECT_EQ(open_beneath(folder_, "missing", Target::regular_file, GetParam()).error().value(), ENOENT);
  // loop-a leads to loop-b and back, so following it has no end and must stop with ELOOP.
  EXPECT_EQ(open_beneath(folder_, "loop-a", Target::regular_file, GetParam()).error().value(), ELOOP);
}

TEST_P(BeneathTest, NoFollowStatSeesTheLinkItself) {
  EXPECT_EQ(stat_beneath_nofollow(folder_, "linked", GetParam())->type, NodeType::symlink);
  // Only the last component is left unfollowed. "linked" in the middle of the path is still
  // resolved to "data", which is why a regular file is found.
  EXPECT_EQ(stat_beneath_nofollow(folder_, "linked/a.csv", GetParam())->type, NodeType::regular);
  EXPECT_EQ(stat_beneath_nofollow(folder_, "nothing", GetParam()).error().value(), ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, BeneathTest, ::testing::Values(Resolver::automatic, Resolver::walk),
                         [](const auto& info) { return info.param == Resolver::walk ? "Walk" : "Openat2"; });

TEST(ReadFolder, ReportsEveryEntryWithoutFollowingLinks) {
  TempTree tree;
  tree.write("f", "x");
  tree.mkdir("d");
  tree.link("d", "l");
  auto folder = open_folder(tree.path()).value();
  // A sorted map makes the comparison independent of the order in which the system lists the
  // folder.
  std::map<std::string, NodeType> seen;
  ASSERT_TRUE(read_folder(folder, [&](const FolderEntry& entry) {
    seen.emplace(std::string(entry.name), entry.type);
    return true;
  }));
  EXPECT_EQ(seen, (std::map<std::string, NodeType>{
                      {"d", NodeType::directory}, {"f", NodeType::regular}, {"l", NodeType::symlink}}));
}

}  // namespace
}  // namespace corvane_zozi_lib::platform
