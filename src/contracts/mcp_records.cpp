#include "contracts/mcp_records.h"

#include <array>
#include <limits>

#include "contracts/record_fields.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {

namespace {

using fields::FieldSet;
using fields::RecordShape;

constexpr std::array<std::string_view, 2> kPreferencesFields = {"version", "enabled"};
constexpr std::array<std::string_view, 3> kRuntimeFields = {"version", "serverId", "port"};
constexpr std::array<std::string_view, 2> kPairingFields = {"version", "token"};

constexpr std::uint64_t kU8Max = std::numeric_limits<std::uint8_t>::max();
constexpr std::uint64_t kU16Max = std::numeric_limits<std::uint16_t>::max();

// Stored documents and the pairing line: a key given twice is refused at every level.
Result<json::Value, std::string> read_document(std::string_view text) {
  auto document = json::read(text, json::ReadOptions::refuse_duplicates());
  if (!document.ok()) return make_err(std::move(document.error().message));
  return std::move(document).value();
}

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
  CZ_FIELD_TRY(document, read_document(text));
  CZ_FIELD_TRY(set, FieldSet::collect(document, RecordShape{"Preferences", kPreferencesFields}, ""));
  CZ_FIELD_TRY(version, fields::required_unsigned(set, 0, kU8Max, "u8"));
  CZ_FIELD_TRY(enabled, fields::required_bool(set, 1));
  return Preferences{static_cast<std::uint8_t>(version), enabled};
}

Result<RuntimeEndpoint, std::string> decode_runtime_endpoint(std::string_view text) {
  CZ_FIELD_TRY(document, read_document(text));
  CZ_FIELD_TRY(set, FieldSet::collect(document, RecordShape{"RuntimeEndpoint", kRuntimeFields}, ""));
  CZ_FIELD_TRY(version, fields::required_unsigned(set, 0, kU8Max, "u8"));
  CZ_FIELD_TRY(server_id, fields::required_string(set, 1));
  CZ_FIELD_TRY(port, fields::required_unsigned(set, 2, kU16Max, "u16"));
  return RuntimeEndpoint{static_cast<std::uint8_t>(version), std::move(server_id), static_cast<std::uint16_t>(port)};
}

Result<Pairing, std::string> decode_pairing(std::string_view line) {
  CZ_FIELD_TRY(document, read_document(line));
  CZ_FIELD_TRY(set, FieldSet::collect(document, RecordShape{"Pairing", kPairingFields}, ""));
  CZ_FIELD_TRY(version, fields::required_unsigned(set, 0, kU8Max, "u8"));
  CZ_FIELD_TRY(token, fields::required_string(set, 1));
  return Pairing{static_cast<std::uint8_t>(version), std::move(token)};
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
