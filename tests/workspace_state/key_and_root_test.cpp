// The key rule and where the storage root is.
#include "support.h"

namespace corvane_zozi_lib::workspace_state {
namespace {

using testing::EnvGuard;

// A valid key starts with one of the two prefixes, exactly as written, is at most 160 bytes long,
// and contains neither a NUL byte nor the marker desktop-e2e. The bare prefix is enough.
TEST(ValidateKey, Rule) {
  // This prefix is 13 bytes long, so 147 more reach the limit of 160. With one two-byte character
  // in the key, 145 letters are left to fill it.
  const std::string dot = "corvane-zozi.";
  const std::string underscore = "corvane_zozi_";
  struct Case {
    // A std::string and not a C string, because some keys hold a NUL byte that would otherwise end
    // them early.
    std::string key;
    bool valid;
  } cases[] = {
      {dot, true},
      {underscore, true},
      {dot + "layout.v1", true},
      {underscore + "theme", true},
      {dot + std::string(160 - dot.size(), 'k'), true},
      {dot + std::string(161 - dot.size(), 'k'), false},
      {dot + "\xc3\xa9" + std::string(160 - dot.size() - 2, 'k'), true},  // counted in bytes
      {dot + "\xc3\xa9" + std::string(161 - dot.size() - 2, 'k'), false},
      {"corvane-zozi", false},
      {"corvane_zozi", false},
      {"Corvane-Zozi.x", false},
      {"CORVANE_ZOZI_x", false},
      {"corvane-zozi_x", false},
      {"corvane_zozi.x", false},
      {"x.corvane-zozi.", false},
      {"", false},
      {dot + std::string("a\0b", 3), false},
      {dot + std::string(1, '\0'), false},
      {dot + "desktop-e2e", false},
      {underscore + "run.desktop-e2e.x", false},
      {dot + "Desktop-E2E", true},  // the banned marker is matched as written
      {dot + "desktop-e2", true},
  };
  for (const auto& c : cases) {
    auto result = validate_key(c.key);
    EXPECT_EQ(result.ok(), c.valid) << c.key.size() << " bytes: " << c.key;
    // The error may be read only from a failed result.
    if (!result.ok()) {
      EXPECT_EQ(result.error(), kInvalidKey);
    }
  }
}

TEST(StorageRoot, Resolution) {
  EnvGuard guard{"CORVANE_WORKSPACE_ROOT", "APPDATA", "XDG_CONFIG_HOME", "HOME"};
  // Unset and empty are different cases: an empty CORVANE_WORKSPACE_ROOT is an error, while an
  // empty APPDATA counts as unset.
  const char* unset = nullptr;
  // The sources are tried in the order of the fields. A named root is used as it is, the others
  // get the application folder added. A relative named root or APPDATA fails without trying the
  // next source; a relative XDG_CONFIG_HOME is skipped, and so is a named root that is not UTF-8.
  struct Case {
    const char* what;
    const char* workspace_root;
    const char* appdata;
    const char* xdg;
    const char* home;
    const char* expected;  // nullptr: fails
  } cases[] = {
      {"named root", "/srv/ws", "/app", "/xdg", "/home/u", "/srv/ws"},
      {"named root relative", "ws", "/app", "/xdg", "/home/u", nullptr},
      {"named root empty", "", "/app", "/xdg", "/home/u", nullptr},
      {"named root not UTF-8", "/srv/\xff", "/app", "/xdg", "/home/u", "/app/Corvane Zozi"},
      {"appdata", unset, "/app", "/xdg", "/home/u", "/app/Corvane Zozi"},
      {"appdata relative", unset, "app", "/xdg", "/home/u", nullptr},
      {"xdg", unset, unset, "/xdg", "/home/u", "/xdg/Corvane Zozi"},
      {"appdata empty counts as unset", unset, "", "/xdg", "/home/u", "/xdg/Corvane Zozi"},
      {"xdg relative is ignored", unset, unset, "xdg", "/home/u", "/home/u/.config/Corvane Zozi"},
      {"home", unset, unset, unset, "/home/u", "/home/u/.config/Corvane Zozi"},
  };
  for (const auto& c : cases) {
    // Null removes the variable. All four are written for each row, so nothing carries over from
    // the row before.
    auto put = [](const char* name, const char* value) { value ? EnvGuard::set(name, value) : EnvGuard::unset(name); };
    put("CORVANE_WORKSPACE_ROOT", c.workspace_root);
    put("APPDATA", c.appdata);
    put("XDG_CONFIG_HOME", c.xdg);
    put("HOME", c.home);
    auto root = storage_root();
    if (c.expected == nullptr) {
      ASSERT_FALSE(root.ok()) << c.what;
      EXPECT_EQ(root.error(), kStorageFailed) << c.what;
    } else {
      ASSERT_TRUE(root.ok()) << c.what;
      EXPECT_EQ(root->string(), c.expected) << c.what;
    }
  }
}

// Working out the path must not touch the disk; the folder appears when the store is loaded.
TEST(StorageRoot, CreatesNothing) {
  EnvGuard guard{"CORVANE_WORKSPACE_ROOT"};
  const auto base = testing::make_temp_dir();
  // The base folder exists but "root" below it does not, so a folder made by storage_root() would
  // be noticed.
  EnvGuard::set("CORVANE_WORKSPACE_ROOT", (base / "root").string());
  ASSERT_TRUE(storage_root().ok());
  EXPECT_FALSE(std::filesystem::exists(base / "root"));
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace corvane_zozi_lib::workspace_state
