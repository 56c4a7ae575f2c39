/*
 * Exercises the decoding of command arguments into DataRequest and its nested FileOperation, both
 * for accepted input and for the exact wording of refusals. JSON text goes through arg into a
 * json::Value and then through from_command_arg, which yields either a record compared by equality
 * or an error text. Two helpers belong together: input wraps a request text in an envelope with a
 * fixed sourceId and revision, and with builds the matching expected record, so most table rows
 * spell out only the operation. The last test decodes a FileOperation without the envelope, where
 * places in error texts start from the operation itself.
 */
#include "contracts/user_data_requests.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"

namespace corvane_zozi_lib::contracts {
namespace {

// Arguments reach the decoder as the command layer reads them: a repeated key
// keeps its last value.
json::Value arg(std::string_view text) {
  auto value = json::read(text);
  // A non-fatal check, because ASSERT_TRUE may only be used in functions returning void. A text
  // that does not parse is reported here, and the caller carries on with a default json::Value.
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : json::Value();
}

// An `input` around the given `request` text.
std::string input(std::string_view request) {
  // The "s" and "r" here must stay equal to those in with, or the accepted cases would differ in
  // the envelope rather than in the operation under test.
  return R"({"sourceId":"s","revision":"r","request":)" + std::string(request) + "}";
}

DataRequest with(FileOperation operation) { return DataRequest{"s", "r", std::move(operation)}; }

using Text = std::optional<std::string>;
using Names = std::optional<std::vector<std::string>>;

// The inner braces build the list variant and the outer ones wrap it in a FileOperation. Passing
// {} for after gives nullopt, the expected result both for a missing key and for an explicit null.
FileOperation list(std::string path, Text after, std::uint64_t limit) {
  return {FileOperationList{std::move(path), std::move(after), limit}};
}
FileOperation read(std::string path, std::uint64_t offset, std::uint64_t length, Text revision = {}) {
  return {FileOperationRead{std::move(path), offset, length, std::move(revision)}};
}
// Parameters stay a json::Array rather than typed values, so null, booleans, numbers, nested lists
// and maps can be compared just as they were read.
FileOperation sqlite(std::string path, std::string sql, json::Array parameters, std::uint64_t limit,
                     Text revision = {}) {
  return {FileOperationSqlite{std::move(path), std::move(sql), std::move(parameters), limit, std::move(revision)}};
}
// Names keeps two cases apart: nullopt when columns is absent or null, and an empty vector when
// the text says "columns":[]. The two compare unequal, so a decoder that merged them would fail
// one of the parquet cases.
FileOperation parquet(std::string path, std::uint64_t offset, std::uint64_t limit, Names columns = {},
                      Text revision = {}) {
  return {FileOperationParquet{std::move(path), offset, limit, std::move(columns), std::move(revision)}};
}

// Each row pairs an argument text with the record it must give. The rows cover shuffled key order,
// absent against null optional members, the largest 64-bit value 18446744073709551615 for offset
// and length, and column names that repeat and must keep their order. An empty path, an empty sql
// and a limit of 0 are accepted as well, so decoding checks shape and type and does not judge
// whether a value is useful.
TEST(DataRequest, DecodesEveryVariantWithOptionalMembersAbsentOrNull) {
  // Shared by the first two rows, so that leaving fileRevision out and setting it to null are held
  // to the very same result.
  const auto read_x = with(read("x", 0, 65536));
  struct Case {
    std::string text;
    DataRequest expected;
  } cases[] = {
      {input(R"({"operation":"read","path":"x","offset":0,"length":65536})"), read_x},
      {input(R"({"operation":"read","path":"x","offset":0,"length":65536,"fileRevision":null})"), read_x},
      {input(R"({"length":65536,"fileRevision":"rev-1","path":"x","offset":0,"operation":"read"})"),
       with(read("x", 0, 65536, "rev-1"))},
      {input(R"({"operation":"read","path":"x","offset":18446744073709551615,"length":18446744073709551615})"),
       with(read("x", 18446744073709551615u, 18446744073709551615u))},
      {input(R"({"operation":"list","path":"","limit":0})"), with(list("", {}, 0))},
      {input(R"({"limit":10,"path":"x","operation":"list"})"), with(list("x", {}, 10))},
      {input(R"({"operation":"list","path":"a/b","after":"2024.csv","limit":3})"), with(list("a/b", "2024.csv", 3))},
      {input(R"({"operation":"list","path":"a/b","after":null,"limit":3})"), with(list("a/b", {}, 3))},
      {input(R"({"operation":"sqlite","path":"d.db","sql":"select ?","parameters":[],"limit":5})"),
       with(sqlite("d.db", "select ?", {}, 5))},
      {input(R"({"operation":"sqlite","path":"d.db","sql":"","parameters":[null,true,1.5,"x",[1],{"a":1}],)"
             R"("limit":1,"fileRevision":"f"})"),
       with(sqlite("d.db", "", arg(R"([null,true,1.5,"x",[1],{"a":1}])").as_array(), 1, "f"))},
      {input(R"({"operation":"parquet","path":"p","offset":2,"limit":3})"), with(parquet("p", 2, 3))},
      {input(R"({"operation":"parquet","path":"p","offset":2,"limit":3,"columns":null,"fileRevision":null})"),
       with(parquet("p", 2, 3))},
      {input(R"({"operation":"parquet","path":"p","offset":2,"limit":3,"columns":[]})"),
       with(parquet("p", 2, 3, std::vector<std::string>{}))},
      {input(R"({"operation":"parquet","path":"p","offset":0,"limit":1,"columns":["b","a","b"]})"),
       with(parquet("p", 0, 1, std::vector<std::string>{"b", "a", "b"}))},
      // Texts are kept unchanged, whatever they hold.
      {R"({"sourceId":"","revision":"修订\n","request":{"operation":"list","path":"数据/..","limit":1}})",
       DataRequest{"", "修订\n", list("数据/..", {}, 1)}},
      // A repeated key keeps its last value.
      {R"({"sourceId":"x","revision":"r","sourceId":"y","request":{"operation":"list","path":"p","limit":1}})",
       DataRequest{"y", "r", list("p", {}, 1)}},
  };
  for (const auto& c : cases) {
    auto decoded = DataRequest::from_command_arg(arg(c.text));
    // Stops the test at the first refused row, since the value is read on the next line and exists
    // only after a successful decode. The message shows both the input text and the reason for
    // refusal.
    ASSERT_TRUE(decoded.ok()) << c.text << "\n" << decoded.error();
    EXPECT_EQ(decoded.value(), c.expected) << c.text;
  }
}

// The rows fix which fault wins when there are several. Present members are taken in byte order of
// their keys, so {"sourceId":5,"revision":6,...} blames revision. Missing members are reported
// only after the present ones decode, and in declaration order: a read with only a path lacks
// offset before length. The operation tag goes ahead of its sibling keys, so
// {"aaa":1,"operation":null} blames the tag and not aaa.
TEST(DataRequest, RefusesWithTheFirstFaultInKeyOrder) {
  const std::string any_members = R"("sourceId":"s","revision":"r")";
  // The reason is the full error text, including the place after "at". Faults in the outer
  // record's own shape or keys carry no place, missing or unknown keys of an operation point at
  // `request`, and a bad value points at its own path, down to an index such as
  // `request.columns[1]`.
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      // The record itself.
      {R"("s")", "invalid type: string, expected struct DataRequest"},
      {"5", "invalid type: integer `5`, expected struct DataRequest"},
      {"false", "invalid type: boolean `false`, expected struct DataRequest"},
      {"null", "invalid type: null, expected struct DataRequest"},
      {R"(["s","r",{"operation":"list","path":"p","limit":1}])", "invalid type: sequence, expected struct DataRequest"},
      {"{}", "missing field `sourceId`"},
      {R"({"sourceId":"s"})", "missing field `revision`"},
      {R"({"sourceId":"s","revision":"r"})", "missing field `request`"},
      {R"({"SourceId":"s","revision":"r","request":{}})",
       "unknown field `SourceId`, expected one of `sourceId`, `revision`, `request`"},
      {R"({"sourceId":5,"request":{"operation":"nope"}})",
       "unknown variant, expected one of `list`, `read`, `sqlite`, `parquet` at `request.operation`"},
      {R"({"sourceId":5,"revision":6,"request":{"operation":"list","path":"p","limit":1}})",
       "invalid type: integer `6`, expected a string at `revision`"},
      {R"({"sourceId":null,"revision":"r","request":{"operation":"list","path":"p","limit":1}})",
       "invalid type: null, expected a string at `sourceId`"},
      {R"({"zz":1,"aa":2,"request":5})", "unknown field `aa`, expected one of `sourceId`, `revision`, `request`"},
      // The operation and its tag.
      {input(R"("list")"), "invalid type: string, expected internally tagged enum FileOperation at `request`"},
      {input("null"), "invalid type: null, expected internally tagged enum FileOperation at `request`"},
      {input(R"(["list","p",null,1])"),
       "invalid type: sequence, expected internally tagged enum FileOperation at `request`"},
      {input(R"({"path":"x","limit":5})"), "missing field `operation` at `request`"},
      {input(R"({"operation":"LIST","path":"x","limit":5})"),
       "unknown variant, expected one of `list`, `read`, `sqlite`, `parquet` at `request.operation`"},
      {input(R"({"operation":"read_text","path":"x"})"),
       "unknown variant, expected one of `list`, `read`, `sqlite`, `parquet` at `request.operation`"},
      {input(R"({"operation":1,"path":"x","limit":5})"),
       "invalid type: integer `1`, expected variant identifier at `request.operation`"},
      {input(R"({"aaa":1,"operation":null})"),
       "invalid type: null, expected variant identifier at `request.operation`"},
      // Members of the variant.
      {input(R"({"operation":"list","path":"x","limit":5,"offset":0})"),
       "unknown field `offset`, expected one of `path`, `after`, `limit` at `request`"},
      {input(R"({"operation":"sqlite","path":"x","sql":"s","parameters":[],"limit":1,"columns":[]})"),
       "unknown field `columns`, expected one of `path`, `sql`, `parameters`, `limit`, `fileRevision` at `request`"},
      {input(R"({"operation":"read","path":"x","offset":0,"length":1,"Path":"x"})"),
       "unknown field `Path`, expected one of `path`, `offset`, `length`, `fileRevision` at `request`"},
      {input(R"({"operation":"parquet","path":"x","offset":0,"limit":1,"sql":"s"})"),
       "unknown field `sql`, expected one of `path`, `offset`, `limit`, `columns`, `fileRevision` at `request`"},
      {input(R"({"operation":"list"})"), "missing field `path` at `request`"},
      {input(R"({"operation":"list","path":"x"})"), "missing field `limit` at `request`"},
      {input(R"({"operation":"read","path":"x"})"), "missing field `offset` at `request`"},
      {input(R"({"operation":"read","path":"x","offset":0})"), "missing field `length` at `request`"},
      {input(R"({"operation":"sqlite","path":"x","limit":1})"), "missing field `sql` at `request`"},
      {input(R"({"operation":"sqlite","path":"x","sql":"s","limit":1})"), "missing field `parameters` at `request`"},
      {input(R"({"operation":"sqlite","path":"x","sql":"s","parameters":[]})"), "missing field `limit` at `request`"},
      {input(R"({"operation":"parquet","path":"x","limit":1})"), "missing field `offset` at `request`"},
      {input(R"({"operation":"parquet","path":"x","offset":0})"), "missing field `limit` at `request`"},
      // Members are taken in byte order of their keys: `length` before `offset` before `path`.
      {input(R"({"operation":"read","path":5,"offset":-1,"length":"x"})"),
       "invalid type: string, expected u64 at `request.length`"},
      {input(R"({"operation":"read","path":5,"offset":-1,"length":1})"),
       "invalid value: integer `-1`, expected u64 at `request.offset`"},
      // Integers.
      {input(R"({"operation":"read","path":"x","offset":1.0,"length":1})"),
       "invalid type: floating point `1.0`, expected u64 at `request.offset`"},
      {input(R"({"operation":"read","path":"x","offset":1e3,"length":1})"),
       "invalid type: floating point `1000.0`, expected u64 at `request.offset`"},
      {input(R"({"operation":"read","path":"x","offset":-0,"length":1})"),
       "invalid type: floating point `-0.0`, expected u64 at `request.offset`"},
      {input(R"({"operation":"read","path":"x","offset":"0","length":1})"),
       "invalid type: string, expected u64 at `request.offset`"},
      {input(R"({"operation":"read","path":"x","offset":null,"length":1})"),
       "invalid type: null, expected u64 at `request.offset`"},
      {input(R"({"operation":"read","path":"x","offset":0,"length":18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at `request.length`"},
      {input(R"({"operation":"read","path":"x","offset":-9223372036854775808,"length":1})"),
       "invalid value: integer `-9223372036854775808`, expected u64 at `request.offset`"},
      {input(R"({"operation":"read","path":"x","offset":-9223372036854775809,"length":1})"),
       "invalid type: floating point `-9.223372036854776e+18`, expected u64 at `request.offset`"},
      {input(R"({"operation":"list","path":"x","limit":true})"),
       "invalid type: boolean `true`, expected u64 at `request.limit`"},
      // Texts and lists.
      {input(R"({"operation":"list","path":["x"],"limit":1})"),
       "invalid type: sequence, expected a string at `request.path`"},
      {input(R"({"operation":"list","path":"x","after":5,"limit":1})"),
       "invalid type: integer `5`, expected a string at `request.after`"},
      {input(R"({"operation":"read","path":"x","offset":0,"length":1,"fileRevision":{}})"),
       "invalid type: map, expected a string at `request.fileRevision`"},
      {input(R"({"operation":"sqlite","path":"x","sql":1,"parameters":[],"limit":1})"),
       "invalid type: integer `1`, expected a string at `request.sql`"},
      {input(R"({"operation":"sqlite","path":"x","sql":"s","parameters":null,"limit":1})"),
       "invalid type: null, expected a sequence at `request.parameters`"},
      {input(R"({"operation":"sqlite","path":"x","sql":"s","parameters":{"a":1},"limit":1})"),
       "invalid type: map, expected a sequence at `request.parameters`"},
      {input(R"({"operation":"parquet","path":"x","offset":0,"limit":1,"columns":["a",1]})"),
       "invalid type: integer `1`, expected a string at `request.columns[1]`"},
      {input(R"({"operation":"parquet","path":"x","offset":0,"limit":1,"columns":"a"})"),
       "invalid type: string, expected a sequence at `request.columns`"},
  };
  // The integer rows depend on how the reader types numbers. -9223372036854775808 still fits a
  // signed 64-bit integer and is refused as an invalid value, while one less becomes floating
  // point and is refused as an invalid type. In the same way 18446744073709551616, one past the
  // unsigned maximum, arrives as 1.8446744073709552e+19, and -0 arrives as -0.0.
  for (const auto& c : cases) {
    auto decoded = DataRequest::from_command_arg(arg(c.text));
    // A row that decodes by mistake ends the test here, because the error text read next exists
    // only for a refusal.
    ASSERT_FALSE(decoded.ok()) << c.text;
    // The whole text is compared, so rewording a message or reordering a list of expected names in
    // the decoder means changing these rows too.
    EXPECT_EQ(decoded.error(), c.reason) << c.text;
  }
}

// Refusals do quote integers, booleans, floating-point values and unknown key names, but for a
// string value they give only its type. This matters wherever error texts are shown or logged, as
// an argument may hold private text.
TEST(DataRequest, ReasonsNeverEchoStringValues) {
  const std::string secret = "sk-live-0123456789";
  // The same string is placed where different decoding steps will refuse it: as the operation tag,
  // as an integer member, inside a list given for a text, as a text given for a list, as the whole
  // request and as the whole record.
  const std::string cases[] = {
      input(R"({"operation":"sk-live-0123456789","path":"x"})"),
      input(R"({"operation":"read","path":"x","offset":"sk-live-0123456789","length":1})"),
      input(R"({"operation":"list","path":"x","limit":1,"after":["sk-live-0123456789"]})"),
      input(R"({"operation":"parquet","path":"x","offset":0,"limit":1,"columns":"sk-live-0123456789"})"),
      input(R"("sk-live-0123456789")"),
      R"("sk-live-0123456789")",
  };
  for (const auto& text : cases) {
    auto decoded = DataRequest::from_command_arg(arg(text));
    ASSERT_FALSE(decoded.ok()) << text;
    // Searching for the full string proves that it is not copied whole into the reason; the exact
    // wording of these refusals is covered by the table test above.
    EXPECT_EQ(decoded.error().find(secret), std::string::npos) << decoded.error();
  }
}

TEST(DataRequest, KeyRepeatedInABuiltValueKeepsTheLast) {
  // This value is changed after parsing, so the rule that the last value wins has to hold in the
  // decoder as well and cannot rest on the reader having dropped the repeat.
  json::Value value = arg(input(R"({"operation":"list","path":"p","limit":1})"));
  value.push_member("revision", json::Value("r2"));
  auto decoded = DataRequest::from_command_arg(value);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  // The parsed text gave "r" and the pushed member "r2"; the later one has to win.
  EXPECT_EQ(decoded->revision, "r2");
}

// Called directly, deserialize knows nothing of an enclosing record, so the place is `limit`.
// Through DataRequest the same fault would be reported at `request.limit`, the prefix belonging to
// the outer decoder.
TEST(FileOperation, DeserializeOnItsOwnNamesPlacesFromTheOperation) {
  auto decoded = FileOperation::deserialize(arg(R"({"operation":"list","path":"p","limit":7})"));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded.value(), list("p", {}, 7));
  auto bad = FileOperation::deserialize(arg(R"({"operation":"list","path":"p","limit":-7})"));
  ASSERT_FALSE(bad.ok());
  // -7 is a proper integer that lies outside u64, hence "invalid value"; a text or a fraction in
  // the same place would give "invalid type".
  EXPECT_EQ(bad.error(), "invalid value: integer `-7`, expected u64 at `limit`");
}

}  // namespace
}  // namespace corvane_zozi_lib::contracts
