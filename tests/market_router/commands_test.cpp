// The provider list, edition and enablement commands end to end through
// cz-invoke with the fake providers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/value.h"

namespace corvane_zozi_lib {
namespace {

// Runs cz-invoke on `lines` and answers its output lines, parsed.
std::vector<json::Value> run_cz_invoke(const std::vector<std::string>& lines, const std::string& options) {
  // mkstemp replaces the six X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/cz-market-router-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  {
    // popen in "r" mode gives only the child's output, so the requests travel through a file. The
    // inner scope closes the stream, which flushes it before the command starts reading.
    std::ofstream in(path);
    for (const auto& line : lines) in << line << '\n';
  }
  // The options are spliced in as plain shell words, so the string may hold several of them or
  // none. Standard error is dropped to keep only answer lines in the text parsed below.
  const std::string command = std::string(CZ_INVOKE_PATH) + " " + options + " < " + path + " 2>/dev/null";
  std::vector<json::Value> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  if (pipe) {
    // pclose waits for the child and yields its exit status. Zero is expected even when single
    // commands answer ok false. The input file is removed only after this wait, when the child no
    // longer needs it.
    EXPECT_EQ(::pclose(pipe), 0);
  }
  ::unlink(path);
  std::size_t start = 0;
  // Splits at newlines. For "a\nb\n" the start moves 0, 2, 4, and 4 equals the size, so the final
  // newline yields no empty last line. A last line without a newline is still taken.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto value = json::read(std::string_view(text).substr(start, end - start));
    // A line that does not parse is reported and left out, which shifts the later answers. The
    // tests therefore check the number of answers before indexing into them.
    EXPECT_TRUE(value.ok()) << text.substr(start, end - start);
    if (value) out.push_back(std::move(value).value());
    start = end + 1;
  }
  return out;
}

// Reduces a provider list to id and enabled pairs in the order of the answer, since the tests
// compare it with kIds index by index.
std::vector<std::pair<std::string, bool>> listed(const json::Value& answer) {
  std::vector<std::pair<std::string, bool>> out;
  EXPECT_EQ(*answer.find("ok"), json::Value(true));
  for (const auto& d : answer.find("value")->as_array()) {
    out.emplace_back(d.find("id")->as_string(), d.find("enabled")->as_bool());
  }
  return out;
}

// The expected order as well as the expected set; the edition answer below lists its default ids
// in the same order.
const std::vector<std::string> kIds = {"tdx", "binance_spot", "binance_usdm", "okx_spot", "okx_swap", "polymarket"};

TEST(MarketCommands, ProvidersEditionAndEnablementThroughCzInvoke) {
  // All nine requests go to one process, in order, so an enablement change is visible to the
  // requests after it. answers[i] belongs to the i-th line, and moving a line means renumbering
  // the checks.
  auto answers = run_cz_invoke(
      {
          R"({"cmd":"list_market_providers"})",
          R"({"cmd":"get_market_edition"})",
          R"({"cmd":"set_market_provider_enabled","args":{"providerId":"tdx","enabled":false}})",
          R"({"cmd":"set_market_provider_enabled","args":{"providerId":"tdx","enabled":false}})",
          R"({"cmd":"list_market_providers","window":"other"})",
          R"({"cmd":"set_market_provider_enabled","args":{"providerId":"nope","enabled":true}})",
          R"({"cmd":"set_market_provider_enabled","args":{"providerId":"tdx","enabled":1}})",
          R"({"cmd":"set_market_provider_enabled","args":{"providerId":"tdx","enabled":true}})",
          R"({"cmd":"list_market_providers"})",
      },
      "--fake-providers");
  ASSERT_EQ(answers.size(), 9u);

  auto first = listed(answers[0]);
  ASSERT_EQ(first.size(), kIds.size());
  for (std::size_t i = 0; i < kIds.size(); ++i) {
    EXPECT_EQ(first[i].first, kIds[i]);
    EXPECT_TRUE(first[i].second);
  }

  auto edition = json::read(
      R"({"ok":true,"value":{"edition":"cn","defaultEnabledProviderIds":["tdx","binance_spot","binance_usdm","okx_spot","okx_swap","polymarket"]}})");
  EXPECT_EQ(answers[1], *edition);

  // The same flag twice answers the same descriptor.
  EXPECT_EQ(answers[2], answers[3]);
  EXPECT_EQ(*answers[2].find("value")->find("enabled"), json::Value(false));
  EXPECT_EQ(*answers[2].find("value")->find("displayName"), json::Value("通达信主站"));

  // This list was asked for from the window "other", yet it shows tdx disabled by the earlier
  // requests: enablement is not kept per window.
  auto after = listed(answers[4]);
  ASSERT_EQ(after.size(), kIds.size());
  for (std::size_t i = 0; i < kIds.size(); ++i) {
    EXPECT_EQ(after[i].first, kIds[i]);
    EXPECT_EQ(after[i].second, kIds[i] != "tdx");
  }

  auto not_found = json::read(R"({"ok":false,"error":{"code":"provider_not_found","message":"provider nope 未注册"}})");
  EXPECT_EQ(answers[5], *not_found);

  // The number 1 is not accepted as a boolean. Such a decoding failure carries a plain string as
  // its error, unlike the object with code and message for an unknown provider, and the string
  // must name both the field and the command.
  ASSERT_EQ(*answers[6].find("ok"), json::Value(false));
  const std::string& decoding = answers[6].find("error")->as_string();
  EXPECT_NE(decoding.find("enabled"), std::string::npos) << decoding;
  EXPECT_NE(decoding.find("set_market_provider_enabled"), std::string::npos) << decoding;

  // Enabling tdx again restores the starting state, so the last list shows every provider enabled.
  EXPECT_EQ(*answers[7].find("value")->find("enabled"), json::Value(true));
  for (const auto& [id, enabled] : listed(answers[8])) EXPECT_TRUE(enabled) << id;
}

// Runs without the fake option and compares only ids and their order, so a difference between the
// real and the fake registry shows up here.
TEST(MarketCommands, BuiltinRegistryListsTheSameSixWithoutFakes) {
  auto answers = run_cz_invoke({R"({"cmd":"list_market_providers"})"}, "");
  ASSERT_EQ(answers.size(), 1u);
  auto ids = listed(answers[0]);
  ASSERT_EQ(ids.size(), kIds.size());
  for (std::size_t i = 0; i < kIds.size(); ++i) EXPECT_EQ(ids[i].first, kIds[i]);
}

}  // namespace
}  // namespace corvane_zozi_lib
