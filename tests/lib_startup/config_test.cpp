/*
 * Pins the application's built-in settings and the calls its main window may make. The first tests
 * read app_context for the identity, window and icon, and decode the icon's PNG by hand down to
 * its alpha bytes. The permission tests take the set from main_window_permissions, compare its
 * grants exactly, and then put callers through authorize. The last one edits its own copy of the
 * set to show how refusals and module scopes change a decision.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "host/permissions.h"
#include "lib/app_config.h"

namespace corvane_zozi_lib::lib {
namespace {

using host::authorize;
using host::Caller;
using host::CallOrigin;
using host::GrantEntry;
using host::main_window_permissions;
using host::PermissionSet;
using host::ScopeEntry;

TEST(AppContext, IdentityWindowAndPackage) {
  AppContext context = app_context(nullptr);
  EXPECT_EQ(context.config.product_name, "Corvane Zozi");
  EXPECT_EQ(context.config.version, "0.1.0");
  EXPECT_EQ(context.config.identifier, "com.corvane.zozi");
  ASSERT_EQ(context.config.windows.size(), 1u);
  const WindowConfig& main = context.config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Corvane Zozi");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 760);
  EXPECT_EQ(main.min_width, 900);
  EXPECT_EQ(main.min_height, 600);
  // Unlike the minimum size, no maximum is set at all.
  EXPECT_FALSE(main.max_size);
  EXPECT_TRUE(main.resizable && main.maximizable && main.visible && main.decorations);
  EXPECT_FALSE(main.fullscreen || main.maximized || main.center || main.use_https_scheme);
  EXPECT_EQ(context.package.name, "Corvane Zozi");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 1, 0, "", ""}));
  EXPECT_EQ(context.package.description, "Corvane Zozi desktop market chart");
  EXPECT_FALSE(context.app_icon);
}

TEST(SemanticVersion, Parses) {
  EXPECT_EQ(parse_semantic_version("1.22.333-rc.1+build-5"), (SemanticVersion{1, 22, 333, "rc.1", "build-5"}));
  // Too few or too many parts, a leading zero, a letter, an empty suffix after "-" or "+", and an
  // empty piece between dots must each be refused.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1..3", "1.2.3-a..b"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

// The default window icon: a 32 x 32 8-bit RGBA PNG, every pixel opaque.
TEST(AppContext, DefaultWindowIconIsOpaque32x32) {
  std::string_view png = app_context(nullptr).default_window_icon.png;
  // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4), so
  // every fixed offset read below lies inside the first 33.
  ASSERT_GT(png.size(), 33u);
  ASSERT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // PNG stores integers with the highest byte first. The casts to uint8_t keep a byte above 127
  // from being sign-extended.
  auto u32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  // Width is at 16, after the signature (8), the chunk length (4) and its type (4); height follows
  // at 20.
  EXPECT_EQ(u32(16), 32u);
  EXPECT_EQ(u32(20), 32u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // RGBA

  std::string compressed;
  // Walks the chunks. The bound keeps the length and type reads inside the data. IDAT pieces are
  // joined because together they form one zlib stream.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    std::uint32_t length = u32(at);
    std::string_view type = png.substr(at + 4, 4);
    if (type == "IDAT") compressed.append(png.substr(at + 8, length));
    // 12 covers length, type and checksum around the data: IHDR at 8 with 13 data bytes leads to
    // 33.
    at += 12 + length;
  }
  // Each row is one filter byte and 32 pixels of 4 bytes, 129 in all, so 32 rows make 4128 bytes.
  std::string raw(32 * (1 + 32 * 4), '\0');
  // Goes in as the room available and comes back as the bytes written, which must fill the buffer
  // exactly.
  uLongf raw_size = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                       reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()),
            Z_OK);
  ASSERT_EQ(raw_size, raw.size());
  // Alpha is unchanged by every PNG filter when all alphas are 255 and the
  // filter is None or Up over opaque rows; the generator writes filter 0.
  for (int row = 0; row < 32; ++row) {
    // Filter 0 means the row's bytes are the pixel values themselves, so the alphas can be read
    // directly: row 1, x 2 is at 129 + 1 + 8 + 3 = 141.
    ASSERT_EQ(raw[row * 129], 0);
    for (int x = 0; x < 32; ++x) EXPECT_EQ(std::uint8_t(raw[row * 129 + 1 + x * 4 + 3]), 255) << row << "," << x;
  }
}

TEST(Permissions, GrantsOnlyWhatTheUiUses) {
  PermissionSet set = main_window_permissions();
  std::vector<std::string> names;
  for (const auto& [name, entries] : set.grants) {
    names.push_back(name);
    for (const GrantEntry& entry : entries) {
      EXPECT_EQ(entry.window_patterns, std::vector<std::string>{"main"});
      EXPECT_TRUE(entry.webview_patterns.empty());
      EXPECT_EQ(entry.origin, CallOrigin::local);
    }
  }
  // The whole list is compared, so granting a further command to the window means adding it here
  // in the order the set yields it.
  EXPECT_EQ(names, (std::vector<std::string>{"plugin:app|identifier", "plugin:app|name", "plugin:app|version",
                                             "plugin:event|listen", "plugin:event|unlisten", "plugin:opener|open_url",
                                             "plugin:window|is_fullscreen", "plugin:window|set_fullscreen"}));
  EXPECT_TRUE(set.refusals.empty());
  // Application commands are not covered by this set, which is why list_market_providers is
  // refused in the next test.
  EXPECT_FALSE(set.application_commands);
}

TEST(Permissions, AccessDecision) {
  // The first row is allowed; the next two change only the origin or only the window, and the rest
  // name commands without a grant.
  PermissionSet set = main_window_permissions();
  struct Case {
    const char* command;
    const char* window;
    CallOrigin origin;
    bool allowed;
  } cases[] = {
      {"plugin:window|set_fullscreen", "main", CallOrigin::local, true},
      {"plugin:window|set_fullscreen", "main", CallOrigin::remote, false},
      {"plugin:window|set_fullscreen", "other", CallOrigin::local, false},
      {"plugin:window|set_title", "main", CallOrigin::local, false},
      {"plugin:dialog|open", "main", CallOrigin::local, false},
      {"plugin:opener|open_path", "main", CallOrigin::local, false},
      {"plugin:unknown|thing", "main", CallOrigin::local, false},
      {"list_market_providers", "main", CallOrigin::local, false},
  };
  for (const Case& c : cases) {
    auto decision = authorize(set, c.command, Caller{c.window, c.window, c.origin});
    EXPECT_EQ(decision.ok(), c.allowed) << c.command;
    if (!decision) {
      EXPECT_EQ(decision.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
  // The origin is left at its default, which the local-only grant accepts.
  auto open = authorize(set, "plugin:opener|open_url", Caller{"main", "main"});
  ASSERT_TRUE(open);
  ASSERT_EQ(open->allow.size(), 1u);
  // An allowed command also returns its scope: open_url is limited to https addresses, while
  // app|name below comes with none.
  EXPECT_EQ(open->allow[0].find("url")->as_string(), "https://*");
  EXPECT_TRUE(open->deny.empty());
  auto plain = authorize(set, "plugin:app|name", Caller{"main", "main"});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->allow.empty());
}

TEST(Permissions, RefusalsAndModuleScopesApply) {
  PermissionSet set = main_window_permissions();
  // The grant for this command is still in the set, so the failure shows that a refusal matching
  // every window wins over it.
  set.refusals["plugin:app|name"].push_back(GrantEntry{{"*"}, {}, CallOrigin::local, std::nullopt});
  EXPECT_FALSE(authorize(set, "plugin:app|name", Caller{"main", "main"}));
  json::Value extra = json::Object{};
  extra.push_member("url", json::Value("https://example.com/*"));
  // Keyed by the plugin part of "plugin:opener|open_url", with the entry in the deny half. The
  // previous test found no deny entries for this command, so the one counted below comes from
  // here.
  set.module_scopes["opener"] = ScopeEntry{{}, {extra}};
  auto open = authorize(set, "plugin:opener|open_url", Caller{"main", "main"});
  ASSERT_TRUE(open);
  EXPECT_EQ(open->deny.size(), 1u);
}

}  // namespace
}  // namespace corvane_zozi_lib::lib
