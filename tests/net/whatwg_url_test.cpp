#include "net/whatwg_url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "json/reader.h"

namespace corvane_zozi_lib::net {
namespace {

// Every case of the table made by make_url_cases.mjs (Node's URL parser).
TEST(ParseUrl, AgreesWithTheBrowserParserOnEveryTableCase) {
  std::ifstream table(std::string(CORVANE_NET_TEST_DIR) + "/url_cases.jsonl");
  ASSERT_TRUE(table) << "url_cases.jsonl missing";
  std::string line;
  int cases = 0;
  while (std::getline(table, line)) {
    auto record = json::read(line);
    ASSERT_TRUE(record.ok()) << line;
    const std::string& input = record->find("input")->as_string();
    const json::Value& href = *record->find("href");
    auto url = parse_whatwg_url(input);
    if (href.is_null()) {
      EXPECT_FALSE(url.has_value()) << input << " parsed as " << url->href();
    } else {
      ASSERT_TRUE(url.has_value()) << input << " refused; expected " << href.as_string();
      EXPECT_EQ(url->href(), href.as_string()) << input;
    }
    ++cases;
  }
  EXPECT_GT(cases, 100);
}

TEST(ParseUrl, SplitsTheParts) {
  auto url = parse_whatwg_url("HTTPS://u:p@[::1]:8443/a/b?q=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  ASSERT_TRUE(url->host);
  EXPECT_EQ(url->host->kind, UrlHost::Kind::ipv6);
  EXPECT_EQ(url->host->ipv6[7], 1);
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "f");

  auto ipv4 = parse_whatwg_url("http://0x7f.1:80");
  ASSERT_TRUE(ipv4);
  EXPECT_EQ(ipv4->host->kind, UrlHost::Kind::ipv4);
  EXPECT_EQ(ipv4->host->ipv4, 0x7F000001u);
  EXPECT_FALSE(ipv4->port.has_value());
}

}  // namespace
}  // namespace corvane_zozi_lib::net
