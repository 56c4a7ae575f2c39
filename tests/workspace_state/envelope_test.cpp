// The state document: exact text written and what the decoder refuses.
#include "workspace_state/envelope.h"

#include <limits>

#include "json/writer.h"
#include "support.h"

namespace corvane_zozi_lib::workspace_state {
namespace {

using testing::doc;

// The text is compared byte for byte: fixed field order and no spaces. The largest generation must
// come out with all 20 digits, which a signed or floating-point conversion would spoil.
TEST(EnvelopeEncode, EmptyMapIsTheBareCompactDocument) {
  auto text = encode_envelope(1, {});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"schemaVersion":1,"generation":1,"entries":{}})");
  auto max = encode_envelope(std::numeric_limits<std::uint64_t>::max(), {});
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(*max, R"({"schemaVersion":1,"generation":18446744073709551615,"entries":{}})");
}

TEST(EnvelopeEncode, EntriesInKeyByteOrderWithMinimalEscapes) {
  Entries entries;
  // Inserted larger first; bytes >= 0x80 must sort after ASCII (unsigned).
  entries["corvane-zozi.\xc3\xa9"] = "e-acute";
  // These three keys check digit order and that a key which is a prefix of another comes first: b,
  // b1, b2.
  entries["corvane-zozi.b2"] = "2";
  entries["corvane-zozi.b1"] = "1";
  entries["corvane-zozi.b"] = "prefix";
  entries["corvane-zozi.Z"] = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f \xe2\x82\xac", 18);
  auto text = encode_envelope(7, entries);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\"schemaVersion\":1,\"generation\":7,\"entries\":{"
            "\"corvane-zozi.Z\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xe2\x82\xac\","
            "\"corvane-zozi.b\":\"prefix\","
            "\"corvane-zozi.b1\":\"1\","
            "\"corvane-zozi.b2\":\"2\","
            "\"corvane-zozi.\xc3\xa9\":\"e-acute\"}}");
}

// Invalid UTF-8 is an error in keys as well as in values; nothing is replaced or dropped silently.
// The byte 0xff cannot occur in UTF-8 at all, and 0xc3 opens a two-byte character whose second
// byte is missing.
TEST(EnvelopeEncode, RefusesTextThatCannotBeKeptAsIs) {
  Entries bad_value{{"corvane-zozi.k", "\xff"}};
  Entries bad_key{{"corvane-zozi.\xc3", "v"}};
  for (const Entries* entries : {&bad_value, &bad_key}) {
    auto text = encode_envelope(1, *entries);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), EncodeError::invalid_utf8);
  }
}

TEST(EnvelopeEncode, SizeLimitCountsEscapedBytes) {
  Entries plain{{"corvane-zozi.k", "abcd"}};
  // The exact size of the document serves as the limit below, which shows that the limit is
  // inclusive: plain_size passes and one byte less is too_large.
  const std::size_t plain_size = encode_envelope(1, plain)->size();
  EXPECT_TRUE(encode_envelope(1, plain, plain_size).ok());
  auto over = encode_envelope(1, plain, plain_size - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), EncodeError::too_large);

  // Same raw length, but each control byte becomes six.
  Entries escaped{{"corvane-zozi.k", "\x01\x02\x03\x04"}};
  auto grown = encode_envelope(1, escaped, plain_size);
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error(), EncodeError::too_large);
  // Each of the four control bytes grows from one byte to six, five more each, so the document is
  // 20 bytes longer than the plain one.
  EXPECT_EQ(encode_envelope(1, escaped, plain_size + 20)->size(), plain_size + 20);
}

// The value is over 3 MiB, enough for the encoder to hand it out in several pieces. The joined
// pieces must equal what the one-shot string writer gives.
TEST(EnvelopeEncode, LongValuesStreamedInPiecesGiveTheSameText) {
  // Characters of one to four bytes and escapes, so that piece boundaries
  // fall next to (never inside) every kind of sequence.
  const std::string unit = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n\"\x01";
  std::string long_value;
  while (long_value.size() < 3 * 1024 * 1024) long_value += unit;
  Entries entries{{"corvane-zozi.long", long_value}, {"corvane-zozi.short", "s"}};

  // The reference text is put together around json::append_string(), which escapes the whole value
  // in one go.
  std::string expected = R"({"schemaVersion":1,"generation":2,"entries":{"corvane-zozi.long":)";
  json::append_string(expected, long_value);
  expected += R"(,"corvane-zozi.short":"s"}})";

  std::string streamed;
  std::size_t pieces = 0;
  // The sink returns true to ask for more and false to stop.
  ASSERT_TRUE(encode_envelope_to(2, entries, [&](std::string_view piece) {
    streamed += piece;
    ++pieces;
    return true;
  }));
  // More than one piece shows that the document was not gathered into one string first.
  EXPECT_GT(pieces, 1u);
  // A plain comparison is used because EXPECT_EQ would print both multi-megabyte strings on a
  // mismatch.
  EXPECT_TRUE(streamed == expected);
  // The computed size must agree with the bytes really produced, escapes included.
  EXPECT_EQ(envelope_size(2, entries).value(), expected.size());

  // A sink that fails stops the encoding.
  std::size_t calls = 0;
  // The first call returns true (1 < 2) and the second false (2 < 2). Exactly two calls then mean
  // that the encoder stopped at the refusal and passed the failure on.
  EXPECT_FALSE(encode_envelope_to(2, entries, [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2u);
}

// The decoder judges form, not store rules: schema version 255 decodes here, while
// check_envelope() refuses versions other than 1 in its own test.
TEST(EnvelopeDecode, AcceptedForms) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string text;
    std::uint64_t schema_version;
    std::uint64_t generation;
    Entries entries;
  } cases[] = {
      {doc(3, R"({"corvane-zozi.a":"x"})"), 1, 3, {{"corvane-zozi.a", "x"}}},
      {doc(3) + "\n", 1, 3, {}},
      {" \t\r\n{ \"entries\" : { } , \"generation\" : 0 , \"schemaVersion\" : 1 }\n ", 1, 0, {}},
      {doc(max), 1, max, {}},
      {R"({"schemaVersion":255,"generation":0,"entries":{}})", 255, 0, {}},
      {R"([1,9,{"corvane-zozi.a":"x"}])", 1, 9, {{"corvane-zozi.a", "x"}}},
      // A key given twice inside entries keeps its last value, whatever the first was.
      {doc(1, R"({"corvane-zozi.a":1,"corvane-zozi.b":"b","corvane-zozi.a":"last"})"),
       1,
       1,
       {{"corvane-zozi.a", "last"}, {"corvane-zozi.b", "b"}}},
      {doc(1, R"({"corvane-zozi.a":"\u00e9\ud83d\ude00\/"})"), 1, 1, {{"corvane-zozi.a", "\xc3\xa9\xf0\x9f\x98\x80/"}}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_envelope(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error();
    EXPECT_EQ(decoded->schema_version, c.schema_version) << c.text;
    EXPECT_EQ(decoded->generation, c.generation) << c.text;
    EXPECT_EQ(decoded->entries, c.entries) << c.text;
  }
}

TEST(EnvelopeDecode, RefusedForms) {
  // 130 arrays nested in each other, used below as the value of an entry. The brackets balance, so
  // the text is not refused for being cut short.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  // Numbers must be plain unsigned integers in range: 1.0, 1e0 and -0 are refused although their
  // values would fit, as are 256 for the version and 2^64 for the generation. A field given twice
  // is refused, unlike a key given twice inside entries, where the last value counts and must be a
  // string. A byte order mark, trailing text and a missing brace are refused too.
  const char* refused[] = {
      "",
      "null",
      R"("text")",
      R"({"schemaVersion":1,"generation":1,"entries":{},"extra":null})",
      R"({"schemaVersion":1,"generation":1,"entries":{},"schemaVersion":1})",
      R"({"schemaVersion":1,"generation":1})",
      R"({"generation":1,"entries":{}})",
      R"({})",
      R"({"schemaVersion":1.0,"generation":1,"entries":{}})",
      R"({"schemaVersion":1e0,"generation":1,"entries":{}})",
      R"({"schemaVersion":-1,"generation":1,"entries":{}})",
      R"({"schemaVersion":256,"generation":1,"entries":{}})",
      R"({"schemaVersion":"1","generation":1,"entries":{}})",
      R"({"schemaVersion":null,"generation":1,"entries":{}})",
      R"({"schemaVersion":1,"generation":-0,"entries":{}})",
      R"({"schemaVersion":1,"generation":-1,"entries":{}})",
      R"({"schemaVersion":1,"generation":1.5,"entries":{}})",
      R"({"schemaVersion":1,"generation":1e3,"entries":{}})",
      R"({"schemaVersion":1,"generation":18446744073709551616,"entries":{}})",
      R"({"schemaVersion":1,"generation":"1","entries":{}})",
      R"({"schemaVersion":1,"generation":1,"entries":null})",
      R"({"schemaVersion":1,"generation":1,"entries":[]})",
      R"({"schemaVersion":1,"generation":1,"entries":{"corvane-zozi.a":5}})",
      R"({"schemaVersion":1,"generation":1,"entries":{"corvane-zozi.a":null}})",
      R"({"schemaVersion":1,"generation":1,"entries":{"corvane-zozi.a":true}})",
      R"({"schemaVersion":1,"generation":1,"entries":{"corvane-zozi.a":["x"]}})",
      R"({"schemaVersion":1,"generation":1,"entries":{"corvane-zozi.a":{}}})",
      R"({"schemaVersion":1,"generation":1,"entries":{"corvane-zozi.a":"x","corvane-zozi.a":2}})",
      R"({"schemaVersion":1,"generation":1,"entries":{}}{})",
      R"({"schemaVersion":1,"generation":1,"entries":{}} 1)",
      R"({"schemaVersion":1,"generation":1,"entries":{})",
      "\xef\xbb\xbf{\"schemaVersion\":1,\"generation\":1,\"entries\":{}}",
      R"([1,1])",
      R"([1,1,{},{}])",
      R"([])",
  };
  for (const char* text : refused) EXPECT_FALSE(decode_envelope(text).ok()) << text;
  EXPECT_FALSE(decode_envelope(R"({"schemaVersion":1,"generation":1,"entries":{"corvane-zozi.a":)" + deep + "}}").ok());
}

// Only a part of the reason is looked for, so the wording may change as long as it still names the
// field or the problem.
TEST(EnvelopeDecode, ReasonsNameTheProblem) {
  struct Case {
    const char* text;
    const char* reason_part;
  } cases[] = {
      {R"({"schemaVersion":1,"generation":1,"entries":{},"other":0})", "other"},
      {R"({"entries":{}})", "schemaVersion"},  // first missing, in field order
      {R"({"schemaVersion":1,"entries":{}})", "generation"},
      {R"({"schemaVersion":1,"generation":1,"generation":1,"entries":{}})", "duplicate"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_envelope(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    // The find() call gives npos when the part is missing; the whole reason is printed in that
    // case.
    EXPECT_NE(decoded.error().find(c.reason_part), std::string::npos) << decoded.error();
  }
}

TEST(EnvelopeDecode, RoundTripsEveryByteValueOfUtf8Text) {
  Entries entries;
  std::string all;
  // Every ASCII character except NUL, which covers all the control characters, the quote and the
  // backslash.
  for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
  // The first and last code points of the two-, three- and four-byte forms: U+0080 and U+07FF,
  // U+0800 and U+FFFF, U+10000 and U+10FFFF.
  all += "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf";
  entries["corvane-zozi.all"] = all;
  entries["corvane_zozi_empty"] = "";
  // Keys go through the same escaping as values, so a tab, a quote and a backslash in a key must
  // survive as well.
  entries[std::string("corvane-zozi.") + "\t\"\\"] = "key with escapes";
  auto text = encode_envelope(42, entries);
  ASSERT_TRUE(text.ok());
  auto decoded = decode_envelope(*text);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->generation, 42u);
  EXPECT_EQ(decoded->entries, entries);
}

// These are the rules a well-formed document must also meet: schema version 1, valid keys and
// values within the length limit. Generation 0 is allowed.
TEST(EnvelopeCheck, StoreRulesOnDecodedDocuments) {
  struct Case {
    const char* what;
    Envelope envelope;
    bool valid;
  } cases[] = {
      {"plain", {1, 1, {{"corvane-zozi.k", "v"}}}, true},
      {"no entries", {1, 0, {}}, true},
      {"version 0", {0, 1, {}}, false},
      {"version 2", {2, 1, {}}, false},
      {"bad key", {1, 1, {{"other.k", "v"}}}, false},
      {"key with desktop-e2e", {1, 1, {{"corvane-zozi.desktop-e2e", "v"}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_envelope(c.envelope).ok(), c.valid) << c.what;

  Envelope long_value{1, 1, {{"corvane-zozi.k", ""}}};
  // A reference into the map, so the changes below alter the envelope itself and the same object
  // can be checked on both sides of the limit.
  std::string& value = long_value.entries.begin()->second;
  // Room for one byte over the limit, so the later append does not have to copy the long value to
  // a bigger buffer.
  value.reserve(kMaxValueBytes + 1);
  value.resize(kMaxValueBytes, 'v');
  EXPECT_TRUE(check_envelope(long_value).ok()) << "value at the limit";
  value += 'v';
  EXPECT_FALSE(check_envelope(long_value).ok()) << "value over the limit";
}

}  // namespace
}  // namespace corvane_zozi_lib::workspace_state
