/*
 * Checks how a suggested download name becomes a file on disk. Sanitising reduces arbitrary text
 * to one plain, bounded file name, and creation then claims that name in a folder, adding a number
 * when it is taken. Creation refuses names that are not plain, so callers sanitise first. The
 * fixture gives each test a fresh temporary folder and removes it afterwards; the last test also
 * uses that folder as a home directory to look up known folders.
 */
#include "platform/download_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "platform/known_folders.h"

namespace corvane_zozi_lib::platform {
namespace {

TEST(DownloadName, Sanitised) {
  // Only the part after the last slash or backslash survives, then spaces and dots are trimmed
  // from its ends: "../../.bashrc" gives ".bashrc", then "bashrc". When nothing is left, as with
  // "dir/", the name is "download". A right-to-left override (three bytes) becomes one underscore,
  // while invalid UTF-8 becomes one underscore per byte.
  struct Case {
    std::string suggested;
    std::string name;
  } cases[] = {
      {"chart.png", "chart.png"},
      {"图表 2024-01-02.png", "图表 2024-01-02.png"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"C:\\Users\\x\\evil.exe", "evil.exe"},
      {"a:b*c?d\"e<f>g|h.csv", "a_b_c_d_e_f_g_h.csv"},
      {"line\nbreak\t.json", "line_break_.json"},
      {"  spaced name .  ", "spaced name"},
      {"report\xe2\x80\xaegpj.exe", "report_gpj.exe"},
      {"bad\xff\xfe.png", "bad__.png"},
      {"", "download"},
      {"...", "download"},
      {"..", "download"},
      {"dir/", "download"},
      {" . ", "download"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_download_name(c.suggested), c.name) << c.suggested;
}

TEST(DownloadName, LongNamesKeepTheirExtensionAndWholeCharacters) {
  std::string longer;
  for (int i = 0; i < 120; ++i) longer += "图";  // 3 bytes each
  std::string name = sanitize_download_name(longer + ".png");
  EXPECT_LE(name.size(), kMaxDownloadNameBytes);
  EXPECT_EQ(name.substr(name.size() - 4), ".png");
  // With ".png" removed, a remainder that is a multiple of 3 shows that the cut did not split a
  // character.
  EXPECT_EQ((name.size() - 4) % 3, 0u);
  EXPECT_EQ(sanitize_download_name(std::string(300, 'a')).size(), kMaxDownloadNameBytes);
}

class UniqueFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/cz-downloads-XXXXXX";
    dir = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(UniqueFileTest, NeverReplacesAnExistingFile) {
  { std::ofstream(dir / "chart.png") << "keep"; }
  // A symlink counts as a taken name; opening through it would reach a file outside the folder.
  std::filesystem::create_symlink("/etc/hostname", dir / "chart (1).png");
  auto first = create_unique_file(dir, "chart.png");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "chart (2).png");
  // The first call already created "chart (2).png", so the same request now moves on to 3.
  auto second = create_unique_file(dir, "chart.png");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "chart (3).png");
  auto plain = create_unique_file(dir, "notes");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->filename(), "notes");
  EXPECT_EQ(create_unique_file(dir, "notes")->filename(), "notes (1)");
  std::ifstream kept(dir / "chart.png");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "chart (1).png"));
}

TEST_F(UniqueFileTest, RefusesNamesThatAreNotPlain) {
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(create_unique_file(dir, bad)) << bad;
  EXPECT_FALSE(create_unique_file(dir / "missing", "x"));
}

TEST_F(UniqueFileTest, RacingCallersGetDifferentFiles) {
  constexpr int kThreads = 8;
  // Each thread writes only its own preallocated slot, so no lock is needed.
  std::vector<std::string> names(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto made = create_unique_file(dir, "same.csv");
      if (made) names[i] = made->filename().string();
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  // A single failed call leaves one empty name, which would still count as distinct above; this
  // check catches it.
  EXPECT_EQ(distinct.count(""), 0u);
}

// Run in a child with HOME pointing at a folder of ours: the XDG user
// directories are read once per process.
TEST_F(UniqueFileTest, KnownFoldersExistOrAreNone) {
  std::filesystem::create_directory(dir / "Downloads");
  // The environment changes stay in the child process. The config folder does not exist, so no
  // user directory settings are found there, and _Exit skips the exit handlers inherited from the
  // test runner.
  EXPECT_EXIT(
      {
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        auto downloads = known_folder(KnownFolder::downloads);
        auto documents = known_folder(KnownFolder::documents);
        bool ok =
            downloads && *downloads == dir / "Downloads" && !documents && !std::filesystem::exists(dir / "Documents");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane_zozi_lib::platform
