#include "contracts/mcp_records.h"

#include <array>

#include "contracts/record_fields.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {

namespace {

namespace f = fields;

constexpr f::Rules<Preferences, 2> kPreferencesRules{{
    {"version", true, &f::take_unsigned<Preferences, std::uint8_t, &Preferences::version>},
    {"enabled", true, &f::take_bool<Preferences, &Preferences::enabled>},
}};

constexpr f::Rules<RuntimeEndpoint, 3> kRuntimeRules{{
    {"version", true, &f::take_unsigned<RuntimeEndpoint, std::uint8_t, &RuntimeEndpoint::version>},
    {"serverId", true, &f::take_string<RuntimeEndpoint, &RuntimeEndpoint::server_id>},
    {"port", true, &f::take_unsigned<RuntimeEndpoint, std::uint16_t, &RuntimeEndpoint::port>},
}};

constexpr f::Rules<Pairing, 2> kPairingRules{{
    {"version", true, &f::take_unsigned<Pairing, std::uint8_t, &Pairing::version>},
    {"token", true, &f::take_string<Pairing, &Pairing::token>},
}};

std::string_view kind_text(McpConnectionKind kind) {
  switch (kind) {
    case McpConnectionKind::opened:
      return "opened";
    case McpConnectionKind::message:
      return "message";
    case McpConnectionKind::closed:
      return "closed";
  }
  return "closed";
}

}  // namespace

Result<Preferences, std::string> decode_preferences(std::string_view text) {
  return f::decode_document(text, "Preferences", kPreferencesRules);
}

Result<RuntimeEndpoint, std::string> decode_runtime_endpoint(std::string_view text) {
  return f::decode_document(text, "RuntimeEndpoint", kRuntimeRules);
}

Result<Pairing, std::string> decode_pairing(std::string_view line) {
  return f::decode_document(line, "Pairing", kPairingRules);
}

std::string encode_preferences(bool enabled) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("version").u64(kMcpRecordVersion);
  out.key("enabled").boolean(enabled);
  out.end_object();
  return text;
}

std::string encode_runtime_endpoint(std::string_view server_id, std::uint16_t port) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("version").u64(kMcpRecordVersion);
  out.key("serverId").string(server_id);
  out.key("port").u64(port);
  out.end_object();
  return text;
}

std::string encode_pairing_line(std::string_view token) {
  // Built as a generic value and written in its value form, so the keys come
  // out in byte order.
  json::Value pairing(json::Object{});
  pairing.push_member("version", json::Value(static_cast<std::uint64_t>(kMcpRecordVersion)));
  pairing.push_member("token", json::Value(token));
  std::string line = json::write(pairing, json::KeyOrder::sorted);
  line.push_back('\n');
  return line;
}

std::string encode_mcp_runtime_info(const McpRuntimeInfo& info) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("serverId").string(info.server_id);
  out.key("port").u64(info.port);
  out.key("token").string(info.token);
  out.key("executable").string(info.executable);
  out.key("runtimeFile").string(info.runtime_file);
  out.end_object();
  return text;
}

std::string encode_mcp_connection_event(const McpConnectionEvent& event) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("serverId").string(event.server_id);
  out.key("connectionId").string(event.connection_id);
  out.key("kind").string(kind_text(event.kind));
  out.key("sequence").u64(event.sequence);
  out.key("message");
  if (event.message) {
    out.string(*event.message);
  } else {
    out.null();
  }
  out.end_object();
  return text;
}

}  // namespace corvane_zozi_lib::contracts
