/*
 * Checks the packer's building blocks one at a time, then its refusals. The tests go from content
 * types and hash sources through the inline-block scan and string-literal writer to Brotli, and
 * compare results with fixed tables or by reading the output back. The generate() tests need a
 * real folder, so they build one under the test temp directory and remove what an earlier run left
 * there. They share no state and can run in any order.
 */
#include "asset_packer/pack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/content_types.h"
#include "host/assets/assets.h"

namespace corvane_zozi_tools::asset_packer {
namespace {

TEST(ContentType, FollowsTheExtension) {
  // The extension is matched without regard to case, and what follows the last dot decides:
  // "/x.js.bak" is not JavaScript. A missing or unknown extension falls back to
  // application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-AB12.js", "text/javascript; charset=utf-8"},
      {"/A.JS", "text/javascript; charset=utf-8"},
      {"/assets/index-AB12.css", "text/css; charset=utf-8"},
      {"/assets/logo.svg", "image/svg+xml"},
      {"/x.wasm", "application/wasm"},
      {"/x.json", "application/json"},
      {"/x.png", "image/png"},
      {"/x.woff2", "font/woff2"},
      {"/x", "application/octet-stream"},
      {"/x.js.bak", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(corvane_zozi_lib::host::content_type_for_path(path), type) << path;
}

TEST(HashSource, IsPaddedBase64OfTheSha256Digest) {
  // Digests of the FIPS 180-2 test messages.
  EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // A 32-byte digest is 44 characters of padded base64; "sha256-" adds 7 and the two quotes 2,
  // which makes 53 whatever the input length. The zero bytes also show that the input is not cut
  // at the first NUL.
  EXPECT_EQ(sha256_source(std::string(1000, '\0')).size(), 53u);
}

// One page and the blocks expected from it, in document order; "what" names the row in a failure
// message.
struct InlineCase {
  const char* what;
  const char* html;
  std::vector<std::pair<InlineKind, std::string>> blocks;
};

TEST(InlineBlocks, FindsInlineScriptsAndStylesOnly) {
  // The near misses matter most here: a '>' inside quotes must not end the tag, data-src must not
  // count as src, and <scripts> must not count as <script>. An empty block is still reported, and
  // a body without its end tag runs to the end of the page, while a tag that never closes yields
  // nothing.
  const InlineCase cases[] = {
      {"none", "<html><body><main id=\"app\"></main></body></html>", {}},
      {"external script", "<script type=\"module\" src=\"/a.js\"></script>", {}},
      {"external, attribute unquoted", "<script src=/a.js></script>", {}},
      {"inline script", "<script>go()</script>", {{InlineKind::script, "go()"}}},
      {"upper case", "<SCRIPT TYPE=module>go()</SCRIPT >", {{InlineKind::script, "go()"}}},
      {"style", "<style media=\"all\">p{color:red}</style>", {{InlineKind::style, "p{color:red}"}}},
      {"both in order",
       "<style>a{}</style><p>x</p><script>b()</script>",
       {{InlineKind::style, "a{}"}, {InlineKind::script, "b()"}}},
      {"quoted '>' in an attribute", "<script data-x='a>b'>c()</script>", {{InlineKind::script, "c()"}}},
      {"attribute named like src", "<script data-src=\"x\">d()</script>", {{InlineKind::script, "d()"}}},
      {"commented out", "<!-- <script>no()</script> --><script>yes()</script>", {{InlineKind::script, "yes()"}}},
      {"other tags", "<scripts>no()</scripts><styles></styles><stylesheet>", {}},
      {"empty inline script", "<script></script>", {{InlineKind::script, ""}}},
      {"unterminated body", "<script>tail()", {{InlineKind::script, "tail()"}}},
      {"unterminated tag", "<script src=\"a.js", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto blocks = inline_blocks(c.html);
    // Stops the test on a count mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(blocks.size(), c.blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].kind, c.blocks[i].first);
      EXPECT_EQ(blocks[i].text, c.blocks[i].second);
    }
  }
}

// Reads back what append_string_literal wrote, as a compiler would.
std::string parse_literals(const std::string& source) {
  std::string out;
  std::size_t i = 0;
  while (i < source.size()) {
    if (source[i] != '"') {
      // Between literals only spaces and newlines may stand, because the compiler joins
      // neighbouring literals across them.
      EXPECT_TRUE(source[i] == ' ' || source[i] == '\n') << "stray character " << int(source[i]);
      ++i;
      continue;
    }
    ++i;
    while (i < source.size() && source[i] != '"') {
      if (source[i] == '\\') {
        // Takes a backslash to be followed by exactly three octal digits, even for a quote or a
        // backslash: \101 gives 1 * 64 + 0 * 8 + 1 = 65, 'A'. A short form such as \n would be
        // misread here and fail the comparison.
        const int value = (source[i + 1] - '0') * 64 + (source[i + 2] - '0') * 8 + (source[i + 3] - '0');
        out += static_cast<char>(value);
        i += 4;
      } else {
        out += source[i++];
      }
    }
    ++i;
  }
  return out;
}

TEST(StringLiteral, SpellsEveryByteExactly) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  // Adds a trigraph look-alike, a backslash, a quote, and byte 1 followed by the digit 7, which
  // must not be drawn into the escape before it.
  bytes += "?\?=\\\"0\0017";
  std::string source;
  append_string_literal(source, bytes);
  EXPECT_EQ(parse_literals(source), bytes);
  // Two question marks in a row could start a trigraph, which older language modes replace even
  // inside a literal.
  EXPECT_EQ(source.find("??"), std::string::npos);
  std::string empty;
  append_string_literal(empty, "");
  EXPECT_EQ(empty, "\"\"");
}

TEST(Brotli, CompressesWithTheWindowAndRoundTrips) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "bar " + std::to_string(i % 17) + ";";
  auto packed = brotli_compress(text, 9);
  ASSERT_TRUE(packed.ok());
  EXPECT_LT(packed->size(), text.size() / 4);
  // Decompression is given the original length, so the test passes on the size that belongs to
  // this text.
  auto back = corvane_zozi_lib::assets::decompress(packed.value(), text.size());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), text);
}

TEST(Generate, RefusesAMissingOrEmptyFolder) {
  Options options;
  options.dist = "/nonexistent/corvane-dist";
  EXPECT_FALSE(generate(options).ok());
  // An existing but empty folder must fail as well, and the message check shows that it fails for
  // having no files.
  options.dist = ::testing::TempDir() + "corvane-packer-empty";
  std::filesystem::remove_all(options.dist);
  std::filesystem::create_directories(options.dist);
  auto result = generate(options);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("no files"), std::string::npos);
}

TEST(Generate, RefusesASymbolicLink) {
  Options options;
  options.dist = ::testing::TempDir() + "corvane-packer-link";
  std::filesystem::remove_all(options.dist);
  std::filesystem::create_directories(options.dist);
  // The link's target need not exist for the link to be made, and making it fails if the name is
  // taken, hence the removal above.
  std::filesystem::create_symlink("/etc/hostname", options.dist / "outside.txt");
  auto result = generate(options);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("not a regular file"), std::string::npos);
}

}  // namespace
}  // namespace corvane_zozi_tools::asset_packer
