// The ai_mcp_ commands through the real dispatcher, from the page's side:
// the window rule, the channel that carries connection events, and replies
// that reach the client through ai_mcp_finish.
#include <filesystem>

#include "../lib/harness.h"
#include "ai_mcp/mcp_files.h"
#include "lib/cleanup.h"
#include "support.h"

namespace corvane_zozi_lib::lib::testing {
namespace {

namespace fs = std::filesystem;
using namespace ai_mcp::testing;

// The arguments have the shape each command takes, so only the window is left to refuse. "Main"
// differs from the label "main" just in case, so a comparison that ignored case would let it
// through.
TEST(McpCommands, OtherWindowsAreRefusedBeforeAnythingIsTouched) {
  TempRoot root;
  Harness harness;
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"ai_mcp_enabled", "{}"},
      {"ai_mcp_start", R"({"channel":"<channel>","remember":true})"},
      {"ai_mcp_stop", R"({"serverId":"s","disable":true})"},
      {"ai_mcp_reset_credentials", "{}"},
      {"ai_mcp_disconnect", R"({"serverId":"s","connectionId":"1"})"},
      {"ai_mcp_finish", R"({"serverId":"s","connectionId":"1","sequence":1,"response":null})"},
      {"ai_mcp_tools_changed", R"({"serverId":"s","connectionId":"1"})"},
  };
  for (const auto& [name, args_text] : calls) {
    json::Value args = J(args_text);
    // The channel reference is known only once the harness exists, so the table holds a
    // placeholder that is swapped for it here.
    for (auto& [key, value] : args.as_object()) {
      if (value == json::Value("<channel>")) value = harness.channel_ref;
    }
    for (std::string window : {"Main", "settings"}) {
      Answer answer = harness.call(name, args, window);
      EXPECT_TRUE(answer.rejected_with_string("mcp_window_denied")) << name << ": " << answer;
    }
  }
  // Both windows asked for a start with remember set, which would otherwise leave files under the
  // root, so zero files shows that the refusal came first.
  EXPECT_EQ(root.file_count(), 0u);
}

TEST(McpCommands, EventsReachTheChannelAndRepliesTheClient) {
  TempRoot root;
  Harness harness;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<json::Value> messages;
  harness.app.on_channel_message([&](std::uint64_t, const std::string& text) {
    std::lock_guard lock(mutex);
    messages.push_back(J(text));
    arrived.notify_all();
  });
  // Returns a copy taken under the lock. If the wait times out, the copy is simply shorter than n
  // and the checks that follow report it.
  auto wait_messages = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, kSafetyWait, [&] { return messages.size() >= n; });
    return messages;
  };

  Answer started =
      harness.call("ai_mcp_start", J(R"({"channel":")" + harness.channel_ref.as_string() + R"(","remember":true})"));
  ASSERT_TRUE(started.ok) << started;
  const json::Value info = started.value();
  const std::string server_id = info.find("serverId")->as_string();
  const std::string token = info.find("token")->as_string();
  EXPECT_EQ(info.find("runtimeFile")->as_string(), (root.root() / ai_mcp::kRuntimeFile).string());
  EXPECT_TRUE(harness.call("ai_mcp_enabled", J("{}")).value() == json::Value(true));
  EXPECT_TRUE(harness.call("ai_mcp_reset_credentials", J("{}")).rejected_with_string("mcp_running"));

  LineClient client(static_cast<std::uint16_t>(info.find("port")->as_u64()));
  EXPECT_EQ(client.pair(token), "{\"ready\":1}");
  ASSERT_TRUE(client.send_line(R"({"jsonrpc":"2.0","id":"q","method":"tools/list"})"));
  auto seen = wait_messages(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0],
            J(R"({"serverId":")" + server_id + R"(","connectionId":"1","kind":"opened","sequence":0,"message":null})"));
  // The request travels as a JSON string holding the client's exact text, not as a nested object;
  // the reply goes back in the same form.
  EXPECT_EQ(*seen[1].find("message"), json::Value(R"({"jsonrpc":"2.0","id":"q","method":"tools/list"})"));

  // The opened event took sequence 0, so the request is number 1, and the reply must name that
  // number to be matched to it.
  json::Value finish = J(R"({"serverId":")" + server_id + R"(","connectionId":"1","sequence":1})");
  finish.push_member("response", json::Value(R"({"jsonrpc":"2.0","id":"q","result":{"tools":[]}})"));
  EXPECT_TRUE(harness.call("ai_mcp_finish", finish).ok);
  EXPECT_EQ(client.line(), R"({"jsonrpc":"2.0","id":"q","result":{"tools":[]}})");
  // Used up: the same sequence again fails.
  EXPECT_TRUE(harness.call("ai_mcp_finish", finish).rejected_with_string("mcp_reply_failed"));

  const json::Value connection = J(R"({"serverId":")" + server_id + R"(","connectionId":"1"})");
  EXPECT_TRUE(harness.call("ai_mcp_tools_changed", connection).ok);
  EXPECT_EQ(client.line(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  // Connection 9 was never opened. Notifying it is an error, while disconnecting it, just below,
  // still counts as success.
  EXPECT_TRUE(harness.call("ai_mcp_tools_changed", J(R"({"serverId":")" + server_id + R"(","connectionId":"9"})"))
                  .rejected_with_string("mcp_notification_failed"));
  EXPECT_TRUE(harness.call("ai_mcp_disconnect", J(R"({"serverId":")" + server_id + R"(","connectionId":"9"})")).ok);
  // The broker is running and sequence 1 is already used up, yet the error is not
  // mcp_reply_failed: the server id is checked before the sequence.
  EXPECT_TRUE(
      harness.call("ai_mcp_finish", J(R"({"serverId":"other","connectionId":"1","sequence":1,"response":null})"))
          .rejected_with_string("mcp_not_running"));

  // The page reloads: the clean-up stops the broker and the client sees the end.
  on_page_load(harness.app, "main", PageLoadPhase::started);
  EXPECT_TRUE(client.closed());
  // The three messages are opened, the request and closed; the reply and the notification add
  // none. The wait allows for a closed event that arrives after the client has seen its connection
  // end.
  auto all = wait_messages(3);
  EXPECT_EQ(*all.back().find("kind"), json::Value("closed"));
  EXPECT_FALSE(fs::exists(root.root() / ai_mcp::kRuntimeFile));
  EXPECT_TRUE(harness.call("ai_mcp_stop", J(R"({"serverId":")" + server_id + R"(","disable":false})"))
                  .rejected_with_string("mcp_not_running"));
}

}  // namespace
}  // namespace corvane_zozi_lib::lib::testing
