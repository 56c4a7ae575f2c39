/*
 * Reads and writes the small JSON records of the MCP side: preferences, the runtime endpoint and
 * the three pairing messages in both directions, runtime info and connection events in writing
 * only. Decoding is driven by constant tables that bind a key to a reader and a member, handed to
 * one shared document decoder. Encoding is written out by hand, key by key. The key names thus
 * stand in two places, and renaming one means changing its table and its encoder together.
 */
#include "contracts/mcp_records.h"

#include <array>

#include "contracts/record_fields.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {

namespace {

namespace f = fields;

// The version found in the text is stored in the record like any other field; comparing it with
// kMcpRecordVersion is left to the caller.
constexpr f::Rules<Preferences, 2> kPreferencesRules{{
    {"version", true, &f::take_unsigned<Preferences, std::uint8_t, &Preferences::version>},
    {"enabled", true, &f::take_bool<Preferences, &Preferences::enabled>},
}};

// The port is read into the same 16-bit type that encode_runtime_endpoint takes, so a written port
// fits when read back.
constexpr f::Rules<RuntimeEndpoint, 3> kRuntimeRules{{
    {"version", true, &f::take_unsigned<RuntimeEndpoint, std::uint8_t, &RuntimeEndpoint::version>},
    {"serverId", true, &f::take_string<RuntimeEndpoint, &RuntimeEndpoint::server_id>},
    {"port", true, &f::take_unsigned<RuntimeEndpoint, std::uint16_t, &RuntimeEndpoint::port>},
}};

constexpr f::Rules<PairingHello, 2> kPairingHelloRules{{
    {"version", true, &f::take_unsigned<PairingHello, std::uint8_t, &PairingHello::version>},
    {"nonce", true, &f::take_string<PairingHello, &PairingHello::nonce>},
}};

constexpr f::Rules<PairingChallenge, 2> kPairingChallengeRules{{
    {"nonce", true, &f::take_string<PairingChallenge, &PairingChallenge::nonce>},
    {"proof", true, &f::take_string<PairingChallenge, &PairingChallenge::proof>},
}};

constexpr f::Rules<PairingProof, 1> kPairingProofRules{{
    {"proof", true, &f::take_string<PairingProof, &PairingProof::proof>},
}};

// The switch has no default, so compilers that check enum switches can warn about a new
// enumerator. The return after it covers a value outside the enumerators and reports it as
// "closed".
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

Result<PairingHello, std::string> decode_pairing_hello(std::string_view line) {
  return f::decode_document(line, "PairingHello", kPairingHelloRules);
}

Result<PairingChallenge, std::string> decode_pairing_challenge(std::string_view line) {
  return f::decode_document(line, "PairingChallenge", kPairingChallengeRules);
}

Result<PairingProof, std::string> decode_pairing_proof(std::string_view line) {
  return f::decode_document(line, "PairingProof", kPairingProofRules);
}

// Takes just the flag, because the version is stamped here from the constant and a caller cannot
// write a different one.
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

// Stamps kPairingVersion, not the record version used for the stored documents, so the two can
// change independently. No line end is appended; the caller has to add one if messages are sent as
// lines.
std::string encode_pairing_hello(std::string_view nonce) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("nonce").string(nonce);
  out.key("version").u64(kPairingVersion);
  out.end_object();
  return text;
}

// The challenge and the proof carry no version; of the pairing messages, the hello alone does.
std::string encode_pairing_challenge(std::string_view nonce, std::string_view proof) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("nonce").string(nonce);
  out.key("proof").string(proof);
  out.end_object();
  return text;
}

std::string encode_pairing_proof(std::string_view proof) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("proof").string(proof);
  out.end_object();
  return text;
}

// The token goes into the text as it is, so the result needs the same care as the token and does
// not belong in a log.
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
  // The message key is present for each kind of event: null when there is no message, "" when it
  // is empty. A message that is itself JSON is written as a string, not as a nested object.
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
