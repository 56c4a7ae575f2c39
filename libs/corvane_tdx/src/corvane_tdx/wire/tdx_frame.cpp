/*
 * Builds request frames and takes apart the replies, using little-endian integers throughout. A
 * reply goes through three steps in order: parse_response_header checks the magic and reads the
 * fields, pairing_error compares them with the request, and decode_body turns the bytes after the
 * header into the plain body. The sizes read in the first step steer the last one, which inflates
 * only when they differ. No state is kept between calls, and failures come back as error values.
 */
#include "corvane_tdx/wire/tdx_frame.h"

#include <zlib.h>

#include <cstdio>
#include <string>

namespace corvane_tdx::wire {

namespace {

// Low byte first: 0x044E is stored as 4E 04.
void put_u16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
}

// Shifts by 0, 8, 16 and 24 bits, so 7654321 (0x0074CBB1) is stored as B1 CB 74 00.
void put_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint16_t get_u16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(in[0] | (static_cast<unsigned>(in[1]) << 8));
}

// Each byte is widened to 32 bits unsigned before the shift; as a promoted int, a top byte of 0x80
// or more would be shifted into the sign bit.
std::uint32_t get_u32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
         (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

// `digits` is a minimum width padded with zeros: 0x44E with 4 digits gives "044e". A 32-bit value
// needs at most 8 digits, which fits the buffer at the widths used here.
std::string hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*x", digits, static_cast<unsigned>(value));
  return text;
}

// Inflates an RFC 1950 stream into at most `cap` bytes. On failure returns
// the decompressor's message.
Result<Bytes, std::string> inflate_capped(const Bytes& input, std::size_t cap) {
  // Zeroed fields make zlib use its default allocator and start with no input.
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    return Err<std::string>{stream.msg != nullptr ? stream.msg : "cannot start the decompressor"};
  }
  Bytes out(cap);
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(cap);
  std::string failure;
  for (;;) {
    const int rc = inflate(&stream, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    // A full output buffer is the cap, never an error: the size check
    // after us reports it.
    if (stream.avail_out == 0) break;
    // Progress was made but the stream has not ended. Once the input is used up, the next call can
    // do nothing and returns Z_BUF_ERROR, which is how a truncated stream shows itself.
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      failure = "incomplete deflate stream";
    } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
      failure = "corrupt deflate stream";
    } else if (rc == Z_MEM_ERROR) {
      failure = "out of memory";
    } else {
      failure = stream.msg != nullptr ? stream.msg : "inflate failed";
    }
    break;
  }
  const std::size_t produced = cap - stream.avail_out;
  // Reached on success and failure alike, so the decompressor's state is released before either
  // return.
  inflateEnd(&stream);
  if (!failure.empty()) return Err<std::string>{std::move(failure)};
  out.resize(produced);
  return out;
}

}  // namespace

TdxResult<Bytes> encode_frame(std::uint8_t marker, std::uint32_t sequence, std::uint16_t command,
                              std::span<const std::uint8_t> body) {
  if (body.size() > kMaxRequestBody) {
    return tdx_err(TdxError::invalid_argument("request body is too large: " + std::to_string(body.size()) + " bytes"));
  }
  Bytes frame(kRequestHeaderSize + body.size());
  // The length counts the two command bytes as well as the body. A 3-byte body gives a 15-byte
  // frame with 5 in both length fields; the largest body, 65533, gives 65535, the top of a u16.
  const auto length = static_cast<std::uint16_t>(body.size() + 2);
  frame[0] = marker;
  put_u32(&frame[1], sequence);
  frame[5] = 0x01;
  put_u16(&frame[6], length);
  put_u16(&frame[8], length);
  put_u16(&frame[10], command);
  if (!body.empty()) std::copy(body.begin(), body.end(), frame.begin() + kRequestHeaderSize);
  return frame;
}

TdxResult<ResponseHeader> parse_response_header(std::span<const std::uint8_t, kResponseHeaderSize> bytes) {
  const std::uint32_t magic = get_u32(&bytes[0]);
  if (magic != kResponseMagic) {
    return tdx_err(TdxError::frame("unexpected response magic 0x" + hex(magic, 8)));
  }
  ResponseHeader header;
  // Bytes 4 and 9 are skipped. The fixed span extent of 16 keeps the last read, bytes 14 and 15,
  // in range.
  header.sequence = get_u32(&bytes[5]);
  header.command = get_u16(&bytes[10]);
  header.wire_size = get_u16(&bytes[12]);
  header.plain_size = get_u16(&bytes[14]);
  return header;
}

std::optional<TdxError> pairing_error(const ResponseHeader& header, std::uint32_t request_sequence,
                                      std::uint16_t request_command) {
  // Both fields must match, so a late reply to an earlier request with the same command is still
  // refused by its sequence.
  if (header.sequence == request_sequence && header.command == request_command) return std::nullopt;
  return TdxError::frame("response for sequence " + std::to_string(header.sequence) + " command 0x" +
                         hex(header.command, 4) + " does not match request " + std::to_string(request_sequence) +
                         " 0x" + hex(request_command, 4));
}

TdxResult<Bytes> decode_body(const ResponseHeader& header, Bytes&& body) {
  Bytes owned = std::move(body);
  // Sizes come from u16 fields; a hand-made header above that is refused
  // like any other size that does not fit.
  if (owned.size() != header.wire_size || header.plain_size > 0xFFFF) {
    return tdx_err(TdxError::frame("response body length is invalid"));
  }
  // Equal sizes are the sign of a body sent uncompressed; nothing else marks it.
  if (header.wire_size == header.plain_size) return owned;
  // The spare byte tells an exact fit from an overrun. With 100 declared, a good stream leaves one
  // byte free and reaches its end, while one that expands to 5000 stops at 101 and fails the size
  // check.
  auto inflated = inflate_capped(owned, header.plain_size + 1);
  if (!inflated) return tdx_err(TdxError::frame("zlib: " + inflated.error()));
  if (inflated->size() != header.plain_size) {
    return tdx_err(TdxError::frame("decompressed " + std::to_string(inflated->size()) + " bytes, header declared " +
                                   std::to_string(header.plain_size)));
  }
  return std::move(inflated).value();
}

}  // namespace corvane_tdx::wire
