// corvane_tdx::wire: request frames, the 16-byte response header, pairing of
// a response with its request, and zlib bodies with a hard output cap.
// Pure functions over bytes; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvane_tdx/wire/tdx_error.h"

namespace corvane_tdx {

using Bytes = std::vector<std::uint8_t>;

struct ResponseHeader {
  std::uint32_t sequence = 0;
  std::uint16_t command = 0;
  std::size_t wire_size = 0;   // body bytes that follow the header
  std::size_t plain_size = 0;  // body bytes after decompression

  bool operator==(const ResponseHeader&) const = default;
};

namespace wire {

inline constexpr std::uint8_t kFrameMarker = 0x0C;
inline constexpr std::size_t kRequestHeaderSize = 12;
inline constexpr std::size_t kMaxRequestBody = 65533;  // body + 2 must fit a u16
inline constexpr std::size_t kResponseHeaderSize = 16;
inline constexpr std::uint32_t kResponseMagic = 7654321;  // 0x0074CBB1

inline constexpr std::uint16_t kCmdSetup = 0x000D;
inline constexpr std::uint16_t kCmdExRights = 0x000F;
inline constexpr std::uint16_t kCmdSecurityCount = 0x044E;
inline constexpr std::uint16_t kCmdSecurityList = 0x0450;
inline constexpr std::uint16_t kCmdBars = 0x052D;
inline constexpr std::uint16_t kCmdQuotes = 0x053E;
inline constexpr std::uint16_t kCmdTransactions = 0x0FC5;

// The whole frame, built in one allocation of its exact size.
// InvalidArgument "request body is too large: N bytes" past 65533 bytes.
TdxResult<Bytes> encode_frame(std::uint8_t marker, std::uint32_t sequence, std::uint16_t command,
                              std::span<const std::uint8_t> body);

// Frame "unexpected response magic 0x%08x" when the magic is wrong.
TdxResult<ResponseHeader> parse_response_header(std::span<const std::uint8_t, kResponseHeaderSize> bytes);

// The pairing rule: nothing when the header answers this request, else the
// Frame error "response for sequence … command 0x… does not match request …".
std::optional<TdxError> pairing_error(const ResponseHeader& header, std::uint32_t request_sequence,
                                      std::uint16_t request_command);

// The plain body: the same buffer when wire_size == plain_size, otherwise
// the zlib stream inflated into at most plain_size + 1 bytes. Frame errors:
// "response body length is invalid", "zlib: …", "decompressed N bytes,
// header declared P".
TdxResult<Bytes> decode_body(const ResponseHeader& header, Bytes&& body);

}  // namespace wire
}  // namespace corvane_tdx
