// Test support for the command layer: the expected command table, a headless
// app wired to the real dispatcher and a private runtime, and answer capture.
// Waits are bounded so a lost answer fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai_api/api_state.h"
#include "ai_result_files/ai_result_file_state.h"
#include "host/headless/headless_app.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "lib/app_states.h"
#include "lib/command_table.h"
#include "lib/dispatcher.h"
#include "platform/credential_store.h"
#include "runtime/task_runtime.h"

namespace corvane_zozi_lib::lib::testing {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kAnswerWait{30};

// Parses a JSON literal written in a test; a typo fails loudly.
inline json::Value J(std::string_view text) {
  auto value = json::read(text);
  if (!value) throw std::invalid_argument("bad test JSON: " + std::string(text) + ": " + value.error().message);
  return std::move(value).value();
}

// One command as the application defines it, with arguments that pass input
// gathering (keys in decoding order; "<channel>" stands for a live channel).
struct CommandCase {
  std::string_view name;
  Mode mode;
  int family;
  std::string_view args;
  std::vector<std::string_view> optional_keys = {};
  // Task commands: what a job that ends abnormally becomes.
  std::string_view fault_code = {};
  std::string_view fault_prefix = {};
};

// The refusal of the window rule, or empty for families any window may call.
inline std::string_view window_refusal(int family) {
  switch (family) {
    case 3:
      return "window_denied";
    case 4:
      return "data_window_denied";
    case 5:
      return "window_denied";
    case 7:
      return "mcp_window_denied";
    default:
      return {};
  }
}

inline bool takes_window(const CommandCase& c) { return !window_refusal(c.family).empty(); }

inline const std::vector<CommandCase>& expected_commands() {
  static const auto* cases = new std::vector<CommandCase>{
      // Family 1: workspace state.
      {"workspace_state_load", Mode::sync, 1, "{}"},
      {"workspace_state_set", Mode::sync, 1, R"({"key":"corvane-zozi.t","value":"v"})"},
      {"workspace_state_remove", Mode::sync, 1, R"({"key":"corvane-zozi.t"})"},
      {"workspace_state_merge", Mode::sync, 1, R"({"entries":{"corvane-zozi.t":"v"}})"},
      {"workspace_state_compare_exchange",
       Mode::sync,
       1,
       R"({"key":"corvane-zozi.t","expected":"never","value":"v"})",
       {"expected", "value"}},
      // Family 2: market data and realtime.
      {"list_market_providers", Mode::sync, 2, "{}"},
      {"get_market_edition", Mode::sync, 2, "{}"},
      {"set_market_provider_enabled", Mode::sync, 2, R"({"providerId":"tdx","enabled":false})"},
      {"activate_history_incarnation", Mode::sync, 2, R"({"requestIncarnation":3})"},
      {"start_realtime_market", Mode::sync, 2,
       R"({"requestId":0,"providerId":"tdx","symbol":"SH:600000","kind":"stock","resolution":"1"})"},
      {"stop_realtime_market", Mode::sync, 2, R"({"requestId":0})"},
      {"report_realtime_render_health", Mode::sync, 2,
       R"({"requestId":1,"symbol":"sh600000","resolution":"1D","barsReceived":1,"barsApplied":2,)"
       R"("barsCoalesced":3,"depthReceived":4,"tradesReceived":5,"marketRenders":6,"maxQueueMs":1.5,)"
       R"("maxEventAgeMs":7,"maxFrameMs":16.6,"maxArrivalGapMs":8,"maxApplyGapMs":9,"fallbackFlushes":0})"},
      {"get_history_bars",
       Mode::task,
       2,
       R"({"providerId":"tdx","symbol":"sh600000","kind":"stock","resolution":"1D","adjustment":"qfq",)"
       R"("count":100,"includeQuote":true,"requestIncarnation":1})",
       {},
       "history_task_failed",
       "行情任务异常结束："},
      {"get_quote_snapshot",
       Mode::task,
       2,
       R"({"providerId":"tdx","symbol":"sh600000","kind":"stock"})",
       {},
       "quote_task_failed",
       "行情快照任务异常结束："},
      {"get_tdx_recent_trades",
       Mode::task,
       2,
       R"({"providerId":"tdx","symbol":"sh600000","kind":"stock","count":20})",
       {},
       "recent_trades_task_failed",
       "逐笔成交任务异常结束："},
      {"list_market_catalog",
       Mode::task,
       2,
       R"({"providerId":"okx_spot","venue":"okx"})",
       {},
       "catalog_task_failed",
       "品种目录任务异常结束："},
      {"list_market_catalog_page",
       Mode::task,
       2,
       R"({"providerId":"polymarket","venue":"polymarket","cursor":null,"limit":50})",
       {"cursor"},
       "catalog_task_failed",
       "品种目录分页任务异常结束："},
      {"benchmark_hosts", Mode::task, 2, "{}", {}, "benchmark_task_failed", "行情主站测速任务异常结束："},
      {"list_binance_spot_symbols", Mode::task, 2, "{}", {}, "catalog_task_failed", "品种目录任务异常结束："},
      {"list_binance_usd_margined_symbols", Mode::task, 2, "{}", {}, "catalog_task_failed", "品种目录任务异常结束："},
      // Family 3: market queries.
      {"market_query_begin", Mode::sync, 3,
       R"({"input":{"operation":"quote","providerId":"tdx","symbol":"SH:600000","kind":"stock"}})"},
      {"market_query_execute", Mode::task, 3, R"({"queryId":"q1"})", {}, "query_failed"},
      {"market_query_cancel", Mode::sync, 3, R"({"queryId":"q1"})"},
      // Family 4: user data.
      {"user_data_begin", Mode::sync, 4,
       R"({"input":{"sourceId":"s","revision":"r","request":{"operation":"list","path":"p","limit":1}}})"},
      {"user_data_cancel", Mode::sync, 4, R"({"requestId":"r1"})"},
      {"user_data_execute", Mode::task, 4, R"({"requestId":"r1"})", {}, "data_read_failed"},
      {"user_data_list", Mode::task, 4, "{}", {}, "data_storage_failed"},
      {"user_data_pick", Mode::task, 4, R"({"replacementId":null})", {"replacementId"}, "data_storage_failed"},
      {"user_data_source", Mode::task, 4, R"({"sourceId":"s1","revision":"1"})", {}, "data_storage_failed"},
      {"user_data_prepare",
       Mode::task,
       4,
       R"({"sourceId":"s1","revision":"1","change":{"kind":"remove"}})",
       {},
       "data_storage_failed"},
      {"user_data_commit", Mode::task, 4, R"({"ticketId":"t1"})", {}, "data_storage_failed"},
      {"user_data_rollback", Mode::task, 4, R"({"ticketId":"t1"})", {}, "data_storage_failed"},
      {"user_data_finish", Mode::task, 4, R"({"ticketId":"t1"})", {}, "data_storage_failed"},
      // Family 5: AI API.
      {"ai_api_configure",
       Mode::task,
       5,
       R"({"input":{"settings":{"protocol":"chat","endpoint":"https://api.example.com/v1/chat/completions",)"
       R"("model":"m","stream":true,"tools":true,"includeUsage":true,"chatTokenField":"max_tokens",)"
       R"("maxTokens":4096,"timeoutSeconds":60,"allowLocalHttp":false},"remember":false}})",
       {},
       "secure_storage_unavailable"},
      {"ai_api_load", Mode::task, 5, "{}", {}, "secure_storage_unavailable"},
      {"ai_api_forget", Mode::task, 5, "{}", {}, "secure_storage_unavailable"},
      {"ai_api_start",
       Mode::task,
       5,
       R"({"requestId":"r1","profileRevision":"p1","payload":[1,{"a":null}]})",
       {},
       "request_failed"},
      {"ai_api_next", Mode::task, 5, R"({"requestId":"r1"})", {}, "request_failed"},
      {"ai_api_cancel", Mode::sync, 5, R"({"requestId":"r1"})"},
      // Family 6: AI result files.
      {"ai_result_prepare", Mode::sync, 6, R"({"input":{"destination":"desktop","filename":"a.md","content":"x"}})"},
      {"ai_result_commit", Mode::sync, 6, R"({"ticket":"t1"})"},
      {"ai_result_rollback", Mode::sync, 6, R"({"ticket":"t1"})"},
      // Family 7: MCP.
      {"ai_mcp_enabled", Mode::sync, 7, "{}"},
      {"ai_mcp_start", Mode::sync, 7, R"({"channel":"<channel>","remember":true})"},
      {"ai_mcp_stop", Mode::sync, 7, R"({"serverId":"s1","disable":false})"},
      {"ai_mcp_reset_credentials", Mode::sync, 7, "{}"},
      {"ai_mcp_disconnect", Mode::sync, 7, R"({"serverId":"s1","connectionId":"c1"})"},
      {"ai_mcp_finish",
       Mode::task,
       7,
       R"({"serverId":"s1","connectionId":"c1","sequence":4,"response":null})",
       {"response"},
       "mcp_reply_failed"},
      {"ai_mcp_tools_changed",
       Mode::task,
       7,
       R"({"serverId":"s1","connectionId":"c1"})",
       {},
       "mcp_notification_failed"},
  };
  return *cases;
}

inline const CommandCase& expected_command(std::string_view name) {
  for (const auto& c : expected_commands()) {
    if (c.name == name) return c;
  }
  throw std::invalid_argument("no such command in the test table: " + std::string(name));
}

// History (and its incarnation), quotes, recent trades, catalogs and the host benchmark.
inline bool is_live_market_body(std::string_view name) {
  for (std::string_view live : {"activate_history_incarnation", "get_history_bars", "get_quote_snapshot",
                                "get_tdx_recent_trades", "list_market_catalog", "list_market_catalog_page",
                                "benchmark_hosts", "list_binance_spot_symbols", "list_binance_usd_margined_symbols"}) {
    if (name == live) return true;
  }
  return false;
}

// Commands whose bodies answer valid arguments from the main window with
// success in a fresh harness.
inline bool succeeds_with_valid_args(std::string_view name) {
  return name.substr(0, 16) == "workspace_state_" || name.substr(0, 10) == "user_data_" || name == "ai_api_cancel" ||
         name == "ai_api_load" || name == "ai_api_forget" || name == "ai_result_rollback" ||
         name == "list_market_providers" || name == "get_market_edition" || name == "set_market_provider_enabled" ||
         name == "start_realtime_market" || name == "stop_realtime_market" || name == "report_realtime_render_health" ||
         is_live_market_body(name) || name.substr(0, 13) == "market_query_";
}

// One captured answer.
struct Answer {
  bool ok = false;
  std::string text;        // the JSON text handed to the responder
  bool on_worker = false;  // answered on one of the runtime's worker threads

  json::Value value() const {
    auto parsed = json::read(text);
    EXPECT_TRUE(parsed.ok()) << "answer is not JSON: " << text;
    return parsed ? std::move(parsed).value() : json::Value();
  }
  bool rejected_with_string(std::string_view expected) const { return !ok && value() == json::Value(expected); }
  bool is_input_failure() const {
    if (ok) return false;
    json::Value v = value();
    return v.is_string() && v.as_string().rfind("invalid args ", 0) == 0;
  }
};

inline std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << (a.ok ? "reply " : "rejection ") << a.text;
}

// Collects every answer a responder hands out (the responder itself keeps
// only the first, so more than one here would be a fault of the host).
class Pending {
 public:
  explicit Pending(const runtime::TaskRuntime* runtime = nullptr) : box_(std::make_shared<Box>()) {
    box_->runtime = runtime;
  }

  host::Responder responder() const {
    return host::Responder([box = box_](bool ok, std::string text) {
      Answer answer{ok, std::move(text), box->runtime && box->runtime->on_worker_thread()};
      std::lock_guard lock(box->mutex);
      box->answers.push_back(std::move(answer));
      box->changed.notify_all();
    });
  }

  std::size_t count() const {
    std::lock_guard lock(box_->mutex);
    return box_->answers.size();
  }

  // The first answer, waiting for it within the bound.
  std::optional<Answer> wait() const {
    std::unique_lock lock(box_->mutex);
    if (!box_->changed.wait_for(lock, kAnswerWait, [&] { return !box_->answers.empty(); })) return std::nullopt;
    return box_->answers.front();
  }

 private:
  struct Box {
    const runtime::TaskRuntime* runtime = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Answer> answers;
  };
  std::shared_ptr<Box> box_;
};

// A fresh workspace root (not yet created) named through
// CORVANE_WORKSPACE_ROOT; the variable is restored afterwards.
class TempRoot {
 public:
  TempRoot() {
    const char* old = ::getenv(kVar);
    if (old) saved_ = old;
    std::string tmpl = (fs::temp_directory_path() / "cz-lib-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = tmpl;
    root_ = base_ / "root";
    ::setenv(kVar, root_.c_str(), 1);
    // The user-data library's application data folder stays in here too.
    const char* appdata = ::getenv("APPDATA");
    if (appdata) saved_appdata_ = appdata;
    ::setenv("APPDATA", (base_ / "appdata").c_str(), 1);
  }
  ~TempRoot() {
    if (saved_) {
      ::setenv(kVar, saved_->c_str(), 1);
    } else {
      ::unsetenv(kVar);
    }
    if (saved_appdata_) {
      ::setenv("APPDATA", saved_appdata_->c_str(), 1);
    } else {
      ::unsetenv("APPDATA");
    }
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const fs::path& root() const { return root_; }
  // Regular files in the root (none when it does not exist).
  std::size_t file_count() const {
    std::error_code ec;
    if (!fs::exists(root_, ec)) return 0;
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(root_)) n += entry.is_regular_file() ? 1 : 0;
    return n;
  }

 private:
  static constexpr const char* kVar = "CORVANE_WORKSPACE_ROOT";
  std::optional<std::string> saved_;
  std::optional<std::string> saved_appdata_;
  fs::path base_;
  fs::path root_;
};

// The host, the eight states, a private runtime and the dispatcher, wired as
// at start-up. Members go in reverse order: the runtime drains its tasks
// before the app they refer to goes.
class Harness {
 public:
  explicit Harness(runtime::TaskRuntime::Options options = runtime::TaskRuntime::default_options())
      : runtime(options), dispatcher(app, runtime) {
    register_states(app.states());
    // The AI key profile goes to memory, never to the desktop's keyring.
    app.states().manage(std::make_shared<ai_api::ApiState>(ai_api::ApiServices(
                            std::make_shared<platform::MemoryCredentialStore>(), "com.corvane.zozi.test")),
                        "ApiState");
    // Result files never reach the user's own folders.
    app.states().manage(std::make_shared<ai_result_files::AiResultFileState>([](std::string_view) {
                          return Result<ai_result_files::Location, std::string_view>(
                              make_err(std::string_view("result_file_location_unavailable")));
                        }),
                        "AiResultFileState");
    app.set_handler(dispatcher.handler());
    channel_ref = app.open_channel();
  }

  host::CommandCall make_call(std::string name, json::Value args, std::optional<std::string> window,
                              const Pending& pending, bool raw = false) {
    return host::CommandCall{std::move(name), raw ? json::Value() : std::move(args), raw, std::move(window),
                             pending.responder()};
  }

  // Delivers one call through the host and waits for its answer.
  Answer call(std::string name, json::Value args, std::optional<std::string> window = std::string("main"),
              bool raw = false) {
    Pending pending(&runtime);
    app.invoke(make_call(name, std::move(args), std::move(window), pending, raw));
    auto answer = pending.wait();
    if (!answer) {
      ADD_FAILURE() << name << " was never answered";
      return Answer{false, "\"<no answer>\""};
    }
    return *answer;
  }

  // The case's valid arguments with the live channel filled in.
  json::Value valid_args(const CommandCase& c) const {
    json::Value args = J(c.args);
    if (args.is_object()) {
      for (auto& [key, value] : args.as_object()) {
        if (value == json::Value("<channel>")) value = channel_ref;
      }
    }
    return args;
  }

  host::headless::HeadlessApp app;
  runtime::TaskRuntime runtime;
  Dispatcher dispatcher;
  json::Value channel_ref;
};

// The framework's text for an absent key.
inline std::string missing_key_text(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: command " +
         std::string(command) + " missing required key " + std::string(key);
}

// The framework's prefix for any failure of one keyed input.
inline std::string invalid_args_prefix(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace corvane_zozi_lib::lib::testing
