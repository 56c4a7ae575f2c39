/*
 * Checks the JSON text of the user-data reply records against stored golden texts, so a change in
 * member order, escaping or labels shows up as a mismatch. Two routes are covered: FileChunk and
 * DirectoryPage first become a json::Value that the writer prints, while the source and change
 * records produce their text directly. Enum labels are compared with text built in place, without
 * a golden file. The tests share only constants and helpers, so they can run in any order.
 */
#include "contracts/user_data_replies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "golden_files.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {
namespace {

std::string golden(const std::string& name) { return testing::read_golden("user_data", name); }

// A value-form record must come out the same whichever key order the writer
// is asked for: its members are kept in byte order already.
void expect_value_form(const json::Value& value, const std::string& golden_name) {
  const std::string expected = golden(golden_name);
  EXPECT_EQ(json::write(value, json::KeyOrder::sorted), expected) << golden_name;
  EXPECT_EQ(json::write(value, json::KeyOrder::as_stored), expected) << golden_name;
}

const std::string kRevision = "9f86d081884c7d659a2feaa0c55ad015";

TEST(UserDataReplies, FileChunkListsKeysAlphabeticallyAndBytesAsIntegers) {
  // The bytes include 0 and 255, the two ends of the range, so a signed conversion that turned 255
  // into -1 would not match the golden text.
  expect_value_form(FileChunk{{0, 80, 65, 82, 49, 255}, 7, 4096, kRevision}.to_value(), "file_chunk.json");
  // An empty read at the end of the file still has an array.
  expect_value_form(FileChunk{{}, 4096, 4096, kRevision}.to_value(), "file_chunk_empty.json");
}

TEST(UserDataReplies, DirectoryPageWithEveryKindAndTheLastPage) {
  // The second member repeats the name of the last entry, "fifo"; the empty page below carries
  // nullopt there instead.
  const DirectoryPage page{{{"2024", DirectoryEntryKind::directory},
                            {"行情.parquet", DirectoryEntryKind::file},
                            {"latest", DirectoryEntryKind::link},
                            {"fifo", DirectoryEntryKind::other}},
                           "fifo"};
  expect_value_form(page.to_value(), "directory_page.json");
  expect_value_form(DirectoryPage{{}, std::nullopt}.to_value(), "directory_page_empty.json");
}

TEST(UserDataReplies, SourceSummaryInDeclarationOrderWithEscapes) {
  // The name holds quotes, a line break and non-ASCII characters, so the golden text fixes how
  // those are written.
  const SourceSummary summary{"0123456789abcdef0123456789abcdef", "我的数据 \"日线\"\n第二行",
                              "fedcba9876543210fedcba9876543210", SourceState::ready, false};
  EXPECT_EQ(summary.serialize(), golden("source_summary.json"));
  // A picked source adds no wrapper: given a summary, it must give the same text as
  // summary.serialize(). Only the empty optional has a golden file of its own.
  EXPECT_EQ(serialize_picked_source(summary), golden("source_summary.json"));
  EXPECT_EQ(serialize_picked_source(std::nullopt), golden("picked_none.json"));
}

TEST(UserDataReplies, SourceListKeepsTheOrderGiven) {
  // "B\\C" is three characters in memory, with a single backslash, so the list covers escaping as
  // well as order.
  const std::vector<SourceSummary> summaries{
      {"00000000000000000000000000000001", "A", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", SourceState::needs_directory, true},
      {"00000000000000000000000000000002", "B\\C", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", SourceState::disabled, false},
  };
  EXPECT_EQ(serialize_source_list(summaries), golden("source_list.json"));
  EXPECT_EQ(serialize_source_list({}), golden("source_list_empty.json"));
}

TEST(UserDataReplies, StateReplyAndPreparedChange) {
  const SourceStateReply removed{"0123456789abcdef0123456789abcdef", "11111111111111111111111111111111",
                                 ChangeOutcome::connector_removed};
  EXPECT_EQ(removed.serialize(), golden("source_state_reply.json"));
  const PreparedChange prepared{
      "22222222222222222222222222222222",
      {"0123456789abcdef0123456789abcdef", "33333333333333333333333333333333", ChangeOutcome::installed}};
  EXPECT_EQ(prepared.serialize(), golden("prepared_change.json"));
}

TEST(UserDataReplies, EveryOutcomeAndStateHasItsLabel) {
  // The rows are written by hand, so a new enumerator stays untested until a row is added here.
  const std::pair<ChangeOutcome, const char*> outcomes[] = {
      {ChangeOutcome::installed, "installed"}, {ChangeOutcome::connector_removed, "connector_removed"},
      {ChangeOutcome::removed, "removed"},     {ChangeOutcome::enabled, "enabled"},
      {ChangeOutcome::disabled, "disabled"},
  };
  for (const auto& [outcome, label] : outcomes) {
    // The raw literal stops just after the opening quote of the state and the tail closes it: for
    // installed the text is {"sourceId":"s","revision":"r","state":"installed"}.
    EXPECT_EQ(SourceStateReply({"s", "r", outcome}).serialize(),
              std::string(R"({"sourceId":"s","revision":"r","state":")") + label + "\"}");
  }
  const std::pair<SourceState, const char*> states[] = {{SourceState::needs_directory, "needs_directory"},
                                                        {SourceState::ready, "ready"},
                                                        {SourceState::disabled, "disabled"}};
  for (const auto& [state, label] : states) {
    EXPECT_EQ(SourceSummary({"i", "n", "r", state, true}).serialize(),
              std::string(R"({"id":"i","name":"n","revision":"r","state":")") + label + R"(","hasConnector":true})");
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::contracts
