/*
 * Covers both directions between a SavedLibrary and its JSON text: encode_saved_library against
 * golden files, and decode_saved_library against golden files, array forms, limit values and
 * faults. Two fixtures carry the work. golden_library mirrors connections.json, and Doc builds a
 * one-record document from JSON fragments, whose default form decodes to base_library. Accepting
 * tests change a Doc and the expected library side by side, while refusing tests look for a reason
 * inside the returned error.
 */
#include "contracts/user_data_library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "golden_files.h"

namespace corvane_zozi_lib::contracts {
namespace {

// Looks the name up in the "user_data" golden folder, so callers pass bare file names.
std::string golden(const std::string& name) { return testing::read_golden("user_data", name); }

// The library held by golden/user_data/connections.json.
SavedLibrary golden_library() {
  // This record fills both optional members and holds values that are easy to damage: the largest
  // 64-bit device number, which a double can't hold exactly, file bytes up to 255, non-ASCII text,
  // and quotes and newlines that JSON has to escape.
  SavedSource mine{"0123456789abcdef0123456789abcdef", "我的数据", true,
                   SavedRoot{1, "/home/lin/数据/\"quotes\"",
                             FileIdentity{18446744073709551615u,
                                          {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 254, 255},
                                          CreationTime{1700000000, 123456789}}},
                   "export default {\n  name: \"csv\"\n};\n"};
  // The counterpart of the first record: version 0, device 0, not enabled, and neither a creation
  // time nor a source, so both optional members are written as null.
  SavedSource archive{
      "fedcba9876543210fedcba9876543210", "Archive", false,
      SavedRoot{0, "/mnt/archive",
                FileIdentity{
                    0, {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}, std::nullopt}},
      std::nullopt};
  // Record order matters, because the result is compared with the golden text and with decoded
  // libraries as a whole.
  return SavedLibrary{1, {mine, archive}};
}

// The comparison is on the full text, so a changed member order, an added space or an omitted null
// fails it. Changing the written format therefore means changing the golden files too.
TEST(SavedLibrary, WritesCompactlyInDeclarationOrderWithNulls) {
  auto written = encode_saved_library(golden_library());
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written.value(), golden("connections.json"));
  // A default-constructed library has its own golden text, which the next test decodes back to an
  // equal value.
  auto empty = encode_saved_library(SavedLibrary{});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty.value(), golden("connections_empty.json"));
}

// Both files hold the same library in different layouts, so each must decode to golden_library().
TEST(SavedLibrary, ReadsTheWrittenFormAndAHandEditedOne) {
  for (const char* name : {"connections.json", "connections_spaced.json"}) {
    // The spaced file shows that layout is accepted on reading; the encoder then drops it, as the
    // comparison with connections.json below checks.
    auto read = decode_saved_library(golden(name));
    ASSERT_TRUE(read.ok()) << name << ": " << read.error();
    EXPECT_EQ(read.value(), golden_library()) << name;
    // Written again it becomes the compact form, whatever the file looked like.
    auto again = encode_saved_library(read.value());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), golden("connections.json")) << name;
  }
  // Without any records the library still has to come back equal to a default one, version
  // included.
  auto empty = decode_saved_library(golden("connections_empty.json"));
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty.value(), SavedLibrary{});
}

// Each record may be written as an array of its values in member order, at
// any level and mixed with the object form; written again, it is the
// compact object form.
TEST(SavedLibrary, ReadsTheArrayFormAtEveryLevel) {
  // Array form of the first record's FileIdentity: device, the 16 file bytes, then the creation
  // time. That last pair is an array in the object form as well.
  const std::string mine_identity =
      "[18446744073709551615,[0,1,2,3,4,5,6,7,8,9,10,11,12,13,254,255],[1700000000,123456789]]";
  // Inside the raw strings, \" and \n stay as two characters each. They are JSON escapes for the
  // decoder to resolve, not C++ ones, which is why the result can equal the quotes and newlines in
  // golden_library().
  const std::string mine =
      R"(["0123456789abcdef0123456789abcdef","我的数据",true,[1,"/home/lin/数据/\"quotes\"",)" + mine_identity +
      R"(],"export default {\n  name: \"csv\"\n};\n"])";
  // Mixes the forms on purpose: an object root whose identity is an array, placed below inside a
  // record that is an array. In array form the absent creation time has to be spelled out as null,
  // since the element count is checked.
  const std::string archive_root =
      R"({"version":0,"locator":"/mnt/archive","identity":)"
      R"([0,[255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255],null]})";
  const std::string archive = R"(["fedcba9876543210fedcba9876543210","Archive",false,)" + archive_root + ",null]";
  // The same two records sit once in an array library and once in an object library, so the outer
  // form is shown not to affect how the inner ones are read.
  const std::string forms[] = {
      "[1,[" + mine + "," + archive + "]]",
      R"({"version":1,"records":[)" + mine + "," + archive + "]}",
  };
  for (const auto& text : forms) {
    auto read = decode_saved_library(text);
    ASSERT_TRUE(read.ok()) << text << "\n" << read.error();
    EXPECT_EQ(read.value(), golden_library());
    // The input form leaves no trace: both texts are written back as the same golden object form.
    auto again = encode_saved_library(read.value());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), golden("connections.json"));
  }
}

TEST(SavedLibrary, KeepsTheRecordOrderOfTheFile) {
  SavedLibrary library = golden_library();
  // In golden_library() the ids already ascend, 0123... before fedc..., so sorting by id would go
  // unnoticed there. After the swap they descend, and a sort on either writing or reading would
  // break the final comparison.
  std::swap(library.records[0], library.records[1]);
  auto written = encode_saved_library(library);
  ASSERT_TRUE(written.ok()) << written.error();
  auto read = decode_saved_library(written.value());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), library);
}

// Each row breaks one string with a different kind of bad byte sequence: an encoded surrogate (ED
// A0 80), a byte that UTF-8 doesn't use (FF), an overlong form (C0 AF) and a lone continuation
// byte (80). The write must fail as a whole and name the member.
TEST(SavedLibrary, RefusesToWriteTextThatIsNotUtf8) {
  struct Case {
    // Edits the record in place. The loop hands it a fresh copy of the library, so one row's
    // damage doesn't reach the next.
    std::function<void(SavedSource&)> spoil;
    std::string place;
  } cases[] = {
      {[](SavedSource& s) { s.root.locator = "/home/\xed\xa0\x80x"; }, "`records[1].root.locator`"},
      {[](SavedSource& s) { s.name = "bad\xff"; }, "`records[1].name`"},
      {[](SavedSource& s) { s.id = "\xc0\xaf"; }, "`records[1].id`"},
      {[](SavedSource& s) { s.source = std::string("\x80"); }, "`records[1].source`"},
  };
  for (const auto& c : cases) {
    SavedLibrary library = golden_library();
    // Spoiling the second record while the first stays valid proves that the reported index is the
    // real position and not a constant 0.
    c.spoil(library.records[1]);
    auto written = encode_saved_library(library);
    ASSERT_FALSE(written.ok()) << c.place;
    // The backquotes belong to the searched text, so the path has to match from start to end; a
    // longer or shorter path isn't accepted.
    EXPECT_NE(written.error().find(c.place), std::string::npos) << written.error();
  }
}

// One-record document whose parts can be replaced one at a time; the
// defaults match base_library().
struct Doc {
  // Kept as JSON source text and not as a number, so that a test can insert 256, 1.0, null or a
  // quoted string.
  std::string version = "1";
  // The quotes are part of the value. A test that sets 5 gets a JSON number in this place.
  std::string id = R"("0123456789abcdef0123456789abcdef")";
  std::string enabled = "true";
  std::string root_version = "1";
  std::string device = "7";
  std::string file = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]";
  std::string created = R"(,"created":[1,2])";  // whole member, may be empty
  // Goes straight behind `created`, so it needs its own leading comma, as in ,"inode":5.
  std::string identity_extra;                   // further members of FileIdentity
  // While this is set, root_version, device, file, created and identity_extra have no effect on
  // the text. Empty counts as not set, so an empty root value can't be expressed.
  std::string root = {};                        // replaces the whole root value when set
  std::string source = R"(,"source":null)";     // whole member, may be empty
  // Appended after `source` inside the record, with its own leading comma. Naming a member the
  // record already has produces a repeated key.
  std::string record_extra;
  // Appended after the records array in the outer object, again with its own leading comma.
  std::string top_extra;
  // Together with `after`, this lies outside the JSON value, for testing whitespace and stray
  // bytes around it.
  std::string before;
  std::string after;

  // Joins the fragments without checking or escaping them, so broken fragments give broken JSON,
  // which the refusing tests rely on. The default gives version 1 and one record with name "n",
  // locator "/d", device 7, created [1,2] and a null source.
  std::string text() const {
    const std::string root_value = root.empty()
                                       ? R"({"version":)" + root_version + R"(,"locator":"/d","identity":{"device":)" +
                                             device + R"(,"file":)" + file + created + identity_extra + "}}"
                                       : root;
    return before + R"({"version":)" + version + R"(,"records":[{"id":)" + id + R"(,"name":"n","enabled":)" + enabled +
           R"(,"root":)" + root_value + source + record_extra + "}]" + top_extra + "}" + after;
  }
};

// Has to be kept in step with the defaults of Doc, and with the name "n" and locator "/d" fixed in
// Doc::text(). If they drift apart, the untouched Doc{} row of the accepting test fails.
SavedLibrary base_library() {
  return SavedLibrary{
      1,
      {SavedSource{
          "0123456789abcdef0123456789abcdef", "n", true,
          SavedRoot{1, "/d",
                    FileIdentity{7, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255}, CreationTime{1, 2}}},
          std::nullopt}}};
}

// Lets a table row state just its difference from the default document. The edit receives a new
// Doc, so rows are independent of each other.
template <typename Edit>
Doc doc(Edit edit) {
  Doc d;
  edit(d);
  return d;
}

TEST(SavedLibrary, AcceptsEveryValueAtItsLimit) {
  struct Case {
    Doc doc;
    // Applies to base_library() the same change that the row made to its Doc. An empty function
    // means that the changed text should decode to the unchanged library.
    std::function<void(SavedLibrary&)> expect;
  } cases[] = {
      {Doc{}, [](SavedLibrary&) {}},
      {doc([](Doc& d) { d.version = "0"; }), [](SavedLibrary& l) { l.version = 0; }},
      {doc([](Doc& d) { d.version = "2"; }), [](SavedLibrary& l) { l.version = 2; }},
      {doc([](Doc& d) { d.version = "255"; }), [](SavedLibrary& l) { l.version = 255; }},
      {doc([](Doc& d) { d.root_version = "0"; }), [](SavedLibrary& l) { l.records[0].root.version = 0; }},
      {doc([](Doc& d) { d.root_version = "255"; }), [](SavedLibrary& l) { l.records[0].root.version = 255; }},
      {doc([](Doc& d) { d.device = "0"; }), [](SavedLibrary& l) { l.records[0].root.identity.device = 0; }},
      {doc([](Doc& d) { d.device = "18446744073709551615"; }),
       [](SavedLibrary& l) { l.records[0].root.identity.device = 18446744073709551615u; }},
      {doc([](Doc& d) { d.file = "[255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255]"; }),
       [](SavedLibrary& l) { l.records[0].root.identity.file.fill(255); }},
      {doc([](Doc& d) { d.file = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]"; }),
       [](SavedLibrary& l) { l.records[0].root.identity.file.fill(0); }},
      {doc([](Doc& d) { d.created = R"(,"created":[0,0])"; }),
       [](SavedLibrary& l) {
         // A creation time of zero is still a present value and differs from the reset one
         // expected for null or for a missing member.
         l.records[0].root.identity.created = CreationTime{0, 0};
       }},
      {doc([](Doc& d) { d.created = R"(,"created":[18446744073709551615,4294967295])"; }),
       [](SavedLibrary& l) {
         // The largest u64 and u32. The row one above each of them, 18446744073709551616 or
         // 4294967296, is in the refusing test.
         l.records[0].root.identity.created = CreationTime{18446744073709551615u, 4294967295u};
       }},
      {doc([](Doc& d) { d.created = R"(,"created":[5,1500000000])"; }),
       [](SavedLibrary& l) {
         // 1500000000 nanoseconds is more than one second, yet the pair is kept as it was written
         // and not carried over into 6 seconds and 500000000.
         l.records[0].root.identity.created = CreationTime{5, 1500000000};
       }},
      {doc([](Doc& d) { d.created = R"(,"created":null)"; }),
       [](SavedLibrary& l) { l.records[0].root.identity.created.reset(); }},
      {doc([](Doc& d) { d.created = ""; }), [](SavedLibrary& l) { l.records[0].root.identity.created.reset(); }},
      {doc([](Doc& d) { d.source = ""; }), [](SavedLibrary&) {}},
      {doc([](Doc& d) { d.source = R"(,"source":"")"; }), [](SavedLibrary& l) { l.records[0].source = ""; }},
      {doc([](Doc& d) { d.source = R"(,"source":"a\u0000\ud83d\ude00")"; }),
       [](SavedLibrary& l) { l.records[0].source = std::string("a\0\xf0\x9f\x98\x80", 6); }},
      {doc([](Doc& d) { d.enabled = "false"; }), [](SavedLibrary& l) { l.records[0].enabled = false; }},
      {doc([](Doc& d) { d.after = " \t\r\n"; }), [](SavedLibrary&) {}},
      {doc([](Doc& d) { d.before = "\n\n  "; }), [](SavedLibrary&) {}},
  };
  for (const auto& c : cases) {
    const std::string text = c.doc.text();
    // Built anew for each row, because the row's function changes it in place.
    SavedLibrary expected = base_library();
    c.expect(expected);
    auto read = decode_saved_library(text);
    ASSERT_TRUE(read.ok()) << text << "\n" << read.error();
    EXPECT_EQ(read.value(), expected) << text;
  }
}

// A whole number above the u64 range is reported as floating point: 18446744073709551616 turns
// into 1.8446744073709552e+19. Faults surface in reading order and before missing members: a root
// with an empty `file` and no `device` is refused for length 0, and a record without `id` is
// refused for its empty root. Repeated keys are refused here, while the Change tests expect the
// last value to win.
TEST(SavedLibrary, RefusesEveryValueJustPastItsLimitAndEveryShapeFault) {
  struct Case {
    // Finished text instead of a Doc, so that rows can also hold inputs that Doc can't build, such
    // as "", "null" or a library in array form.
    std::string text;
    std::string reason;  // contained in the refusal
  } cases[] = {
      // Integer widths.
      {doc([](Doc& d) { d.version = "256"; }).text(), "invalid value: integer `256`, expected u8 at `version`"},
      {doc([](Doc& d) { d.version = "-1"; }).text(), "invalid value: integer `-1`, expected u8 at `version`"},
      {doc([](Doc& d) { d.version = "1.0"; }).text(), "invalid type: floating point `1.0`, expected u8 at `version`"},
      {doc([](Doc& d) { d.version = "1e0"; }).text(), "invalid type: floating point `1.0`, expected u8 at `version`"},
      {doc([](Doc& d) { d.version = R"("1")"; }).text(), "invalid type: string, expected u8 at `version`"},
      {doc([](Doc& d) { d.version = "null"; }).text(), "invalid type: null, expected u8 at `version`"},
      {doc([](Doc& d) { d.root_version = "256"; }).text(),
       "invalid value: integer `256`, expected u8 at `records[0].root.version`"},
      {doc([](Doc& d) { d.device = "18446744073709551616"; }).text(),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at `records[0].root.identity.device`"},
      {doc([](Doc& d) { d.device = "-1"; }).text(),
       "invalid value: integer `-1`, expected u64 at `records[0].root.identity.device`"},
      {doc([](Doc& d) { d.device = R"("7")"; }).text(),
       "invalid type: string, expected u64 at `records[0].root.identity.device`"},
      // `file`: exactly 16 bytes.
      {doc([](Doc& d) { d.file = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]"; }).text(),
       "invalid length 15, expected an array of length 16 at `records[0].root.identity.file`"},
      {doc([](Doc& d) { d.file = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]"; }).text(),
       "invalid length 17, expected an array of length 16 at `records[0].root.identity.file`"},
      {doc([](Doc& d) { d.file = "[]"; }).text(),
       "invalid length 0, expected an array of length 16 at `records[0].root.identity.file`"},
      {doc([](Doc& d) { d.file = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,256]"; }).text(),
       "invalid value: integer `256`, expected u8 at `records[0].root.identity.file[15]`"},
      {doc([](Doc& d) { d.file = "[0,-1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]"; }).text(),
       "invalid value: integer `-1`, expected u8 at `records[0].root.identity.file[1]`"},
      {doc([](Doc& d) { d.file = "[0,1.0,2,3,4,5,6,7,8,9,10,11,12,13,14,15]"; }).text(),
       "invalid type: floating point `1.0`, expected u8 at `records[0].root.identity.file[1]`"},
      {doc([](Doc& d) { d.file = "null"; }).text(),
       "invalid type: null, expected an array of length 16 at `records[0].root.identity.file`"},
      {doc([](Doc& d) { d.file = R"("AAECAwQFBgcICQoLDA0ODw==")"; }).text(),
       "invalid type: string, expected an array of length 16 at `records[0].root.identity.file`"},
      // `created`: exactly [seconds, nanoseconds].
      {doc([](Doc& d) { d.created = R"(,"created":[1,4294967296])"; }).text(),
       "invalid value: integer `4294967296`, expected u32 at `records[0].root.identity.created[1]`"},
      {doc([](Doc& d) { d.created = R"(,"created":[18446744073709551616,0])"; }).text(),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at `records[0].root.identity.created[0]`"},
      {doc([](Doc& d) { d.created = R"(,"created":[-1,0])"; }).text(),
       "invalid value: integer `-1`, expected u64 at `records[0].root.identity.created[0]`"},
      {doc([](Doc& d) { d.created = R"(,"created":[1])"; }).text(),
       "invalid length 1, expected a tuple of size 2 at `records[0].root.identity.created`"},
      {doc([](Doc& d) { d.created = R"(,"created":[1,2,3])"; }).text(),
       "invalid length 3, expected a tuple of size 2 at `records[0].root.identity.created`"},
      {doc([](Doc& d) { d.created = R"(,"created":[])"; }).text(),
       "invalid length 0, expected a tuple of size 2 at `records[0].root.identity.created`"},
      {doc([](Doc& d) { d.created = R"(,"created":{"seconds":1,"nanoseconds":2})"; }).text(),
       "invalid type: map, expected a tuple of size 2 at `records[0].root.identity.created`"},
      // Strings and booleans are not converted.
      {doc([](Doc& d) { d.id = "5"; }).text(), "invalid type: integer `5`, expected a string at `records[0].id`"},
      {doc([](Doc& d) { d.enabled = "1"; }).text(),
       "invalid type: integer `1`, expected a boolean at `records[0].enabled`"},
      {doc([](Doc& d) { d.enabled = R"("true")"; }).text(),
       "invalid type: string, expected a boolean at `records[0].enabled`"},
      {doc([](Doc& d) { d.enabled = "null"; }).text(),
       "invalid type: null, expected a boolean at `records[0].enabled`"},
      {doc([](Doc& d) { d.source = R"(,"source":5)"; }).text(),
       "invalid type: integer `5`, expected a string at `records[0].source`"},
      // Records are objects of their own kind, or arrays of all their values.
      {doc([](Doc& d) { d.root = "null"; }).text(),
       "invalid type: null, expected struct SavedRoot at `records[0].root`"},
      {doc([](Doc& d) { d.root = R"([1,"/d"])"; }).text(),
       "invalid length 2, expected struct SavedRoot with 3 elements at `records[0].root`"},
      {doc([](Doc& d) { d.root = R"([1,"/d",{"device":7,"file":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]},null])"; }).text(),
       "invalid length 4, expected struct SavedRoot with 3 elements at `records[0].root`"},
      {doc([](Doc& d) { d.root = R"([1,5,{"device":7,"file":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}])"; }).text(),
       "invalid type: integer `5`, expected a string at `records[0].root.locator`"},
      {doc([](Doc& d) { d.root = R"({"version":1,"locator":"/d","identity":null})"; }).text(),
       "invalid type: null, expected struct FileIdentity at `records[0].root.identity`"},
      {R"({"version":1,"records":[null]})", "invalid type: null, expected struct SavedSource at `records[0]`"},
      {R"({"version":1,"records":{}})", "invalid type: map, expected a sequence at `records`"},
      {R"({"version":1,"records":null})", "invalid type: null, expected a sequence at `records`"},
      {R"([1])", "invalid length 1, expected struct SavedLibrary with 2 elements"},
      {R"([1,[["i","n",true,[1,"/d",[7,[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]]],null]]])",
       "invalid length 2, expected struct FileIdentity with 3 elements at `records[0].root.identity`"},
      {R"([1,[["i","n",true,[1,"/d",[7,[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],null]]]]])",
       "invalid length 4, expected struct SavedSource with 5 elements at `records[0]`"},
      {"null", "invalid type: null, expected struct SavedLibrary"},
      // Missing members.
      {R"({"records":[]})", "missing field `version`"},
      {R"({"version":1})", "missing field `records`"},
      {R"({"version":1,"records":[{"id":"i","name":"n","enabled":true}]})", "missing field `root` at `records[0]`"},
      {R"({"version":1,"records":[{"name":"n","enabled":true,"root":{}}]})",
       "missing field `version` at `records[0].root`"},
      {doc([](Doc& d) { d.root = R"({"version":1,"locator":"/d"})"; }).text(),
       "missing field `identity` at `records[0].root`"},
      {doc([](Doc& d) { d.root = R"({"version":1,"locator":"/d","identity":{"file":[]}})"; }).text(),
       "invalid length 0, expected an array of length 16 at `records[0].root.identity.file`"},
      {doc([](Doc& d) { d.root = R"({"version":1,"locator":"/d","identity":{}})"; }).text(),
       "missing field `device` at `records[0].root.identity`"},
      // Unknown keys at every level.
      {doc([](Doc& d) { d.top_extra = R"(,"schema":2)"; }).text(),
       "unknown field `schema`, expected `version` or `records`"},
      {doc([](Doc& d) { d.record_extra = R"(,"color":"red")"; }).text(),
       "unknown field `color`, expected one of `id`, `name`, `enabled`, `root`, `source` at `records[0]`"},
      {doc([](Doc& d) { d.root = R"({"version":1,"locator":"/d","kind":"dir","identity":{}})"; }).text(),
       "unknown field `kind`, expected one of `version`, `locator`, `identity` at `records[0].root`"},
      {doc([](Doc& d) { d.identity_extra = R"(,"inode":5)"; }).text(),
       "unknown field `inode`, expected one of `device`, `file`, `created` at `records[0].root.identity`"},
      {doc([](Doc& d) { d.identity_extra = R"(,"Device":5)"; }).text(),
       "unknown field `Device`, expected one of `device`, `file`, `created` at `records[0].root.identity`"},
      // Repeated keys at every level.
      {doc([](Doc& d) { d.top_extra = R"(,"version":1)"; }).text(), "duplicate field `version`"},
      {doc([](Doc& d) { d.record_extra = R"(,"id":"0123456789abcdef0123456789abcdef")"; }).text(),
       "duplicate field `id`"},
      {doc([](Doc& d) { d.source = R"(,"source":null,"source":null)"; }).text(), "duplicate field `source`"},
      {doc([](Doc& d) { d.identity_extra = R"(,"device":7)"; }).text(), "duplicate field `device`"},
      {doc([](Doc& d) { d.root = R"({"version":1,"version":1,"locator":"/d","identity":{}})"; }).text(),
       "duplicate field `version`"},
      // The text around the value.
      {"", "EOF while parsing a value"},
      {" \n", "EOF while parsing a value"},
      {doc([](Doc& d) { d.before = "\xef\xbb\xbf"; }).text(), "expected value at line 1 column 1"},
      {doc([](Doc& d) { d.after = "x"; }).text(), "trailing characters"},
      {doc([](Doc& d) { d.after = "\n{}"; }).text(), "trailing characters"},
      {doc([](Doc& d) { d.after = std::string(1, '\0'); }).text(), "trailing characters"},
      {doc([](Doc& d) { d.after = "\f"; }).text(), "trailing characters"},
      // Strings must be valid Unicode.
      {doc([](Doc& d) { d.id = "\"\xff\""; }).text(), "invalid UTF-8"},
      {doc([](Doc& d) { d.source = R"(,"source":"\ud800")"; }).text(), "lone leading surrogate"},
      {doc([](Doc& d) { d.source = R"(,"source":"\udc00x")"; }).text(), "lone trailing surrogate"},
  };
  for (const auto& c : cases) {
    // The rows around the value show what counts as JSON whitespace: a form feed, a NUL byte or a
    // second value after the end is refused as trailing characters, and a byte order mark in front
    // fails at column 1. The accepting test has the permitted space, tab, carriage return and
    // newline.
    auto read = decode_saved_library(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    // A substring search leaves room for further text around the reason, such as a position. It
    // also means that a path missing from a row's reason isn't checked, as with the duplicate
    // field rows.
    EXPECT_NE(read.error().find(c.reason), std::string::npos) << c.text << "\n" << read.error();
  }
}

TEST(SavedLibrary, ReasonsNeverEchoStringValues) {
  // The cases below repeat this text literally. Change both together, or the search at the end can
  // no longer find a leak.
  const std::string secret = "sk-live-0123456789";
  // Puts the string where a number, a boolean, a file byte and the seconds of a creation time
  // belong, since a type mismatch is where a reader might quote the value it found.
  const std::string cases[] = {
      doc([](Doc& d) { d.version = R"("sk-live-0123456789")"; }).text(),
      doc([](Doc& d) { d.enabled = R"("sk-live-0123456789")"; }).text(),
      doc([](Doc& d) { d.file = R"(["sk-live-0123456789"])"; }).text(),
      doc([](Doc& d) { d.created = R"(,"created":["sk-live-0123456789",1])"; }).text(),
  };
  for (const auto& text : cases) {
    auto read = decode_saved_library(text);
    // The refusal has to be confirmed first; the search for the secret then runs on the error
    // text.
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().find(secret), std::string::npos) << read.error();
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::contracts
