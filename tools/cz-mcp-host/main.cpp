// cz-mcp-host: the application's MCP side without a window, for tests and
// measurements of the --mcp-stdio bridge. It runs the real dispatcher and MCP
// command bodies headless, and stands in for the page with a scripted user
// interface on the channel: it starts the broker as the page's ai_mcp_start
// would (the runtime and token files are written under
// CORVANE_WORKSPACE_ROOT, which must be set), and answers each client line
// through the real ai_mcp_finish - initialize, tools/list (one tool, "echo")
// and tools/call of "echo" (its "text" argument comes back as text content);
// notifications and client responses are finished without a reply, anything
// else gets a JSON-RPC error.
//
// Standard output: first the ai_mcp_start reply, {"ok":true,"value":{...}}
// (or the refusal, and the program exits 1); then one line per channel
// message, {"channel": <connection event>}, and one per answer of a command
// other than ai_mcp_finish, {"cmd": "<name>", "ok": ..., "value"|"error": ...}.
// Standard input, one word per line:
//   tools_changed   ai_mcp_tools_changed for every open connection
//   stop            ai_mcp_stop (the bridges see the end of their streams);
//                   later commands find no broker
// At the end of standard input the broker is stopped and the program exits 0.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "cz-invoke/command_line.h"
#include "cz-invoke/line_output.h"
#include "host/headless/headless_app.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lib/app_states.h"
#include "lib/dispatcher.h"
#include "runtime/task_runtime.h"

namespace {

using namespace corvane_zozi_lib;
using corvane_zozi_tools::cz_invoke::Output;
using corvane_zozi_tools::cz_invoke::Outstanding;

// A JSON-RPC id as a page's JSON.parse and JSON.stringify would send it
// back: an integral number is written as an integer.
void write_id(json::Writer& out, const json::Value& id) {
  if (id.type() == json::Type::floating) {
    const double v = id.as_f64();
    if (v == static_cast<double>(static_cast<std::int64_t>(v))) {
      out.i64(static_cast<std::int64_t>(v));
      return;
    }
  }
  out.value(id);
}

std::string error_reply(const json::Value* id, int code, std::string_view message) {
  std::string text;
  json::Writer out(text);
  out.begin_object().key("jsonrpc").string("2.0").key("id");
  if (id) {
    write_id(out, *id);
  } else {
    out.null();
  }
  out.key("error").begin_object().key("code").i64(code).key("message").string(message).end_object();
  out.end_object();
  return text;
}

// The scripted user interface's answer to one client line: a JSON-RPC
// response, or none for notifications and client responses.
std::optional<std::string> answer(std::string_view line) {
  auto message = json::read(line);
  if (!message || !message->is_object()) return error_reply(nullptr, -32700, "Parse error");
  const json::Value* method = message->find("method");
  const json::Value* id = message->find("id");
  if (!method) return std::nullopt;  // a response from the client
  if (!id) return std::nullopt;      // a notification
  if (!method->is_string()) return error_reply(id, -32600, "Invalid Request");

  std::string text;
  json::Writer out(text);
  out.begin_object().key("jsonrpc").string("2.0").key("id");
  write_id(out, *id);
  out.key("result");
  const std::string& name = method->as_string();
  const json::Value* params = message->find("params");
  if (name == "initialize") {
    const json::Value* version = params ? params->find("protocolVersion") : nullptr;
    out.begin_object()
        .key("protocolVersion")
        .string(version && version->is_string() ? version->as_string() : "2025-06-18")
        .key("capabilities")
        .begin_object()
        .key("tools")
        .begin_object()
        .key("listChanged")
        .boolean(true)
        .end_object()
        .end_object()
        .key("serverInfo")
        .begin_object()
        .key("name")
        .string("cz-mcp-host")
        .key("version")
        .string("1")
        .end_object()
        .end_object();
  } else if (name == "tools/list") {
    out.begin_object().key("tools").begin_array().begin_object();
    out.key("name").string("echo").key("description").string("Returns its text argument unchanged.");
    out.key("inputSchema")
        .begin_object()
        .key("type")
        .string("object")
        .key("properties")
        .begin_object()
        .key("text")
        .begin_object()
        .key("type")
        .string("string")
        .end_object()
        .end_object()
        .key("required")
        .begin_array()
        .string("text")
        .end_array()
        .end_object();
    out.end_object().end_array().end_object();
  } else if (name == "tools/call") {
    const json::Value* tool = params ? params->find("name") : nullptr;
    const json::Value* arguments = params ? params->find("arguments") : nullptr;
    const json::Value* echoed = arguments ? arguments->find("text") : nullptr;
    if (!tool || !tool->is_string() || tool->as_string() != "echo" || !echoed || !echoed->is_string()) {
      return error_reply(id, -32602, "Unknown tool or invalid arguments");
    }
    out.begin_object().key("content").begin_array().begin_object();
    out.key("type").string("text").key("text").string(echoed->as_string());
    out.end_object().end_array().end_object();
  } else if (name == "ping") {
    out.begin_object().end_object();
  } else {
    return error_reply(id, -32601, "Method not found");
  }
  out.end_object();
  return text;
}

class Host {
 public:
  Host() {
    lib::register_states(app_.states());
    app_.set_handler(dispatcher_.handler());
    app_.on_channel_message([this](std::uint64_t, const std::string& message) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(message);
      }
      arrived_.notify_one();
    });
  }

  // Calls one command; `on_answer` gets (ok, JSON text).
  void call(std::string name, json::Value args, std::function<void(bool, const std::string&)> on_answer) {
    outstanding_.add();
    host::CommandCall call{std::move(name), std::move(args), false, std::string("main"),
                           host::Responder([this, on_answer = std::move(on_answer)](bool ok, std::string text) {
                             on_answer(ok, text);
                             outstanding_.done();
                           })};
    app_.invoke(std::move(call));
  }

  // Calls a command and prints its answer.
  void call_printed(const std::string& name, json::Value args) {
    call(name, std::move(args), [this, name](bool ok, const std::string& text) {
      std::string line;
      json::Writer(line)
          .begin_object()
          .key("cmd")
          .string(name)
          .key("ok")
          .boolean(ok)
          .key(ok ? "value" : "error")
          .raw(text)
          .end_object();
      output_.line(std::move(line));
    });
  }

  bool start() {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::pair<bool, std::string>> reply;
    json::Value args(json::Object{});
    args.push_member("channel", app_.open_channel());
    args.push_member("remember", false);
    call("ai_mcp_start", std::move(args), [&](bool ok, const std::string& text) {
      std::lock_guard lock(mutex);
      reply.emplace(ok, text);
      done.notify_one();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return reply.has_value(); });
    std::string line;
    json::Writer(line)
        .begin_object()
        .key("ok")
        .boolean(reply->first)
        .key(reply->first ? "value" : "error")
        .raw(reply->second)
        .end_object();
    output_.line(std::move(line));
    if (!reply->first) return false;
    auto info = json::read(reply->second);
    server_id_ = info->find("serverId")->as_string();
    return true;
  }

  // The scripted user interface: one thread that takes channel messages in
  // order, as the page's event loop would.
  void run_interface() {
    std::thread([this] {
      for (;;) {
        std::string event;
        {
          std::unique_lock lock(mutex_);
          arrived_.wait(lock, [this] { return !events_.empty(); });
          event = std::move(events_.front());
          events_.pop_front();
        }
        handle(event);
      }
    }).detach();
  }

  void tools_changed() {
    std::set<std::string> open;
    {
      std::lock_guard lock(mutex_);
      open = open_;
    }
    for (const std::string& connection : open) {
      json::Value args(json::Object{});
      args.push_member("serverId", server_id_);
      args.push_member("connectionId", connection);
      call_printed("ai_mcp_tools_changed", std::move(args));
    }
  }

  void stop() {
    if (stopped_.exchange(true)) return;
    json::Value args(json::Object{});
    args.push_member("serverId", server_id_);
    args.push_member("disable", false);
    call_printed("ai_mcp_stop", std::move(args));
  }

  void wait_idle() { outstanding_.wait_idle(); }

 private:
  void handle(const std::string& event_text) {
    std::string printed;
    json::Writer(printed).begin_object().key("channel").raw(event_text).end_object();
    output_.line(std::move(printed));
    auto event = json::read(event_text);
    if (!event) return;
    const std::string& kind = event->find("kind")->as_string();
    const std::string& connection = event->find("connectionId")->as_string();
    if (kind == "opened" || kind == "closed") {
      std::lock_guard lock(mutex_);
      if (kind == "opened") {
        open_.insert(connection);
      } else {
        open_.erase(connection);
      }
      return;
    }
    std::optional<std::string> response = answer(event->find("message")->as_string());
    json::Value args(json::Object{});
    args.push_member("serverId", event->find("serverId")->as_string());
    args.push_member("connectionId", connection);
    args.push_member("sequence", event->find("sequence")->as_u64());
    args.push_member("response", response ? json::Value(*response) : json::Value());
    call("ai_mcp_finish", std::move(args), [this](bool ok, const std::string& text) {
      if (ok) return;
      std::string line;
      json::Writer(line)
          .begin_object()
          .key("cmd")
          .string("ai_mcp_finish")
          .key("ok")
          .boolean(false)
          .key("error")
          .raw(text)
          .end_object();
      output_.line(std::move(line));
    });
  }

  host::headless::HeadlessApp app_;
  lib::Dispatcher dispatcher_{app_, runtime::shared_runtime()};
  Output output_;
  Outstanding outstanding_;
  std::string server_id_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> events_;
  std::set<std::string> open_;
};

}  // namespace

constexpr char kUsage[] =
    "usage: cz-mcp-host [--help] [--version]\n"
    "\n"
    "The application's MCP side without a window: starts the MCP broker with the real\n"
    "command bodies and a scripted page that serves one tool, \"echo\". An outside MCP\n"
    "client then starts `corvane-zozi --mcp-stdio` with CORVANE_MCP_TOKEN and\n"
    "CORVANE_MCP_RUNTIME_FILE set from the first line.\n"
    "\n"
    "Standard output: first the ai_mcp_start reply, {\"ok\":true,\"value\":{\"token\":...,\n"
    "\"runtimeFile\":...}}, then one line per connection event and command answer.\n"
    "Standard input, one word a line: tools_changed, stop. The broker runs until\n"
    "standard input ends, so keep it open (e.g. a FIFO) when starting it in the background.\n"
    "\n"
    "  --help     print this text and exit (no broker is started)\n"
    "  --version  print the version and exit\n"
    "\n"
    "Variables:\n"
    "  CORVANE_WORKSPACE_ROOT  workspace folder (absolute path; required), where the broker\n"
    "                          writes its runtime file\n";

int main(int argc, char** argv) {
  namespace cz_invoke = corvane_zozi_tools::cz_invoke;
  if (argc > 1) {
    if (cz_invoke::answered_help_or_version("cz-mcp-host", argv[1], kUsage)) return 0;
    return cz_invoke::refused_option("cz-mcp-host", argv[1]);
  }
  if (std::getenv("CORVANE_WORKSPACE_ROOT") == nullptr) {
    std::fprintf(stderr, "cz-mcp-host: CORVANE_WORKSPACE_ROOT must name the storage folder\n");
    return cz_invoke::kFailedStartStatus;
  }
  // Leaked on purpose: detached threads use it until the process ends.
  auto* host = new Host();
  if (!host->start()) return 1;
  host->run_interface();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "tools_changed") {
      host->tools_changed();
    } else if (line == "stop") {
      host->stop();
    } else if (!line.empty()) {
      std::fprintf(stderr, "cz-mcp-host: unknown command %s\n", line.c_str());
    }
  }
  host->stop();
  host->wait_idle();
  std::fflush(stdout);
  _exit(0);
}
