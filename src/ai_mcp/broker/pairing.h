// ai_mcp/broker: the pairing handshake of a loopback connection, shared by
// the broker and the stdio bridge. The token never crosses the socket: each
// side proves that it holds it, over fresh nonces from both sides and the
// connection's two ports, before the other trusts it.
//
// Lines (UTF-8, LF-terminated, each at most kPairingLineLimit bytes; each
// side gives the whole exchange kPairingDeadline; one attempt: any failure
// ends the connection, and the broker writes nothing on a failure):
//   1. bridge -> broker  {"nonce":"<Nc>","version":2}
//   2. broker -> bridge  {"nonce":"<Nb>","proof":"<broker proof>"}
//   3. bridge -> broker  {"proof":"<bridge proof>"}, sent only once the
//                        broker's proof has been checked
//   4. broker -> bridge  {"ready":1}, sent only once the bridge's proof has
//                        been checked
// after which tool lines flow both ways. In place of line 2 or line 4 the
// broker may refuse with {"error":"session_limit","limit":8}.
//
// Nc and Nb are 32 fresh bytes of the system's random source, written as 64
// lower-case hex digits. A proof is the lower-case hex of HMAC-SHA256 keyed
// by the token's 64 characters (exactly as held) over
//   "corvane-zozi mcp pairing 2|" role "|" Nc "|" Nb "|" bridge port "|" broker port
// with role "broker" or "bridge" and the ports in decimal: the bridge's
// (ephemeral) port and the broker's listening port, which both ends of a
// loopback connection see alike.
//
// Why this shape: the broker proves first, so a process squatting on a port
// that a stale runtime file names learns a random nonce and nothing derived
// from the token; the role keeps one side's proof from being handed back as
// the other's; each side's fresh nonce makes a recorded exchange useless to
// replay against it; the ports bind the proofs to one TCP connection, so a
// process that relays lines between a bridge and the real broker over two
// connections cannot pass either proof on. Proofs are compared in constant
// time.
//
// Thread-safety: stateless, but the proofs leave per-thread state in the
// crypto library until the thread ends; a thread that goes on after pairing
// releases it at once, so that none is left behind should the process exit
// while the thread still runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "ai_mcp/broker/protocol.h"
#include "base/result.h"

namespace corvane_zozi_lib::ai_mcp {

enum class PairingRole { broker, bridge };

// What both proofs of one connection cover.
struct PairingTranscript {
  std::string_view bridge_nonce;
  std::string_view broker_nonce;
  std::uint16_t bridge_port = 0;
  std::uint16_t broker_port = 0;
};

// 64 lower-case hex digits: the form of every nonce and proof.
bool is_pairing_nonce(std::string_view text);

// A fresh nonce from `source`.
Result<std::string, std::error_code> fresh_pairing_nonce(RandomSource source);

// The proof of `role` for the transcript, keyed by `token`.
std::string pairing_proof(std::string_view token, PairingRole role, const PairingTranscript& transcript);

// Whether `offered` is that proof. Every byte is compared whatever the
// first difference, so the time taken tells nothing about the proof.
bool pairing_proof_matches(std::string_view offered, std::string_view token, PairingRole role,
                           const PairingTranscript& transcript);

// Frees the calling thread's crypto state; call once the thread has no more
// proofs to make or check.
void release_pairing_thread_state();

}  // namespace corvane_zozi_lib::ai_mcp
