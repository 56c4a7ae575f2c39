/*
 * Checks the records exchanged when a result file is prepared: the reply that is written and the
 * input that is decoded. The writer is compared with golden files. The input tests first parse a
 * text into a generic JSON value and then decode that value, so the behaviour they fix is that of
 * both steps together. Compared with the MCP record decoders, this one is lenient: unknown keys
 * are ignored and a repeated key is settled by the reader. Refusals must name the field and the
 * expected type without quoting string values.
 */
#include "contracts/result_file_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "golden_files.h"
#include "json/reader.h"

namespace corvane_zozi_lib::contracts {
namespace {

std::string golden(const std::string& name) { return testing::read_golden("result_files", name); }

// Command arguments arrive as a generic value in which a repeated key keeps its last value.
json::Value argument(const std::string& text) {
  // No option to refuse duplicates is passed, unlike in the streamed reply tests; the repeated-key
  // case below depends on it.
  auto value = json::read(text);
  // An EXPECT is used because the ASSERT macros return without a value and so work only in
  // functions that return void. On failure the test carries on with a default value.
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

TEST(PreparedResultFileWriter, MatchesTheGoldenBytes) {
  // The second name contains a quote and a backslash, which the writer must escape in both the
  // path and the name. The numbers are the two ends of the unsigned 64-bit range, and the
  // destination is given once in lower case and once capitalised.
  const struct {
    const char* file;
    PreparedResultFile reply;
  } cases[] = {
      {"prepared_with_folder.json",
       {"00112233445566778899aabbccddeeff0011223344556677", "documents", "文档/周报/报告 (1).md", "报告 (1).md",
        18446744073709551615u}},
      {"prepared_without_folder.json",
       {"ffeeddccbbaa99887766554433221100ffeeddccbbaa9988", "Desktop", "测试输出/a\"b\\c.txt", "a\"b\\c.txt", 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_prepared_result_file(c.reply), golden(c.file)) << c.file;
}

TEST(ResultFileInputDecoder, AcceptsAnyDestinationAndIgnoresUnknownKeys) {
  // Most rows expect this one record, which shows that a missing folder, a null folder and an
  // ignored extra key all lead to the same result.
  const ResultFileInput plain{"desktop", std::nullopt, "a.md", "# 标题"};
  const ResultFileInput in_folder{"documents", "周报/2024", "a.md", "# 标题"};
  // The destination keeps its capital letter: the decoder neither folds the case nor checks the
  // name against a list. Empty content is a valid value, unlike missing content.
  const ResultFileInput capitalised{"Desktop", std::nullopt, "a.md", ""};
  // Key names are compared exactly, so "Folder" is an unknown key and its number is ignored
  // instead of being refused as a wrong type. In the array form the folder has a fixed second
  // place and needs null when there is none.
  const struct {
    const char* name;
    std::string text;
    ResultFileInput expected;
  } cases[] = {
      {"folder missing", R"({"destination":"desktop","filename":"a.md","content":"# 标题"})", plain},
      {"folder null", R"({"content":"# 标题","folder":null,"filename":"a.md","destination":"desktop"})", plain},
      {"folder given", R"({"destination":"documents","folder":"周报/2024","filename":"a.md","content":"# 标题"})",
       in_folder},
      {"a fifth key of any name and value",
       R"({"destination":"desktop","filename":"a.md","content":"# 标题","overwrite":{"deep":[1,{"x":null}]}})", plain},
      {"a fifth key shaped like a field",
       R"({"destination":"desktop","filename":"a.md","content":"# 标题","Folder":5})", plain},
      {"capitalised destination and empty content", R"({"destination":"Desktop","filename":"a.md","content":""})",
       capitalised},
      {"array form", R"(["desktop",null,"a.md","# 标题"])", plain},
      {"array form with a folder", R"(["documents","周报/2024","a.md","# 标题"])", in_folder},
      {"a repeated key keeps its last value",
       R"({"destination":"downloads","destination":"desktop","filename":"a.md","content":"# 标题"})", plain},
  };
  for (const auto& c : cases) {
    auto decoded = decode_result_file_input(argument(c.text));
    // The message after the assertion is evaluated only when it fails, so error() is not asked of
    // an accepted input.
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.expected) << c.name;
  }
}

TEST(ResultFileInputDecoder, RefusalsNameTheFieldAndTheExpectedType) {
  // Missing fields are reported in the order destination, filename, content; the folder is
  // optional and is not reported. The array form has no such freedom: three elements are refused
  // even though only the folder may be absent. Numbers and booleans are repeated in the reason,
  // while strings, maps and null are named only by type.
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {R"({"destination":"desktop","filename":"a.md","content":5})",
       "invalid type: integer `5`, expected a string at `content`"},
      {R"({"destination":"desktop","filename":"a.md","content":null})",
       "invalid type: null, expected a string at `content`"},
      {R"({"destination":null,"filename":"a.md","content":""})",
       "invalid type: null, expected a string at `destination`"},
      {R"({"destination":"desktop","folder":1.5,"filename":"a.md","content":""})",
       "invalid type: floating point `1.5`, expected a string at `folder`"},
      {R"({"destination":"desktop","folder":false,"filename":"a.md","content":""})",
       "invalid type: boolean `false`, expected a string at `folder`"},
      {R"({"destination":"desktop","filename":{},"content":""})", "invalid type: map, expected a string at `filename`"},
      {R"({})", "missing field `destination`"},
      {R"({"folder":"x"})", "missing field `destination`"},
      {R"({"destination":"desktop"})", "missing field `filename`"},
      {R"({"destination":"desktop","filename":"a.md"})", "missing field `content`"},
      {R"(["desktop",null,"a.md"])", "invalid length 3, expected struct ResultFileInput with 4 elements"},
      {R"(["desktop",null,"a.md","",""])", "invalid length 5, expected struct ResultFileInput with 4 elements"},
      {R"(["desktop",null,"a.md",7])", "invalid type: integer `7`, expected a string at `content`"},
      {R"("desktop")", "invalid type: string, expected struct ResultFileInput"},
      {"null", "invalid type: null, expected struct ResultFileInput"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_result_file_input(argument(c.text));
    // Must come before error() is read, and it stops the test at the first text that is wrongly
    // accepted.
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error(), c.reason) << c.text;
  }
}

TEST(ResultFileInputDecoder, ReasonsNeverRepeatAStringValue) {
  // The quotes belong to the text so that it can be placed into a document as a JSON string; the
  // capital letters are what the check looks for.
  const std::string secret = "\"sk-live-4f9c2e7aSECRETb81d\"";
  // Each case is refused for another reason: a bare string, an array of three, an array as
  // filename, a map as content, and a map as folder. In the last one the unknown key that holds
  // the value is ignored, and the refusal comes from the missing destination.
  const std::string cases[] = {
      secret,
      "[" + secret + "," + secret + "," + secret + "]",
      R"({"destination":)" + secret + R"(,"filename":[)" + secret + R"(],"content":"x"})",
      R"({"destination":"desktop","filename":"a","content":{"k":)" + secret + "}}",
      R"({"destination":"desktop","folder":{"v":)" + secret + R"(},"filename":"a","content":"x"})",
      R"({"token":)" + secret + R"(,"filename":"a","content":"x"})",
  };
  for (const auto& text : cases) {
    auto decoded = decode_result_file_input(argument(text));
    ASSERT_FALSE(decoded.ok()) << text;
    // The reason itself is the failure message, so a value that does slip through can be seen in
    // its place.
    EXPECT_EQ(decoded.error().find("SECRET"), std::string::npos) << decoded.error();
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::contracts
