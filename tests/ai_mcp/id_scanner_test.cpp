#include "ai_mcp/broker/id_scanner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane_zozi_lib::ai_mcp {
namespace {

std::optional<std::string> scan_in_pieces(std::string_view text, std::size_t piece) {
  TopLevelIdScanner scanner;
  for (std::size_t at = 0; at < text.size(); at += piece) scanner.feed(text.substr(at, piece));
  return scanner.id_text();
}

// The id member is found wherever it stands among the top-level members,
// whatever the values around it hold, and however the text is cut into
// pieces; only one top-level member named id, in a closed object, counts.
TEST(TopLevelIdScanner, FindsTheOneTopLevelIdMember) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // Ids of exactly the kept length and one byte more.
  const std::string kept_id = "\"" + std::string(TopLevelIdScanner::kMaxIdTextBytes - 2, 'i') + "\"";
  const std::string long_id = "\"" + std::string(TopLevelIdScanner::kMaxIdTextBytes - 1, 'i') + "\"";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"jsonrpc":"2.0","id":5,"method":"m"})", "5"},
      {R"( { "id" : "a\"b" , "x" : 1 } )", R"("a\"b")"},
      {R"({"params":{"id":1,"s":"}\"{["},"jsonrpc":"2.0","id":-0.0})", "-0.0"},
      {R"({"p":{"x":)" + deep + R"(},"id":"after deep"})", R"("after deep")"},
      {R"({"\u0069d":7})", "7"},
      {R"({"id":{"a":[1,"]"]}})", R"({"a":[1,"]"]})"},
      {"{\"id\":3,\"bad\":\"\xff\"}", "3"},
      {R"({"i\"d":1,"id":2})", "2"},
      {"{\"id\":" + kept_id + "}", kept_id},
      {"{\"id\":" + long_id + "}", ""},
      {R"({"params":{"id":1}})", std::nullopt},
      {R"({"id":1,"id":2})", std::nullopt},
      {R"({"id":1,"x":"unterminated)", std::nullopt},
      {R"({"id":1,})", std::nullopt},
      {R"({"id":,"x":1})", std::nullopt},
      {R"({"id" 1})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"({})", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    for (std::size_t piece : {text.size() + 1, std::size_t{1}, std::size_t{7}}) {
      EXPECT_EQ(scan_in_pieces(text, piece), want) << text.substr(0, 80) << " in pieces of " << piece;
    }
  }
}

// Megabytes of the inputs that cost the most (runs of brackets, of
// backslashes, of escaped quotes, a table of numbers) are scanned in one
// pass, and the id is found whether the text comes whole or in read-sized
// pieces.
TEST(TopLevelIdScanner, AdversarialMegabytes) {
  constexpr std::size_t kRun = 4 * 1024 * 1024;
  std::string table = R"({"jsonrpc":"2.0","method":"tools/call","params":{"rows":[)";
  while (table.size() < kRun) table += "[1.25,-3,4e5,0.5,12345.678],";
  table += R"([0]]},"id":"table"})";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {table, R"("table")"},
      {R"({"params":)" + std::string(kRun, '[') + std::string(kRun, ']') + R"(,"id":1})", "1"},
      {R"({"params":")" + std::string(kRun, '[') + std::string(kRun, '{') + R"(","id":2})", "2"},
      {R"({"params":")" + std::string(kRun, '\\') + R"(","id":3})", "3"},
      {R"({"params":[")" + std::string(kRun, '\\') + R"("],"id":4})", "4"},
      {R"({"params":[")" + [] {
         std::string quotes;
         while (quotes.size() < kRun) quotes += "\\\"";
         return quotes;
       }() + R"("],"id":5})",
       "5"},
      // Still open at the end: no id.
      {R"({"id":6,"params":)" + std::string(kRun, '['), std::nullopt},
      {R"({"id":7,"params":")" + std::string(kRun, '\\'), std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    for (std::size_t piece : {text.size(), std::size_t{8192}}) {
      EXPECT_EQ(scan_in_pieces(text, piece), want) << text.substr(0, 40) << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::ai_mcp
