/*
 * Makes and checks the proofs by which the two ends of a connection show that they hold the same
 * token. A check recomputes the proof for the given role, nonces and ports and compares it with
 * the one offered, so both ends must pass the same transcript. A failed HMAC travels as an empty
 * proof, which the check refuses.
 */
#include "ai_mcp/broker/pairing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

namespace corvane_zozi_lib::ai_mcp {

namespace {

constexpr std::size_t kNonceBytes = 32;
constexpr std::size_t kHexDigits = 2 * kNonceBytes;  // of a nonce and of a proof (SHA-256)
// The label is part of the authenticated message, so two ends with different labels refuse each
// other's proofs.
constexpr std::string_view kProofLabel = "corvane-zozi mcp pairing 2";

std::string_view role_text(PairingRole role) { return role == PairingRole::broker ? "broker" : "bridge"; }

}  // namespace

bool is_pairing_nonce(std::string_view text) {
  return text.size() == kHexDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string, std::error_code> fresh_pairing_nonce(RandomSource source) {
  return random_hex(source, kNonceBytes);
}

std::string pairing_proof(std::string_view token, PairingRole role, const PairingTranscript& transcript) {
  std::string message(kProofLabel);
  // Field order and separators are part of the proof: ports 80 and 443 end the message in
  // "|80|443", while 804 and 43 end it in "|804|43", although the digits alone are equal.
  for (std::string_view part : {role_text(role), transcript.bridge_nonce, transcript.broker_nonce}) {
    message.push_back('|');
    message.append(part);
  }
  for (std::uint16_t port : {transcript.bridge_port, transcript.broker_port}) {
    message.push_back('|');
    message.append(std::to_string(port));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (::HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &length) == nullptr) {
    return std::string();  // matches no offered proof
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string proof;
  proof.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    proof.push_back(kDigits[mac[i] >> 4]);
    proof.push_back(kDigits[mac[i] & 0x0f]);
  }
  return proof;
}

bool pairing_proof_matches(std::string_view offered, std::string_view token, PairingRole role,
                           const PairingTranscript& transcript) {
  const std::string expected = pairing_proof(token, role, transcript);
  // The size test turns away the empty proof of a failed HMAC even when the offer is empty too,
  // and keeps the comparison within both buffers.
  if (expected.size() != kHexDigits || offered.size() != kHexDigits) return false;
  return ::CRYPTO_memcmp(offered.data(), expected.data(), kHexDigits) == 0;
}

void release_pairing_thread_state() { ::OPENSSL_thread_stop(); }

}  // namespace corvane_zozi_lib::ai_mcp
