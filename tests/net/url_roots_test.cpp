// The URL parser and the built-in root certificate table.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/root_certificates.h"
#include "net/url.h"

namespace corvane_zozi_lib::net {
namespace {

TEST(Url, PartsOfTheUrlsThePeersUse) {
  auto wss = parse_url("WSS://Stream.Example.com:9443/stream?streams=a/b#frag");
  ASSERT_TRUE(wss.ok());
  EXPECT_EQ(wss->scheme, "wss");
  EXPECT_EQ(wss->host, "stream.example.com");
  EXPECT_EQ(wss->port_or_default(), 9443);
  EXPECT_EQ(wss->target, "/stream?streams=a/b");
  EXPECT_EQ(wss->host_header(), "stream.example.com:9443");
  auto v6 = parse_url("ws://[::1]/x");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port_or_default(), 80);
  EXPECT_EQ(v6->host_header(), "[::1]");
  auto bare = parse_url("https://h?q=1");
  EXPECT_EQ(bare->target, "/?q=1");
  EXPECT_TRUE(parse_url("https://u:p@h/")->has_userinfo);
  EXPECT_TRUE(parse_url("https://u@h/")->has_userinfo);
  // Empty credentials are credentials written; an "@" after the authority is not.
  EXPECT_TRUE(parse_url("https://@h/")->has_userinfo);
  EXPECT_TRUE(parse_url("https://:@h:1/")->has_userinfo);
  EXPECT_FALSE(parse_url("https://h/a@b?c=@#@")->has_userinfo);
}

// The clients see what the WHATWG parser makes of a URL: the same host and
// target a browser and the settings would use.
TEST(Url, TheClientsViewOfTheWhatwgParse) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
    const char* host_header;
    const char* target;
  };
  for (const Case& c : {
           Case{"https://h:443/a", "h", 443, "h", "/a"},
           Case{"ws://h:443/a", "h", 443, "h:443", "/a"},
           Case{"http://0x7f.1:8080/x/../y?q=<a>", "127.0.0.1", 8080, "127.0.0.1:8080", "/y?q=%3Ca%3E"},
           Case{"wss://[0:0:0:0:0:0:0:1]:9443", "::1", 9443, "[::1]:9443", "/"},
           Case{"https://B\u00fccher.Example/", "xn--bcher-kva.example", 443, "xn--bcher-kva.example", "/"},
       }) {
    auto url = parse_url(c.text);
    ASSERT_TRUE(url.ok()) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port_or_default(), c.port) << c.text;
    EXPECT_EQ(url->host_header(), c.host_header) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
  }
  EXPECT_EQ(parse_url("foo:///x").error(), "missing host");
  EXPECT_EQ(parse_url("https://h:65536/").error(), "invalid URL");
  EXPECT_EQ(parse_url("https://h/\tx").error(), "invalid character");
  // A backslash reads as "/" here but not to libcurl, for which "127.0.0.1:1\" would be credentials for evil.example.
  EXPECT_EQ(parse_url("http://127.0.0.1:1\\@evil.example/").error(), "invalid character");
  for (const char* bad : {"", "nohost", "https://", "https://h:99999/", "https://h:-1/", "ht tp://h", "https://h /",
                          "1x://h", "https://[zz]/"}) {
    EXPECT_FALSE(parse_url(bad).ok()) << bad;
  }
  EXPECT_TRUE(is_ipv4_literal("127.0.0.1"));
  for (const char* bad : {"127.0.0", "127.0.0.1.2", "256.0.0.1", "01.2.3.4", "a.b.c.d", ""}) {
    EXPECT_FALSE(is_ipv4_literal(bad)) << bad;
  }
}

// The table is Debian's ca-certificates bundle at build time; a change of the
// bundle shows up here and is reviewed on purpose.
TEST(RootCertificates, BuiltInTableParsesAndHoldsTheBundlesCount) {
  const auto roots = builtin_root_certificates();
  EXPECT_EQ(roots.size(), 144u);
  for (const auto& der : roots) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_GT(X509_check_ca(cert), 0);
    X509_free(cert);
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::net
