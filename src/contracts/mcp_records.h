// contracts: the records of the MCP brokering - the preference and runtime
// files, the three pairing lines (the handshake itself is
// ai_mcp/broker/pairing.h), the ai_mcp_start reply and the connection events
// sent to the user interface. Stored documents and pairing lines are decoded
// from their text with a repeated key refused; decoders check structure and
// JSON types only (versions, ids, ports, nonces and proofs are checked by the
// MCP bridge) and their reasons never hold a string value, so nothing secret
// can leak into a message. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane_zozi_lib::contracts {

// Version written into every MCP document.
inline constexpr std::uint8_t kMcpRecordVersion = 1;
// Version of the pairing handshake, sent in a client's first line.
inline constexpr std::uint8_t kPairingVersion = 2;

// Content of "mcp-preferences-v1.json".
struct Preferences {
  std::uint8_t version = kMcpRecordVersion;
  bool enabled = false;

  bool operator==(const Preferences&) const = default;
};

// Content of "mcp-runtime-v1.json": where the running broker listens.
struct RuntimeEndpoint {
  std::uint8_t version = kMcpRecordVersion;
  std::string server_id;  // 32 hex digits
  std::uint16_t port = 0;

  bool operator==(const RuntimeEndpoint&) const = default;
};

// The first line of a broker connection: the client's fresh nonce.
struct PairingHello {
  std::uint8_t version = kPairingVersion;
  std::string nonce;  // 64 hex digits; any string decodes

  bool operator==(const PairingHello&) const = default;
};

// The broker's answer to a hello: its own fresh nonce and its proof.
struct PairingChallenge {
  std::string nonce;
  std::string proof;

  bool operator==(const PairingChallenge&) const = default;
};

// The client's second line: its proof.
struct PairingProof {
  std::string proof;

  bool operator==(const PairingProof&) const = default;
};

// Reply of ai_mcp_start (output only).
struct McpRuntimeInfo {
  std::string server_id;
  std::uint16_t port = 0;
  std::string token;
  std::string executable;
  std::string runtime_file;
};

enum class McpConnectionKind { opened, message, closed };

// One channel message to the user interface (output only).
struct McpConnectionEvent {
  std::string server_id;
  std::string connection_id;  // decimal number as text
  McpConnectionKind kind = McpConnectionKind::opened;
  std::uint64_t sequence = 0;          // 0 for opened and closed; 1, 2, ... for messages
  std::optional<std::string> message;  // the received line, for kind message
};

// Decoders from the document or line text (whitespace around tokens allowed,
// nothing but whitespace after the value). Versions are returned as read.
Result<Preferences, std::string> decode_preferences(std::string_view text);
Result<RuntimeEndpoint, std::string> decode_runtime_endpoint(std::string_view text);
Result<PairingHello, std::string> decode_pairing_hello(std::string_view line);
Result<PairingChallenge, std::string> decode_pairing_challenge(std::string_view line);
Result<PairingProof, std::string> decode_pairing_proof(std::string_view line);

// Writers. The stored documents always carry version 1 and end without a line feed.
std::string encode_preferences(bool enabled);
std::string encode_runtime_endpoint(std::string_view server_id, std::uint16_t port);
// The pairing lines, compact, without their line feed. The hello carries
// version kPairingVersion.
std::string encode_pairing_hello(std::string_view nonce);
std::string encode_pairing_challenge(std::string_view nonce, std::string_view proof);
std::string encode_pairing_proof(std::string_view proof);
std::string encode_mcp_runtime_info(const McpRuntimeInfo& info);
std::string encode_mcp_connection_event(const McpConnectionEvent& event);

}  // namespace corvane_zozi_lib::contracts
