// ai_mcp/broker: the loopback protocol's fixed lines and limits, shared by
// the broker and the stdio bridge. This is the one home of every MCP wire
// limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace corvane_zozi_lib::ai_mcp {

using namespace std::chrono_literals;

// Paired connections at once; a client beyond them is refused.
inline constexpr std::size_t kMaxPeers = 8;
// Connections still pairing at once; a new one evicts the oldest of them.
inline constexpr std::size_t kMaxUnpaired = 4;
// Pairing lines: the byte limit of each, and the time either side gives the
// whole handshake (pairing.h).
inline constexpr std::size_t kPairingLineLimit = 1024;
inline constexpr std::chrono::milliseconds kPairingDeadline = 3s;
// The longest a started line may go without new bytes. A sender that stops
// mid-line is cut off; a 16 MiB line that crosses a busy machine in many
// small reads is not, however long the whole line takes.
inline constexpr std::chrono::milliseconds kLineTime = 3s;
// Lines a client may send after pairing, and the broker's answers.
inline constexpr std::size_t kClientLineLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kReplyLimit = 4 * 1024 * 1024;
// At most this many lines per rate window, and outstanding at once.
inline constexpr std::size_t kRateLines = 60;
inline constexpr std::chrono::milliseconds kRateWindow = 1s;
inline constexpr std::size_t kMaxPending = 8;
// Bytes of a connection's lines the interface has not finished yet: one
// line of the largest size, or several smaller ones, are in flight at once.
inline constexpr std::size_t kMaxPendingBytes = kClientLineLimit;
// Remembered string ids hold 1 to this many UTF-16 code units.
inline constexpr std::size_t kMaxStringIdUnits = 128;
// Socket timing: how often a silent reader looks at its flags, how long a
// write may wait for the client, how often an idle listener is polled.
inline constexpr std::chrono::milliseconds kReadPoll = 250ms;
inline constexpr std::chrono::milliseconds kWriteStall = 1s;
inline constexpr std::chrono::milliseconds kAcceptPoll = 25ms;
// Per-connection read buffer.
inline constexpr std::size_t kReadBufferBytes = 8192;

// The JSON-RPC errors the broker answers itself, with the line's id when it
// can be read: a line its reader refuses or one over kClientLineLimit, and a
// line over the rate or outstanding limit. The connection stays open after each.
inline constexpr int kParseErrorCode = -32700;
inline constexpr std::string_view kParseErrorMessage = "Parse error";
// A line over kClientLineLimit: the parse error the interface gives a request
// text over its own limit of the same size.
inline constexpr std::string_view kOversizedLineMessage = "Invalid or oversized JSON";
inline constexpr int kLimitErrorCode = -32000;
inline constexpr std::string_view kRateLimitedMessage = "Too many requests: line rate limit exceeded";
inline constexpr std::string_view kTooManyPendingMessage = "Too many requests in progress";

inline constexpr std::string_view kReadyLine = "{\"ready\":1}";
inline constexpr std::string_view kSessionLimitLine = "{\"error\":\"session_limit\",\"limit\":8}";
inline constexpr std::string_view kToolsChangedLine =
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}";

// Exactly 64 ASCII hexadecimal digits, either case.
bool is_pairing_token(std::string_view text);
// Exactly `digits` ASCII hexadecimal digits, either case.
bool is_hex_digits(std::string_view text, std::size_t digits);

// Where random identifiers and tokens come from (the system's source in the
// program; a seam for tests).
using RandomSource = Result<Unit, std::error_code> (*)(std::span<std::uint8_t> out);
// `bytes` random bytes as lower-case hex, two digits per byte, high half first.
Result<std::string, std::error_code> random_hex(RandomSource source, std::size_t bytes);

}  // namespace corvane_zozi_lib::ai_mcp
