/*
 * Runs read() on texts and compares the outcome with an expected Value or an expected refusal.
 * Most tests hold a table of cases and loop over it; the rest build longer texts, for deep
 * nesting, long numbers or large objects, before handing them over. A ReadOptions passed as second
 * argument changes one rule at a time, such as nesting depth, duplicate keys, invalid text or
 * out-of-range numbers, and those tests also check that other rules still hold. Because a result
 * carries either a value or an error, ok() is asserted before either side is used.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "json/writer.h"

namespace corvane_zozi_lib::json {
namespace {

// Repeats open depth times, adds inner once, then repeats close depth times, so nested(2, "[",
// "1", "]") gives [[1]]. Depth counts repetitions, not JSON levels: an open of "[{\"k\":" adds two
// levels each time, and its close must undo both in reverse order.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(Reader, AcceptsValidDocuments) {
  struct Case {
    std::string text;
    Value expected;
  } cases[] = {
      {"null", Value(nullptr)},
      {"true", Value(true)},
      {"false", Value(false)},
      {R"("")", Value("")},
      {R"("a b")", Value("a b")},
      {"[]", Value(Array{})},
      {"{}", Value(Object{})},
      {" \t\r\n[ 1 , \"x\" , null ]", Value(Array{Value(1), Value("x"), Value(nullptr)})},
      {R"({"a":[1,{"b":null}],"c":{}})",
       Value(Object{{"a", Value(Array{Value(1), Value(Object{{"b", Value(nullptr)}})})}, {"c", Value(Object{})}})},
      {"{ \"z\" : 1 , \"a\" : 2 }", Value(Object{{"z", Value(1)}, {"a", Value(2)}})},  // document order kept
      {"1 \n\t\r ", Value(1)},                                                         // trailing whitespace
      {"{}\n", Value(Object{})},
      {R"("\"\\\/\b\f\n\r\t")", Value("\"\\/\b\f\n\r\t")},
      {R"("\u0041\u00e9\u4e2d")", Value("Aé中")},
      {R"("\ud83d\ude00")", Value("😀")},
      {R"("\uD83D\uDE00")", Value("😀")},
      {R"("\udbff\udfff")", Value("\xF4\x8F\xBF\xBF")},
      {R"("\u0000")", Value(std::string("\0", 1))},
      {"\"\x7f\"", Value("\x7f")},
      {"\"不支持的行情品种代码 😀\"", Value("不支持的行情品种代码 😀")},
      {"\"\xEF\xBB\xBF\"", Value("\xEF\xBB\xBF")},  // U+FEFF inside a string is text
  };
  for (const auto& c : cases) {
    auto result = read(c.text);
    // An assertion rather than an expectation, because the next line dereferences the result. The
    // message operands are evaluated only on failure, so error() is not called on a successful
    // read.
    ASSERT_TRUE(result.ok()) << c.text << ": " << result.error().message;
    EXPECT_EQ(*result, c.expected) << c.text;
  }
}

TEST(Reader, RefusesMalformedDocuments) {
  struct Case {
    const char* name;
    // A std::string, so that a case can contain a 0x00 byte by giving its length. Built from a
    // plain literal, that case would end at the zero byte and be refused merely as an unterminated
    // string.
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"only whitespace", " \n"},
      {"trailing characters", "1 2"},
      {"trailing characters after object", "{}x"},
      {"second value", "{} {}"},
      {"extra bracket", "[]]"},
      {"trailing comma after value", "1,"},
      {"literal with tail", "nullx"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"form feed is not whitespace", "\f1"},
      {"trailing comma in array", "[1,]"},
      {"trailing comma in object", R"({"a":1,})"},
      {"missing comma", "[1 2]"},
      {"missing colon", R"({"a" 1})"},
      {"non-string key", "{1:2}"},
      {"single quotes", "'a'"},
      {"comment", "// x\n1"},
      {"NaN", "NaN"},
      {"Infinity", "Infinity"},
      {"truncated literal", "tru"},
      {"capital literal", "True"},
      {"unterminated string", R"("abc)"},
      {"unterminated array", "[1"},
      {"unterminated object", R"({"a":1)"},
      {"invalid escape", R"("\x41")"},
      {"bad hex digit", R"("\u12G4")"},
      {"short hex escape", R"("\u12")"},
      {"raw tab in string", "\"a\tb\""},
      {"raw line feed in string", "\"a\nb\""},
      {"raw 0x00 in string", std::string("\"a\0b\"", 5)},
      {"raw 0x1f in string", "\"\x1f\""},
      {"lone 0xff", "\"\xFF\""},
      {"lone continuation byte", "\"\x80\""},
      {"truncated sequence", "\"\xE4\xB8\""},
      {"truncated sequence at end of text", "\"\xE4\xB8"},
      {"overlong C0 80", "\"\xC0\x80\""},
      {"overlong E0 80 80", "\"\xE0\x80\x80\""},
      {"encoded surrogate", "\"\xED\xA0\x80\""},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\""},
      {"invalid UTF-8 in a key", "{\"\xFF\":1}"},
      {"lone leading surrogate", R"("\ud800")"},
      {"leading surrogate then other escape", R"("\ud800\u0041")"},
      {"leading surrogate then text", R"("\ud800abcdef")"},
      {"two leading surrogates", R"("\ud800\ud800")"},
      {"lone trailing surrogate", R"("\udc00")"},
      {"reversed pair", R"("\ude00\ud83d")"},
  };
  for (const auto& c : cases) {
    auto result = read(c.text);
    // The name is printed instead of the text, since many texts hold raw control bytes or
    // ill-formed UTF-8.
    EXPECT_FALSE(result.ok()) << c.name;
  }
}

// A number without point or exponent stays an integer while it fits 64 bits: 18446744073709551615
// is unsigned, one more is floating. The text -0 is floating because an integer cannot carry the
// sign of zero. Below the smallest subnormal, about 4.94e-324, rounding decides: 2e-324 is under
// half of it and gives zero, 3e-324 is over half and gives 5e-324.
TEST(Reader, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    Type type;
    Value value;
  } cases[] = {
      {"5", Type::unsigned_integer, Value(std::uint64_t{5})},
      {"0", Type::unsigned_integer, Value(std::uint64_t{0})},
      {"-5", Type::signed_integer, Value(std::int64_t{-5})},
      {"5.0", Type::floating, Value(5.0)},
      {"1e3", Type::floating, Value(1000.0)},
      {"1E+3", Type::floating, Value(1000.0)},
      {"2.5e-7", Type::floating, Value(2.5e-7)},
      {"-0", Type::floating, Value(-0.0)},
      {"-0.0", Type::floating, Value(-0.0)},
      {"9007199254740993", Type::unsigned_integer, Value(std::uint64_t{9007199254740993ULL})},
      {"18446744073709551615", Type::unsigned_integer, Value(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Type::floating, Value(18446744073709551616.0)},
      {"100000000000000000000000", Type::floating, Value(1e23)},
      {"-9223372036854775808", Type::signed_integer, Value(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Type::floating, Value(-9223372036854775808.0)},
      {"1e-400", Type::floating, Value(0.0)},
      {"0.0000001e-400", Type::floating, Value(0.0)},
      {"2e-324", Type::floating, Value(0.0)},
      {"3e-324", Type::floating, Value(5e-324)},
      {"0e99999", Type::floating, Value(0.0)},
      {"1.7976931348623157e308", Type::floating, Value(1.7976931348623157e308)},
      {"0.1e309", Type::floating, Value(1e308)},
  };
  for (const auto& c : cases) {
    auto result = read(c.text);
    ASSERT_TRUE(result.ok()) << c.text << ": " << result.error().message;
    // The kind is checked apart from the value, so 5 and 5.0 cannot be confused.
    EXPECT_EQ(result->type(), c.type) << c.text;
    EXPECT_EQ(*result, c.value) << c.text;
    // Comparing doubles with == treats 0.0 and -0.0 as equal, so the sign bit needs its own check.
    if (c.type == Type::floating) {
      EXPECT_EQ(std::signbit(result->as_f64()), std::signbit(c.value.as_f64())) << c.text;
    }
  }
  // Underflow keeps the sign: the result is -0.0, not 0.0.
  auto negative_underflow = read("-1e-400");
  ASSERT_TRUE(negative_underflow.ok());
  EXPECT_TRUE(std::signbit(negative_underflow->as_f64()));
  // A tiny fraction stays tiny under a positive exponent: the range is
  // decided from its first significant digit, not from the zero before the point.
  const std::string tiny = "0." + std::string(400, '0') + "1";
  // The text tiny has 400 zeros before its 1, so it is 1e-401. With e5 it becomes 1e-396, still
  // far below the smallest double, and must read as a zero with the sign of the text.
  for (const std::string& text : {tiny + "e5", tiny, "-" + tiny + "e5"}) {
    auto small = read(text);
    ASSERT_TRUE(small.ok()) << text << ": " << small.error().message;
    EXPECT_EQ(small->as_f64(), 0.0) << text;
    EXPECT_EQ(std::signbit(small->as_f64()), text.front() == '-') << text;
  }
  // 1e-401 times 1e700 is 1e299, an ordinary double, although neither the fraction nor the
  // exponent alone is in range.
  auto back_in_range = read(tiny + "e700");
  ASSERT_TRUE(back_in_range.ok());
  EXPECT_DOUBLE_EQ(back_in_range->as_f64(), 1e299);
}

TEST(Reader, RefusesMalformedAndOutOfRangeNumbers) {
  // The texts break the number grammar (leading zeros, a missing digit, a plus sign) or exceed the
  // largest double, about 1.798e308. The last three put such a number inside an array or object,
  // where it must refuse the whole document.
  for (const char* text : {"01", "-01", "00", "1.", "-", "+1", ".5", "1.e5", "1e", "1e+", "-a", "0x10", "1e400",
                           "-1e400", "2e308", "1e99999999999", "[1.]", "[01]", "{\"a\":1e400}"}) {
    EXPECT_FALSE(read(text).ok()) << text;
  }
  // A number can overflow through its digits alone: this is 1e400 written without an exponent.
  EXPECT_FALSE(read("1" + std::string(400, '0')).ok());
  // The leading zeros lower the value only to 1e395, which is still out of range.
  EXPECT_FALSE(read("0.00001e400").ok());
  // Many digits are no reason to refuse. This integer has 301 of them, exceeds 64 bits and reads
  // as the double 1e300.
  auto big = read("1" + std::string(300, '0'));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->as_f64(), 1e300);
}

// With keep_out_of_range_numbers a number beyond a double reads as an
// infinity of its sign; tiny ones still read as zero and malformed ones are
// still refused.
TEST(Reader, KeptOutOfRangeNumbersAreInfinite) {
  ReadOptions keep;
  keep.keep_out_of_range_numbers = true;
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& [text, expected] : std::vector<std::pair<std::string, double>>{
           {"1e400", inf}, {"-1e400", -inf}, {"2e308", inf}, {"1" + std::string(400, '0'), inf}, {"1e-400", 0.0}}) {
    auto kept = read(text, keep);
    ASSERT_TRUE(kept.ok()) << text;
    EXPECT_EQ(kept->as_f64(), expected) << text;
  }
  // The option applies to numbers inside containers as well as to a number that is the whole
  // document.
  auto member = read(R"({"a":[1e400]})", keep);
  ASSERT_TRUE(member.ok());
  EXPECT_EQ(member->find("a")->as_array()[0].as_f64(), inf);
  // The option widens the range and not the grammar, so even a kept 1e400 does not excuse the
  // comma after it.
  for (const char* text : {"1e", "01", "[1e400,]"}) EXPECT_FALSE(read(text, keep).ok()) << text;
}

// By default 128 open containers are accepted and 129 refused, with arrays and objects drawing on
// the same count. The mixed text has 64 repetitions of two levels, exactly 128, so one more
// bracket around it crosses the limit.
TEST(Reader, NestingUpToTheLimitIsAccepted) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {nested(128, "[", "", "]"), true},
      {nested(129, "[", "", "]"), false},
      {nested(128, "{\"a\":", "1", "}"), true},
      {nested(129, "{\"a\":", "1", "}"), false},
      {nested(64, "[{\"k\":", "null", "}]"), true},
      {"[" + nested(64, "[{\"k\":", "null", "}]") + "]", false},
      {nested(128, "[", "1", "]"), true},
  };
  for (const auto& c : cases) {
    auto result = read(c.text);
    // Only the first 40 bytes are printed, because these texts are long and repetitive.
    EXPECT_EQ(result.ok(), c.accepted) << c.text.substr(0, 40) << "... (" << c.text.size() << " bytes)";
  }
  ReadOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(read("[[1]]", shallow).ok());
  EXPECT_FALSE(read("[[[1]]]", shallow).ok());
}

TEST(Reader, DeepArgumentIsRefusedWithoutCrashing) {
  // The third text never closes its brackets. It must be refused for some error as calmly as the
  // balanced ones, not by exhausting the stack.
  for (const std::string& text : {nested(10'000, "[", "", "]"), nested(10'000, "{\"a\":", "0", "}"),
                                  std::string(10'000, '['), nested(5'000, "[{\"a\":", "0", "}]")}) {
    auto result = read(text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().line, 1u);
    // The 129th container cannot open before column 129. With "[" it opens exactly there; with the
    // five-byte {"a": it opens at column 641, hence a lower bound and not an equality.
    EXPECT_GE(result.error().column, 129u);
  }
}

// Builds options whose duplicate policy depends on the depth of the object: depth 1, the outermost
// container, gets top, and deeper objects get the other policy. The second parameter hides the
// helper function of the same name within this body.
ReadOptions policy_by_depth(DuplicateKeys top, DuplicateKeys nested) {
  ReadOptions options;
  // Captures by value, since the callback is called after this function has returned and its
  // parameters are gone.
  options.duplicates = [=](std::size_t depth) { return depth == 1 ? top : nested; };
  return options;
}

TEST(Reader, DuplicateKeyPolicyIsChosenPerLevel) {
  const auto refuse_top = policy_by_depth(DuplicateKeys::refuse, DuplicateKeys::keep_last);
  const auto refuse_nested = policy_by_depth(DuplicateKeys::keep_last, DuplicateKeys::refuse);
  const std::string top_dup = R"({"a":1,"b":2,"a":3})";
  const std::string nested_dup = R"({"e":{"k":"x","k":"y"}})";

  struct Case {
    const char* name;
    // The text and the options are references to the locals above, which outlive the table.
    const std::string& text;
    const ReadOptions& options;
    std::optional<Value> expected;  // nullopt: refused
  } cases[] = {
      {"top refused at top", top_dup, refuse_top, std::nullopt},
      {"nested kept-last under refuse-top", nested_dup, refuse_top,
       Value(Object{{"e", Value(Object{{"k", Value("y")}})}})},
      {"top kept-last under refuse-nested", top_dup, refuse_nested, Value(Object{{"a", Value(3)}, {"b", Value(2)}})},
      {"nested refused under refuse-nested", nested_dup, refuse_nested, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = read(c.text, c.options);
    // Once this holds, a present expected value implies a successful read, so both can be
    // dereferenced below.
    ASSERT_EQ(result.ok(), c.expected.has_value()) << c.name;
    if (c.expected) {
      EXPECT_EQ(*result, *c.expected) << c.name;
    }
  }

  const auto refuse_all = ReadOptions::refuse_duplicates();
  // The repeated key sits on the third line after two spaces, so its opening quote is at column 3.
  // The error must point at that key, not at its value or at the end of the object.
  auto refused = read("{\n  \"a\": 1,\n  \"a\": 2\n}", refuse_all);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("duplicate"), std::string::npos) << refused.error().message;
  EXPECT_EQ(refused.error().line, 3u);
  EXPECT_EQ(refused.error().column, 3u);
  EXPECT_TRUE(read(R"({"a":{"a":1},"b":{"a":2}})", refuse_all).ok());  // same key in sibling objects
}

TEST(Reader, KeepLastTakesTheLastValueAtTheFirstPosition) {
  // The second "a" replaces a number with an object yet stays in front of "b", and the later "b"
  // stays in front of "c".
  auto result = read(R"({"a":1,"b":2,"a":{"x":3},"c":4,"b":5})");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, Value(Object{{"a", Value(Object{{"x", Value(3)}})}, {"b", Value(5)}, {"c", Value(4)}}));

  // Large objects as well (more members than a linear scan handles).
  std::string text = "{";
  Object expected;
  // Each member is followed by a comma, which the repeated keys appended after the loop rely on.
  for (int i = 0; i < 40; ++i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    expected.emplace_back("k" + std::to_string(i), Value(i));
  }
  // k3 is repeated twice, so "final" must win over "late". The key "new" is no duplicate and must
  // land behind the original 40.
  text += R"("k3":"late","k39":"last","k5":null,"new":1,"k3":"final"})";
  // The number in a key equals its index in expected, as the loop added k0 to k39 in order.
  expected[3].second = Value("final");
  expected[39].second = Value("last");
  expected[5].second = Value(nullptr);
  expected.emplace_back("new", Value(1));
  auto large = read(text);
  ASSERT_TRUE(large.ok()) << large.error().message;
  EXPECT_EQ(*large, Value(expected));
  // The same text under the refusing policy shows that repeats are noticed at this size too.
  EXPECT_FALSE(read(text, ReadOptions::refuse_duplicates()).ok());
}

TEST(Reader, KeepAllKeepsEveryMemberInOrder) {
  ReadOptions options;
  // The depth is ignored, so the inner object keeps both of its "a" members as well.
  options.duplicates = [](std::size_t) { return DuplicateKeys::keep_all; };
  auto result = read(R"({"a":1,"b":2,"a":{"a":3,"a":4}})", options);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(*result,
            Value(Object{{"a", Value(1)}, {"b", Value(2)}, {"a", Value(Object{{"a", Value(3)}, {"a", Value(4)}})}}));
  // Keeping duplicates does not loosen the grammar: the trailing comma is still refused.
  EXPECT_FALSE(read(R"({"a":1,"a":2,})", options).ok());
}

TEST(Reader, KeyWithNulByteIsAccepted) {
  // The two keys share everything up to the zero byte. Refusing duplicates makes the read fail if
  // keys were compared as C strings, where both would be "a".
  auto result = read(R"({"a\u0000b":1,"a":2})", ReadOptions::refuse_duplicates());
  ASSERT_TRUE(result.ok()) << result.error().message;
  const Object& members = result->as_object();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, std::string("a\0b", 3));
  EXPECT_EQ(write(*result), R"({"a\u0000b":1,"a":2})");
}

TEST(Reader, LargeStrings) {
  // 1 MB of mixed text with escapes survives a write and read.
  std::string mixed;
  while (mixed.size() < 1'000'000) mixed += "abc \"q\" \\ 中文 😀 \n\t\x01/";
  std::string text;
  // Lets the writer do the quoting and escaping, so this is a round trip through both halves.
  append_string(text, mixed);
  auto back = read(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->as_string(), mixed);

  // A value just above 32 MiB is the store's limit, not the reader's.
  const std::size_t size = 32u * 1024 * 1024 + 1;
  std::string big = "{\"v\":\"";
  big.append(size, 'x');
  big += "\"}";
  auto result = read(big);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->find("v")->as_string().size(), size);
}

TEST(Reader, ErrorsSayLineAndColumn) {
  struct Case {
    std::string text;
    std::size_t line;
    std::size_t column;
  } cases[] = {
      {"1 x", 1, 3},       {"[1,\n  2,\n  x]", 3, 3}, {"{\"a\":1,}", 1, 8},
      {"\n\n\"abc", 3, 4},  // end of text: just after the last byte
      {"[01]", 1, 3},      {"\"\\ud800\"", 1, 2},     {"  \"\xFF\"", 1, 4},
  };
  for (const auto& c : cases) {
    auto result = read(c.text);
    // Needed before error() is taken by reference from the result.
    ASSERT_FALSE(result.ok()) << c.text;
    const ReadError& error = result.error();
    EXPECT_EQ(error.line, c.line) << c.text << ": " << error.message;
    EXPECT_EQ(error.column, c.column) << c.text << ": " << error.message;
    EXPECT_NE(error.message.find("line " + std::to_string(c.line)), std::string::npos) << error.message;
    EXPECT_NE(error.message.find("column " + std::to_string(c.column)), std::string::npos) << error.message;
  }
}

// With keep_invalid_text the document is read and the bad text kept in a
// form is_valid_utf8 refuses; without it the same documents are refused.
TEST(Reader, KeptInvalidTextStaysInvalid) {
  struct Case {
    const char* name;
    std::string text;
    // A surrogate without its partner is kept in the three-byte form of its code point: U+D800
    // becomes ED A0 80 and U+DC00 becomes ED B0 80. In a run of two leading ones and a trailing
    // one, only the first is alone; the other two still combine into one four-byte character.
    std::string kept;  // the bytes of the string read
  } cases[] = {
      {"lone 0xff", "\"a\xFF" "b\"", "a\xFF" "b"},
      {"truncated sequence", "\"\xE4\xB8\"", "\xE4\xB8"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\xED\xA0\x80"},
      {"lone leading surrogate", R"("\ud800")", "\xED\xA0\x80"},
      {"leading surrogate then other escape", R"("\ud800\u0041")", "\xED\xA0\x80" "A"},
      {"two leading surrogates then a pair", R"("\ud800\ud83d\ude00")", "\xED\xA0\x80\xF0\x9F\x98\x80"},
      {"lone trailing surrogate", R"("\udc00x")", "\xED\xB0\x80" "x"},
  };
  ReadOptions keep;
  keep.keep_invalid_text = true;
  for (const auto& c : cases) {
    EXPECT_FALSE(read(c.text).ok()) << c.name;
    auto kept = read(c.text, keep);
    ASSERT_TRUE(kept.ok()) << c.name;
    EXPECT_EQ(kept->as_string(), c.kept) << c.name;
    EXPECT_FALSE(is_valid_utf8(kept->as_string())) << c.name;
  }
  // Keys follow the same rule as string values.
  auto key = read("{\"\xFF\":1}", keep);
  ASSERT_TRUE(key.ok());
  EXPECT_FALSE(is_valid_utf8(key->as_object().front().first));
  // Valid text and every other rule are unchanged.
  EXPECT_EQ(read(R"("\ud83d\ude00")", keep)->as_string(), "\xF0\x9F\x98\x80");
  // A lone surrogate may be kept, but the broken hex digit after it is a syntax error, which the
  // option does not cover.
  EXPECT_FALSE(read(R"("\ud800\u12G4")", keep).ok());
  EXPECT_FALSE(read("\"a\tb\"", keep).ok());
  EXPECT_FALSE(read("\xEF\xBB\xBF{}", keep).ok());
}

// The cases sit on the edges of the encoding. C1 BF, E0 9F BF and F0 8F BF BF spell code points
// that have a shorter form, ED A0 80 and ED BF BF are the two ends of the surrogate range, and F4
// 90 80 80 is U+110000, one past the last code point.
TEST(Reader, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"ascii", true},
      {"中文😀é", true},
      {"\xEF\xBF\xBF", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xFF", false},
      {"\xC0\x80", false},
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},
      {"\xED\xA0\x80", false},
      {"\xED\xBF\xBF", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xE4\xB8", false},
      {"a\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(ValueLookup, FindReturnsTheLastMemberOfThatName) {
  // Built directly from an Object, so both members exist without any reader policy taking part.
  Value object{Object{{"a", Value(1)}, {"a", Value(2)}}};
  ASSERT_NE(object.find("a"), nullptr);
  EXPECT_EQ(object.find("a")->as_u64(), 2u);
  EXPECT_EQ(object.find("b"), nullptr);
  // On a value that is not an object, find answers null like a missing key does.
  EXPECT_EQ(Value(Array{}).find("a"), nullptr);
}

}  // namespace
}  // namespace corvane_zozi_lib::json
