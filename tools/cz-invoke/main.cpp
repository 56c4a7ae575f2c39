// cz-invoke: drives the real command dispatcher and state objects without a
// window. Reads one call per line on standard input,
//   {"cmd": "<name>", "args": {...}, "window": "main", "id": <any>}
// ("args" defaults to {}, "window" to "main"; "window": null calls from a web
// view that is not a window; "raw": true sends a byte body instead of JSON;
// "id" is echoed back), and prints one line per answer,
//   {"ok": true, "value": ...} or {"ok": false, "error": ...}
// plus one line per emitted event, {"event": "<name>", "payload": ...}.
// Task commands answer when they finish, so answers may come out of order.
// Exits after standard input ends and every call has been answered.
//
// --fake-providers: the market router serves the six built-in provider ids
// from the fake-provider kit instead of the real venues.
//
// CORVANE_TEST_TDX_HOSTS=host:port[,host:port...]: the TDX quote hosts to use
// in place of the built-in table (a fake host on 127.0.0.1 in tests). Only
// this tool reads it; it reaches the TDX code through
// market_data::tdx::use_host_table, and is also kept as the application
// state market_data::hosts::HostTable.
//
// --live: the built-in public hosts and venue endpoints are used for every
// venue whose CORVANE_TEST_* variable is unset. Without it such a venue
// answers at once with an error naming the variable (offline.h), so a
// forgotten variable never sends traffic outside the machine.
//
// CORVANE_TEST_PICK_DIR=<folder>: the folder picker answers every pick with
// this folder; set but empty, as if the user cancelled. Unset, no picker is
// attached (a pick answers "data_picker_cancelled").
//
// CORVANE_TEST_BINANCE_SPOT_REST, CORVANE_TEST_BINANCE_USDM_REST,
// CORVANE_TEST_BINANCE_SPOT_WS, CORVANE_TEST_BINANCE_USDM_WS: base URLs
// (scheme, host and port) of the Binance REST and stream endpoints to use in
// place of the public ones (once one of a provider's is set, the others point
// at a closed local port); CORVANE_TEST_CA_FILE: PEM roots that replace the
// built-in root set and the system store for them. Only this tool reads them;
// they reach the Binance providers as constructor arguments.
//
// CORVANE_TEST_OKX_REST (scheme, host and port; "/api/v5/..." is appended)
// and CORVANE_TEST_OKX_WS (the base of "/ws/v5/public" and
// "/ws/v5/business"): the OKX endpoints of both OKX providers, trusting
// CORVANE_TEST_CA_FILE the same way.
//
// CORVANE_TEST_CREDENTIAL_STORE=memory: the AI key profile is kept in an
// in-memory credential store for the life of this process instead of the
// desktop's keyring.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_api/api_state.h"
#include "cz-invoke/command_line.h"
#include "cz-invoke/line_output.h"
#include "cz-invoke/offline.h"
#include "fake_providers/fake_providers.h"
#include "host/headless/headless_app.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lib/app_config.h"
#include "lib/app_states.h"
#include "lib/dispatcher.h"
#include "market_providers/builtin.h"
#include "market_router/market_router.h"
#include "platform/credential_store.h"
#include "runtime/task_runtime.h"

namespace {

using namespace corvane_zozi_lib;
namespace cz_invoke = corvane_zozi_tools::cz_invoke;
using cz_invoke::Output;
using cz_invoke::Outstanding;

// {"id":…,"ok":true,"value":…} written around the reply in its own buffer:
// replies keep room for it (json::kReplyEnvelopeBytes), so a reply of
// megabytes is not copied into a second one.
std::string answer_line(bool ok, std::string json_text, const json::Value* id) {
  std::string head = "{";
  if (id) {
    head += "\"id\":";
    json::write_to(head, *id);
    head += ',';
  }
  head += ok ? "\"ok\":true,\"value\":" : "\"ok\":false,\"error\":";
  json_text.insert(0, head);
  json_text.push_back('}');
  return json_text;
}

// Answers every pick at once with one folder, or none for an empty text.
std::string tool_error(const std::string& reason) {
  std::string text;
  json::append_string(text, "cz-invoke: " + reason);
  return answer_line(false, text, nullptr);
}

}  // namespace

constexpr char kUsage[] =
    "usage: cz-invoke [--fake-providers] [--live] [--help] [--version]\n"
    "\n"
    "Runs the real command dispatcher and state objects without a window. Reads one\n"
    "call per line on standard input,\n"
    "  {\"cmd\": \"<name>\", \"args\": {...}, \"window\": \"main\", \"raw\": false, \"id\": <any>}\n"
    "and prints one line per answer, {\"ok\": true, \"value\": ...} or {\"ok\": false, \"error\": ...}\n"
    "(with the call's \"id\"), and one per event, {\"event\": ..., \"payload\": ...}. Answers come\n"
    "in the order the calls finish. Exits once standard input has ended and every call is answered.\n"
    "\n"
    "  --fake-providers  serve the six provider ids from in-process fakes\n"
    "  --live            let providers whose test variable is unset reach the real venues\n"
    "  --help            print this text and exit\n"
    "  --version         print the version and exit\n"
    "\n"
    "Variables:\n"
    "  CORVANE_WORKSPACE_ROOT          workspace folder (absolute path)\n"
    "  CORVANE_TEST_PICK_DIR           folder every folder pick answers with (empty: cancelled)\n"
    "  CORVANE_TEST_TDX_HOSTS          TDX quote hosts, e.g. 127.0.0.1:7709 (build/bin/fake-tdx)\n"
    "  CORVANE_TEST_BINANCE_SPOT_REST, CORVANE_TEST_BINANCE_SPOT_WS, CORVANE_TEST_BINANCE_USDM_REST,\n"
    "  CORVANE_TEST_BINANCE_USDM_WS    Binance endpoints (build/bin/fake-binance)\n"
    "  CORVANE_TEST_OKX_REST, CORVANE_TEST_OKX_WS  OKX endpoints\n"
    "  CORVANE_TEST_CA_FILE            PEM roots trusted instead of the built-in set\n"
    "  CORVANE_POLYMARKET_GATEWAY_URL  Polymarket gateway (build/bin/fake-polymarket)\n"
    "  CORVANE_TEST_CREDENTIAL_STORE   \"memory\": the AI key profile kept in memory, not the keyring\n"
    "  CORVANE_RESULT_ROOT             folder for AI result files\n";

int main(int argc, char** argv) {
  bool use_fakes = false;
  bool live = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--fake-providers") {
      use_fakes = true;
    } else if (arg == "--live") {
      live = true;
    } else if (cz_invoke::answered_help_or_version("cz-invoke", arg, kUsage)) {
      return 0;
    } else {
      return cz_invoke::refused_option("cz-invoke", arg);
    }
  }

  Output output;
  Outstanding outstanding;

  host::headless::HeadlessApp app;
  // The market router over the built-in provider list (offline unless
  // --live), or over fakes of the six providers.
  auto builtin = cz_invoke::with_test_endpoints(market_providers::builtin_providers());
  if (!live) builtin = cz_invoke::offline_providers(std::move(builtin));
  auto router = use_fakes ? fake_providers::fake_router(fake_providers::builtin_fakes())
                          : market_router::builtin_registry(std::move(builtin));
  if (!router) {
    std::fprintf(stderr, "cz-invoke: %s\n", router.error().debug_text().c_str());
    return cz_invoke::kFailedStartStatus;
  }
  lib::register_states(app.states(), std::move(router).value());
  // The real TDX client answers recent trades and the host benchmark, except
  // when the fake providers stand in for every venue, or when it would reach
  // the public hosts without --live.
  if (!cz_invoke::attach_tdx(app.states(), use_fakes, live)) {
    std::fprintf(stderr, "cz-invoke: CORVANE_TEST_TDX_HOSTS names no host\n");
    return cz_invoke::kFailedStartStatus;
  }
  cz_invoke::attach_test_folder_picker(app.states());
  if (const char* store = std::getenv("CORVANE_TEST_CREDENTIAL_STORE")) {
    if (std::string_view(store) != "memory") {
      std::fprintf(stderr, "cz-invoke: CORVANE_TEST_CREDENTIAL_STORE takes only \"memory\"\n");
      return cz_invoke::kFailedStartStatus;
    }
    app.states().manage(std::make_shared<ai_api::ApiState>(ai_api::ApiServices(
                            std::make_shared<platform::MemoryCredentialStore>(), std::string(lib::kIdentifier))),
                        "ApiState");
  }
  lib::Dispatcher dispatcher(app, runtime::shared_runtime());
  app.set_handler(dispatcher.handler());
  app.on_event([&](std::string_view event, const std::string& payload) {
    std::string out;
    json::Writer(out).begin_object().key("event").string(event).key("payload").raw(payload).end_object();
    output.line(std::move(out));
  });
  app.on_channel_message([&](std::uint64_t channel, const std::string& message) {
    std::string out;
    json::Writer(out).begin_object().key("channel").u64(channel).key("message").raw(message).end_object();
    output.line(std::move(out));
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = json::read(line);
    if (!request) {
      output.line(tool_error("invalid request line: " + request.error().message));
      continue;
    }
    const json::Value* cmd = request->find("cmd");
    if (!cmd || !cmd->is_string()) {
      output.line(tool_error("a request needs \"cmd\" as a string"));
      continue;
    }
    const json::Value* id = request->find("id");
    auto id_copy = std::make_shared<json::Value>(id ? *id : json::Value());
    bool has_id = id != nullptr;

    host::CommandCall call{cmd->as_string(), json::Value(json::Object{}), false, std::string("main"),
                           host::Responder([&output, &outstanding, id_copy, has_id](bool ok, std::string text) {
                             output.line(answer_line(ok, std::move(text), has_id ? id_copy.get() : nullptr));
                             outstanding.done();
                           })};
    if (const json::Value* args = request->find("args")) call.args = *args;
    if (const json::Value* raw = request->find("raw"); raw && raw->is_bool() && raw->as_bool()) {
      call.raw_body = true;
      call.args = json::Value();
    }
    if (const json::Value* window = request->find("window")) {
      if (window->is_null()) {
        call.window_label.reset();
      } else if (window->is_string()) {
        call.window_label = window->as_string();
      } else {
        output.line(tool_error("\"window\" must be a string or null"));
        continue;
      }
    }
    outstanding.add();
    app.invoke(std::move(call));
  }
  outstanding.wait_idle();
  std::fflush(stdout);
  // Leave without running static destructors while runtime threads may still
  // be winding down.
  _exit(0);
}
