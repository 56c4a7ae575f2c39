/*
 * Checks how request_key turns a raw request into the path used for lookup, using a table of
 * requests and expected keys. The rows cover cutting the query and fragment, the default page,
 * trailing slashes, percent-decoding and the repair of invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "host/assets/assets.h"

namespace corvane_zozi_lib::assets {
namespace {

struct KeyCase {
  const char* request;
  std::string key;
};

// GoogleTest finds this by argument-dependent lookup and shows the request instead of the struct's
// raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << '"' << c.request << '"'; }

class RequestKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(RequestKey, NormalisesThePath) { EXPECT_EQ(request_key(GetParam().request), GetParam().key); }

const std::string kReplacement = "\xEF\xBF\xBD";

// Order matters: the trailing slash goes before decoding, so /%2F keeps its decoded slash and
// gives //. Incomplete or non-hex escapes stay as written. /%E4%B8 is one cut-off sequence and
// gives one replacement, while no two bytes of /%ED%A0%80 belong together, so it gives three.
INSTANTIATE_TEST_SUITE_P(
    Paths, RequestKey,
    ::testing::Values(
        KeyCase{"/", "/index.html"}, KeyCase{"", "/index.html"}, KeyCase{"/index.html", "/index.html"},
        KeyCase{"/index.html/", "/index.html"},
        // Only one trailing slash goes.
        KeyCase{"/docs//", "/docs/"}, KeyCase{"//", "/"}, KeyCase{"/assets/app-1.js?v=2", "/assets/app-1.js"},
        KeyCase{"/page#part", "/page"}, KeyCase{"/?q", "/index.html"}, KeyCase{"index.html", "/index.html"},
        KeyCase{"/a%20b", "/a b"}, KeyCase{"/%E4%B8%AD%e6%96%87", "/\xE4\xB8\xAD\xE6\x96\x87"}, KeyCase{"/%2F", "//"},
        KeyCase{"/100%", "/100%"}, KeyCase{"/%4", "/%4"}, KeyCase{"/%zz", "/%zz"}, KeyCase{"/%41%", "/A%"},
        // Invalid UTF-8: one U+FFFD per maximal ill-formed subpart.
        KeyCase{"/%FF", "/" + kReplacement}, KeyCase{"/%E4%B8", "/" + kReplacement},
        KeyCase{"/%E4%B8x", "/" + kReplacement + "x"}, KeyCase{"/%C0%AF", "/" + kReplacement + kReplacement},
        KeyCase{"/%ED%A0%80", "/" + kReplacement + kReplacement + kReplacement},
        KeyCase{"/%F4%90%80%80", "/" + kReplacement + kReplacement + kReplacement + kReplacement},
        KeyCase{"/%F0%9F%98%80", "/\xF0\x9F\x98\x80"}, KeyCase{"/\xC3\xA9", "/\xC3\xA9"},
        KeyCase{"/\xC3", "/" + kReplacement}));

}  // namespace
}  // namespace corvane_zozi_lib::assets
