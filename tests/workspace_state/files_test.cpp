// The platform file helpers the store is built on.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "support.h"

namespace corvane_zozi_lib::platform {
namespace {

using workspace_state::testing::file_text;
using workspace_state::testing::make_temp_dir;
using workspace_state::testing::put_file;
namespace fs = std::filesystem;

// Each test gets a temporary folder of its own, which goes away with everything in it.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed clean-up cannot break the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Directory order is unspecified, so the names are sorted. Names with a leading dot are
  // included, which is how a leftover temporary file would be noticed.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(FilesTest, ReadRegularFileReportsWhatIsThere) {
  put_file(dir_ / "empty", "");
  put_file(dir_ / "text", "hello");
  fs::create_directory(dir_ / "folder");
  // A plain blocking open of a FIFO for reading waits for a writer, so a helper that did this
  // would hang here.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // must not block: nobody writes to it

  struct Case {
    const char* name;
    ReadStatus status;
    const char* contents;
  } cases[] = {
      {"missing", ReadStatus::not_found, ""},  {"empty", ReadStatus::ok, ""},         {"text", ReadStatus::ok, "hello"},
      {"folder", ReadStatus::not_regular, ""}, {"fifo", ReadStatus::not_regular, ""},
  };
  for (const auto& c : cases) {
    auto read = read_regular_file(dir_ / c.name, 1024);
    // A missing file or one of the wrong kind is an ordinary answer given in the status. The
    // result itself is still ok().
    ASSERT_TRUE(read.ok()) << c.name;
    EXPECT_EQ(read->status, c.status) << c.name;
    EXPECT_EQ(read->contents, c.contents) << c.name;
  }
}

// A file of 100 bytes passes with a cap of 100. With 99 it is too_large, and the contents stay
// empty instead of being cut at the cap.
TEST_F(FilesTest, ReadRegularFileCapIsInclusive) {
  put_file(dir_ / "f", std::string(100, 'x'));
  auto at_cap = read_regular_file(dir_ / "f", 100);
  ASSERT_TRUE(at_cap.ok());
  EXPECT_EQ(at_cap->status, ReadStatus::ok);
  EXPECT_EQ(at_cap->contents.size(), 100u);

  auto below = read_regular_file(dir_ / "f", 99);
  ASSERT_TRUE(below.ok());
  EXPECT_EQ(below->status, ReadStatus::too_large);
  EXPECT_TRUE(below->contents.empty());
}

TEST_F(FilesTest, ReadRegularFileRefusesHugeSparseFileWithoutReading) {
  // 64 GiB of holes: reading it would take minutes and all the memory.
  const fs::path path = dir_ / "sparse";
  put_file(path, "");
  // Growing a file with truncate() leaves a hole that takes up no data blocks. The off_t makes the
  // shift 64 bits wide where off_t is; 64 << 30 does not fit in a 32-bit int.
  ASSERT_EQ(::truncate(path.c_str(), off_t{64} << 30), 0);
  auto read = read_regular_file(path, 1024);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->status, ReadStatus::too_large);
}

TEST_F(FilesTest, WriteFileAtomicallyReplacesWithPrivateFileAndLeavesNoTemp) {
  const fs::path target = dir_ / "state.json";
  put_file(target, "old contents that are longer");
  // The old file gets a wider mode than the one asked for below, so the check shows that the mode
  // comes from the argument and not from the file being replaced.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);

  ASSERT_TRUE(write_file_atomically(target, "new", 0600).ok());
  EXPECT_EQ(file_text(target), "new");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode also holds, and keeps the permission and
  // special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The target alone is left, so the temporary file has been renamed and not copied.
  EXPECT_EQ(listing(), std::vector<std::string>{"state.json"});

  // Empty contents are valid and must leave an empty file, and a mode other than 0600 is applied
  // as given.
  ASSERT_TRUE(write_file_atomically(target, "", 0640).ok());
  EXPECT_EQ(file_text(target), "");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FilesTest, WriteFileAtomicallyFailureLeavesTargetAndNoTemp) {
  // A folder where the file should go: the rename fails after the data was
  // written, and the temporary file must not stay behind.
  const fs::path target = dir_ / "state.json";
  fs::create_directory(target);
  // The file inside lets the test see that the folder was not emptied or replaced on the way to
  // the failure.
  put_file(target / "inside", "keep");
  auto written = write_file_atomically(target, "data");
  EXPECT_FALSE(written.ok());
  EXPECT_EQ(listing(), std::vector<std::string>{"state.json"});
  EXPECT_EQ(file_text(target / "inside"), "keep");

  // A missing parent folder is not created by the write; the caller gets the system error ENOENT.
  auto no_folder = write_file_atomically(dir_ / "missing" / "state.json", "data");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().value(), ENOENT);
}

TEST_F(FilesTest, CreateDirectoriesMakesMissingParentsWithMode) {
  // A fixed umask makes the outcome independent of the caller's. It is restored before the first
  // ASSERT, because a failed ASSERT leaves the function early and would pass the changed umask on
  // to later tests.
  const mode_t old_mask = ::umask(022);
  const fs::path deep = dir_ / "a" / "b c" / "d";
  auto made = create_directories(deep, 0700);
  ::umask(old_mask);
  ASSERT_TRUE(made.ok());
  // The mode applies to each folder made on the way down, not just to the last one.
  for (const fs::path& p : {dir_ / "a", dir_ / "a" / "b c", deep}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  EXPECT_TRUE(create_directories(deep, 0700).ok()) << "an existing folder is fine";

  put_file(dir_ / "file", "x");
  // A regular file in the way is an error, both as the last part of the path and as a parent.
  EXPECT_FALSE(create_directories(dir_ / "file", 0700).ok());
  EXPECT_FALSE(create_directories(dir_ / "file" / "below", 0700).ok());
}

TEST_F(FilesTest, RemoveStaleTempFilesTakesOnlyOldTempsOfThatTarget) {
  const fs::path target = dir_ / "state.json";
  const std::string prefix = temp_file_prefix(target);
  // The leading dot and the full target name are part of the prefix, so the temporary files of
  // another target do not match.
  EXPECT_EQ(prefix, ".state.json.tmp-");
  const std::string old_temp = prefix + "Ab12Cd";
  const std::string fresh_temp = prefix + "Zz9876";
  // A temporary name ends in exactly six characters. "short" has five and "toolong1" eight, so
  // both stay, as do the other target's file and the target itself.
  const std::vector<std::string> kept_old = {prefix + "short", prefix + "toolong1", ".other.json.tmp-Ab12Cd",
                                             "state.json"};
  for (const auto& name : kept_old) put_file(dir_ / name, "x");
  put_file(dir_ / old_temp, "x");
  put_file(dir_ / fresh_temp, "x");
  // Name and age both fit, but this is a folder and must be kept.
  fs::create_directory(dir_ / (prefix + "Dir123"));

  // Two hours old, except the fresh one.
  const timeval two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  // The times are set back after the files are made, since creating them stamps the current time.
  for (const auto& name : kept_old) ASSERT_EQ(::utimes((dir_ / name).c_str(), two_hours_ago), 0);
  ASSERT_EQ(::utimes((dir_ / old_temp).c_str(), two_hours_ago), 0);
  ASSERT_EQ(::utimes((dir_ / (prefix + "Dir123")).c_str(), two_hours_ago), 0);

  // With a limit of one hour, old_temp is the only regular file that has both a matching name and
  // enough age. The return value counts the files removed.
  EXPECT_EQ(remove_stale_temp_files(target, std::chrono::hours(1)), 1u);
  EXPECT_FALSE(fs::exists(dir_ / old_temp));
  EXPECT_TRUE(fs::exists(dir_ / fresh_temp));
  EXPECT_TRUE(fs::exists(dir_ / (prefix + "Dir123")));
  for (const auto& name : kept_old) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
}

}  // namespace
}  // namespace corvane_zozi_lib::platform
