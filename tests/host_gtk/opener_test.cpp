/*
 * Checks the rules that decide whether a URL may be handed to the system to open. Patterns are
 * first tested on their own as globs, then as the allow and deny lists of a scope passed to
 * `admit_open_url`, which returns either the URL to open or the refusal text. Nothing is launched
 * here.
 */
#include "host/gtk/opener.h"

#include <gtest/gtest.h>

namespace corvane_zozi_lib::host::gtk {
namespace {

// Builds one scope entry, an object whose `url` member holds the glob.
json::Value url_pattern(const char* pattern) {
  json::Value value = json::Object{};
  value.push_member("url", json::Value(pattern));
  return value;
}

// The pattern has to cover the whole text, and case counts. In `a*b*c` against `axxbyyc` the stars
// take `xx` and `yy`; `axxbyy` fails because no final `c` is left.
TEST(Glob, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},           {"main", "Main", false},
      {"main", "main2", false},         {"*", "", true},
      {"https://*", "https://a", true}, {"https://*", "http://a", false},
      {"a*b*c", "axxbyyc", true},       {"a*b*c", "axxbyy", false},
      {"?ain", "main", true},           {"*.png", "x.png.exe", false},
      {"**", "anything", true},         {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(OpenUrl, OnlyHttpsWithoutAProgram) {
  CallScopes https{{url_pattern("https://*")}, {}};
  struct Case {
    const char* url;
    const char* opened;  // null: refused
  } cases[] = {
      {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
      {"HTTPS://Example.com/", "https://Example.com/"},
      {"http://example.com/", nullptr},
      {"mailto:someone@example.com", nullptr},
      {"tel:+123", nullptr},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"https://user:pw@example.com/", nullptr},
      {"https://exa mple.com/", nullptr},
      {"https://example.com/\n", nullptr},
      {"https:///path-only", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto admitted = admit_open_url(c.url, std::nullopt, https);
    if (c.opened) {
      ASSERT_TRUE(admitted) << c.url << ": " << admitted.error();
      EXPECT_EQ(admitted.value(), c.opened);
    } else {
      ASSERT_FALSE(admitted) << c.url;
      // The refusal quotes the URL as it was given, line break included.
      EXPECT_EQ(admitted.error(), std::string("Not allowed to open url ") + c.url);
    }
  }
}

TEST(OpenUrl, NamedProgramIsRefusedEvenForHttps) {
  CallScopes https{{url_pattern("https://*")}, {}};
  auto admitted = admit_open_url("https://example.com/", std::string("firefox"), https);
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error(), "Not allowed to open url https://example.com/ with firefox");
}

TEST(OpenUrl, DenyWinsAndNoScopeAdmitsNothing) {
  // The blocked URL matches both lists, so its refusal shows that deny outranks allow.
  CallScopes scopes{{url_pattern("https://*")}, {url_pattern("https://blocked.example/*")}};
  EXPECT_TRUE(admit_open_url("https://ok.example/", std::nullopt, scopes));
  EXPECT_FALSE(admit_open_url("https://blocked.example/x", std::nullopt, scopes));
  EXPECT_FALSE(admit_open_url("https://ok.example/", std::nullopt, CallScopes{}));
  // A scope value without a "url" pattern admits nothing.
  json::Value other = json::Object{};
  other.push_member("path", json::Value("*"));
  EXPECT_FALSE(admit_open_url("https://ok.example/", std::nullopt, CallScopes{{other}, {}}));
}

}  // namespace
}  // namespace corvane_zozi_lib::host::gtk
