// The five workspace command workers.
#include "workspace_state/commands.h"

#include <functional>
#include <limits>

#include "support.h"

namespace corvane_zozi_lib::workspace_state {
namespace {

using testing::doc;
using testing::file_text;
using testing::put_file;
namespace fs = std::filesystem;

// Folds a result into one string, so a test can compare success and every error code the same way.
// Success becomes "<ok>", and any reply value is dropped: a compare-exchange that replies false
// also reads as "<ok>".
template <typename R>
std::string code_of(const R& result) {
  return result.ok() ? std::string("<ok>") : result.error();
}

// Nothing here creates the root folder up front. Tests that need stored files call seed() first,
// and the others can check whether a command created the folder.
class CommandsTest : public testing::WorkspaceTest {
 protected:
  // A store whose files hold `entries` at generation `generation`.
  void seed(std::uint64_t generation, const std::string& entries_json) {
    // The folder must exist before put_file() can place a file in it.
    make_root();
    // Even generations live in file_a and odd ones in file_b, the same alternation the store's own
    // writes follow. A seed of 3 therefore sits in file_b, and the next write, generation 4, goes
    // to file_a.
    put_file(generation % 2 == 0 ? file_a() : file_b(), doc(generation, entries_json));
  }
  // Constructing the store reads nothing. The first command that needs the state loads it, so
  // seed() must run before that command.
  WorkspaceState store_;
};

// A fresh root still gets its folder, but no file. Generation 0 stands for "nothing written yet",
// so the first write is generation 1.
TEST_F(CommandsTest, LoadOnFreshRootRepliesEmptyAndWritesNothing) {
  auto entries = load(store_);
  ASSERT_TRUE(entries.ok()) << entries.error();
  EXPECT_TRUE(entries->empty());
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(root_listing().empty());
  EXPECT_EQ(generation_of(store_), 0u);
}

TEST_F(CommandsTest, LoadRepliesEntriesInKeyByteOrder) {
  seed(3, R"({"corvane-zozi.b":"2","corvane-zozi.\u00e9":"3","corvane-zozi.a":"1","corvane-zozi.B":"0"})");
  auto entries = load(store_);
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> keys;
  for (const auto& [key, value] : *entries) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"corvane-zozi.B", "corvane-zozi.a", "corvane-zozi.b", "corvane-zozi.\xc3\xa9"}));
}

// Setting the same value again still writes. Generations 1, 2 and 3 land in file_b, file_a and
// file_b, so each write replaces the older file and the previous generation stays readable in the
// other.
TEST_F(CommandsTest, SetAlwaysWritesANewGeneration) {
  ASSERT_TRUE(set(store_, "corvane-zozi.k", "v").ok());
  EXPECT_EQ(file_text(file_b()), doc(1, R"({"corvane-zozi.k":"v"})"));
  ASSERT_TRUE(set(store_, "corvane-zozi.k", "v").ok());
  EXPECT_EQ(file_text(file_a()), doc(2, R"({"corvane-zozi.k":"v"})"));
  // An empty string is a stored value, not a removal. The two keys first differ at '-' (0x2d) and
  // '_' (0x5f), which puts the dotted key first.
  ASSERT_TRUE(set(store_, "corvane_zozi_other", "").ok());
  EXPECT_EQ(file_text(file_b()), doc(3, R"({"corvane-zozi.k":"v","corvane_zozi_other":""})"));
}

TEST_F(CommandsTest, RemoveWritesOnlyWhenTheKeyIsThere) {
  // Generation 1 is in file_b, so a needless write would show up both as generation 2 and as a new
  // file_a.
  seed(1, R"({"corvane-zozi.k":"v","corvane-zozi.keep":"x"})");
  ASSERT_TRUE(remove(store_, "corvane-zozi.absent").ok());
  EXPECT_EQ(generation_of(store_), 1u);
  EXPECT_FALSE(fs::exists(file_a()));

  ASSERT_TRUE(remove(store_, "corvane-zozi.k").ok());
  EXPECT_EQ(file_text(file_a()), doc(2, R"({"corvane-zozi.keep":"x"})"));
  EXPECT_EQ(*load(store_), (Entries{{"corvane-zozi.keep", "x"}}));
}

// A key that is already stored keeps its stored value; the given one is ignored.
TEST_F(CommandsTest, MergeAddsOnlyNewKeysInOneWrite) {
  seed(1, R"({"corvane-zozi.k":"stored"})");
  ASSERT_TRUE(merge(store_, {{"corvane-zozi.k", "given"}}).ok());
  EXPECT_EQ(generation_of(store_), 1u) << "no key was new: nothing written";
  EXPECT_FALSE(fs::exists(file_a()));

  // Two keys are new, yet the generation goes from 1 to 2 and not to 3, because the whole merge is
  // one write.
  ASSERT_TRUE(merge(store_, {{"corvane-zozi.k", "given"}, {"corvane-zozi.n1", "1"}, {"corvane-zozi.n2", "2"}}).ok());
  EXPECT_EQ(generation_of(store_), 2u);
  EXPECT_EQ(file_text(file_a()), doc(2, R"({"corvane-zozi.k":"stored","corvane-zozi.n1":"1","corvane-zozi.n2":"2"})"));
}

TEST_F(CommandsTest, EmptyMergeLoadsWithoutWriting) {
  ASSERT_TRUE(merge(store_, {}).ok());
  // The folder is the evidence that the load took place, since an empty merge leaves no other
  // trace.
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(root_listing().empty());
}

TEST_F(CommandsTest, RefusedInputNeverLoadsAndTheFirstBadEntryInKeyOrderDecides) {
  // One byte over the limit, the smallest value that must be refused.
  const std::string too_long(kMaxValueBytes + 1, 'v');
  // Entries are checked in key byte order, whatever order they are listed in. "Corvane-zozi.x"
  // comes before "corvane-zozi.b" because 'C' is 0x43 and 'c' is 0x63, so its key error is met
  // before the long value. In the last row ".a" comes before ".desktop-e2e", so the size error is
  // met first.
  struct Case {
    const char* what;
    Entries entries;
    std::string_view code;
  } cases[] = {
      {"bad key among good ones",
       {{"corvane-zozi.a", "1"}, {"corvane-zozi.desktop-e2e", "2"}, {"corvane-zozi.z", "3"}},
       kInvalidKey},
      {"bad key sorts before a long value", {{"Corvane-zozi.x", "1"}, {"corvane-zozi.b", too_long}}, kInvalidKey},
      {"long value sorts before a bad key",
       {{"corvane-zozi.a", too_long}, {"corvane-zozi.desktop-e2e", "1"}},
       kStorageTooLarge},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(merge(store_, c.entries)), c.code) << c.what;

  EXPECT_EQ(code_of(set(store_, "other", "v")), kInvalidKey);
  EXPECT_EQ(code_of(set(store_, "corvane-zozi.k", too_long)), kStorageTooLarge);
  EXPECT_EQ(code_of(remove(store_, "corvane-zozi.desktop-e2e")), kInvalidKey);
  // This is the prefix without its final dot, so it is refused even though both optional values
  // are null.
  EXPECT_EQ(code_of(compare_exchange(store_, "corvane-zozi", std::nullopt, std::nullopt)), kInvalidKey);
  EXPECT_EQ(code_of(compare_exchange(store_, "corvane-zozi.k", std::nullopt, too_long)), kStorageTooLarge);
  // A load creates the root folder, as the fresh-root test shows, so a missing folder proves that
  // none of the calls above got that far.
  EXPECT_FALSE(fs::exists(root_)) << "a refused input loaded the store";

  // And on a store whose files are invalid, the input's own code still wins.
  seed(1, R"({"bad":"x"})");
  // The key "bad" breaks the key rule, which makes the only stored file invalid. The input check
  // runs before the load, so the caller sees the key error and not the storage error.
  EXPECT_EQ(code_of(set(store_, "other", "v")), kInvalidKey);
  // With valid input the call does reach the load, and the invalid file is reported instead of
  // being treated as an empty store.
  EXPECT_EQ(code_of(set(store_, "corvane-zozi.k", "v")), kStorageInvalid);
}

TEST_F(CommandsTest, ValueLengthLimitIsInclusiveOnWriteAndRead) {
  std::string value(kMaxValueBytes, 'v');
  ASSERT_TRUE(set(store_, "corvane-zozi.k", value).ok());
  // The letter v needs no escape, so each value byte adds exactly one byte to the document that
  // holds an empty value.
  EXPECT_EQ(fs::file_size(file_b()), doc(1, R"({"corvane-zozi.k":""})").size() + kMaxValueBytes);

  // A newer file holding one byte more is invalid and skipped.
  value = std::string();
  // The text is built by hand up to the opening quote of the value; the long run of letters and
  // the closing characters follow.
  std::string newer = R"({"schemaVersion":1,"generation":2,"entries":{"corvane-zozi.k":")";
  newer.append(kMaxValueBytes + 1, 'v');
  newer += "\"}}";
  put_file(file_a(), newer);
  newer = std::string();
  // A new store has nothing loaded, so it has to choose between the two files on disk.
  WorkspaceState reread;
  auto entries = load(reread);
  ASSERT_TRUE(entries.ok());
  // Generation 2 would win if it were valid. Its value is one byte too long, so the load falls
  // back to generation 1 in file_b.
  EXPECT_EQ(generation_of(reread), 1u);
  EXPECT_EQ(entries->at("corvane-zozi.k").size(), kMaxValueBytes);
}

TEST_F(CommandsTest, CompareExchangeTable) {
  // In both optional arguments null means "the key is absent": as expected it matches a missing
  // key, as value it removes the key.
  const std::optional<std::string> null;
  const std::optional<std::string> current = "value";
  struct Case {
    const char* what;
    std::optional<std::string> expected;
    std::optional<std::string> value;
    const char* key;
    bool reply;
    std::optional<std::string> after;  // the key's value afterwards
  } cases[] = {
      {"null expected, key present", null, "new", "corvane-zozi.k", false, "value"},
      {"null expected, key absent, string value", null, "new", "corvane-zozi.absent", true, "new"},
      {"null expected, key absent, null value", null, null, "corvane-zozi.absent", true, null},
      {"matching, null value removes", current, null, "corvane-zozi.k", true, null},
      {"matching, string value replaces", current, "new", "corvane-zozi.k", true, "new"},
      {"matching, same value", current, current, "corvane-zozi.k", true, "value"},
      {"other letter case", std::string("VALUE"), "new", "corvane-zozi.k", false, "value"},
      {"prefix of the value", std::string("valu"), "new", "corvane-zozi.k", false, "value"},
      {"empty string is not absent", std::string(""), "new", "corvane-zozi.absent", false, null},
      {"string expected, key absent", current, "new", "corvane-zozi.absent", false, null},
  };
  for (const auto& c : cases) {
    WorkspaceState store;
    // Generation 5 sits in file_b, so a write shows up as generation 6 in file_a and a refused
    // exchange leaves file_a missing.
    seed(5, R"({"corvane-zozi.k":"value"})");
    auto reply = compare_exchange(store, c.key, c.expected, c.value);
    ASSERT_TRUE(reply.ok()) << c.what << ": " << reply.error();
    EXPECT_EQ(*reply, c.reply) << c.what;
    // A comparison that holds always writes, even when nothing changes.
    EXPECT_EQ(generation_of(store), c.reply ? 6u : 5u) << c.what;
    EXPECT_EQ(fs::exists(file_a()), c.reply) << c.what;
    auto entries = load(store);
    auto found = entries->find(c.key);
    EXPECT_EQ(found == entries->end() ? std::nullopt : std::optional<std::string>(found->second), c.after) << c.what;
    // After a write, a second store reading from disk must see the same entries as the one that
    // wrote them.
    if (c.reply) {
      WorkspaceState reread;
      EXPECT_EQ(*load(reread), *entries) << c.what;
    }
    // A leftover generation 6 in file_a would outrank the generation 5 seeded for the next row.
    fs::remove_all(root_);
  }
}

// Each operation runs twice on the same store: once while the write cannot succeed, then again
// after the obstacle is gone. The first run must not leave its change in memory.
TEST_F(CommandsTest, FailedWriteLeavesEntriesAndGenerationAsTheyWere) {
  using Op = std::function<std::string(WorkspaceState&)>;
  const std::optional<std::string> null;
  struct Case {
    const char* what;
    Op op;
  } cases[] = {
      {"set existing key", [](WorkspaceState& s) { return code_of(set(s, "corvane-zozi.k", "new")); }},
      {"set new key", [](WorkspaceState& s) { return code_of(set(s, "corvane-zozi.n", "new")); }},
      {"remove", [](WorkspaceState& s) { return code_of(remove(s, "corvane-zozi.k")); }},
      {"merge",
       [](WorkspaceState& s) {
         return code_of(merge(s, {{"corvane-zozi.k", "x"}, {"corvane-zozi.n", "y"}}));
       }},
      {"cx replace",
       [](WorkspaceState& s) {
         return code_of(compare_exchange(s, "corvane-zozi.k", std::string("v"), std::string("w")));
       }},
      {"cx remove",
       [null](WorkspaceState& s) { return code_of(compare_exchange(s, "corvane-zozi.k", std::string("v"), null)); }},
      {"cx add",
       [null](WorkspaceState& s) { return code_of(compare_exchange(s, "corvane-zozi.n", null, std::string("w"))); }},
      {"cx nothing", [null](WorkspaceState& s) { return code_of(compare_exchange(s, "corvane-zozi.n", null, null)); }},
  };
  const Entries before{{"corvane-zozi.a", "1"}, {"corvane-zozi.k", "v"}, {"corvane-zozi.z", "2"}};
  for (const auto& c : cases) {
    seed(3, R"({"corvane-zozi.a":"1","corvane-zozi.k":"v","corvane-zozi.z":"2"})");
    WorkspaceState store;
    // Loading before the obstacle is set up makes sure the failure comes from the write and not
    // from reading the files.
    ASSERT_TRUE(load(store).ok());
    fs::create_directory(file_a());  // generation 4 cannot be put in place
    EXPECT_EQ(c.op(store), kStorageFailed) << c.what;
    // This load shows the state the store holds after the failure. A change kept in memory without
    // being on disk would appear here.
    EXPECT_EQ(load(store).value(), before) << c.what;
    EXPECT_EQ(generation_of(store), 3u) << c.what;
    // Removing the empty folder frees the name, so the retry can put generation 4 there.
    fs::remove(file_a());
    EXPECT_EQ(c.op(store), "<ok>") << c.what << ": the retry writes generation 4";
    // This is what proves the retry wrote. Had the failed "remove" already dropped the key in
    // memory, the retry would find nothing to remove and still return "<ok>", but at generation 3.
    EXPECT_EQ(generation_of(store), 4u) << c.what;
    fs::remove_all(root_);
  }
}

TEST_F(CommandsTest, WriteFailureIsTheCompareExchangeReply) {
  // The largest 64-bit number has no successor, so the next write must fail instead of wrapping
  // round to 0. It is odd, so the seed goes to file_b.
  seed(std::numeric_limits<std::uint64_t>::max(), R"({"corvane-zozi.k":"v"})");
  // The comparison holds here, but the caller gets the write error and not a reply of true.
  EXPECT_EQ(code_of(compare_exchange(store_, "corvane-zozi.k", std::string("v"), std::nullopt)), kStorageFailed);
  EXPECT_EQ(load(store_)->at("corvane-zozi.k"), "v");
  EXPECT_TRUE(compare_exchange(store_, "corvane-zozi.k", std::string("x"), std::nullopt).ok())
      << "a comparison that fails writes nothing, so it cannot fail";
}

}  // namespace
}  // namespace corvane_zozi_lib::workspace_state
