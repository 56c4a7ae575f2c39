// ai_mcp/broker: the line reader of the loopback protocol, shared by the
// broker's connections and both directions of the stdio bridge. Lines are
// UTF-8 and end with LF; one CR before the LF is dropped. Time limits: an
// optional deadline for the whole call, and kLineTime (3 s), the longest a
// started line may go without new bytes; a silent source is looked at every
// poll interval so the stop flag and the limits are honoured.
// A caller that can answer a line longer than its limit passes a sink for it:
// the line is then read to its end without being kept (its bytes go to the
// sink piece by piece, so memory stays bounded) and reported as too_long,
// and the next call reads the next line.
// Thread-safety: a reader is used by one thread; the stop flag may be set
// from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "ai_mcp/broker/protocol.h"
#include "base/result.h"
#include "platform/loopback.h"

namespace corvane_zozi_lib::ai_mcp {

// What a line may hold.
enum class LineText { utf8, any_bytes };

enum class LineError {
  aborted,         // the stop flag was set
  timed_out,       // the deadline passed, or a started line went silent for longer than the line time
  unexpected_end,  // the stream ended inside a line
  invalid_data,    // longer than the limit (without an overlong sink), or not UTF-8
  too_long,        // longer than the limit, skipped to its end (with an overlong sink)
  read_failed,     // the source failed
};

// Where the bytes of a line longer than the limit go while it is skipped.
using OverlongSink = std::function<void(std::string_view bytes)>;

// A byte source with its read buffer (kReadBufferBytes). Without a line
// time, a started line may pause for as long as its sender likes.
class BufferedReader {
 public:
  explicit BufferedReader(platform::ByteSource& source, std::chrono::milliseconds poll = kReadPoll,
                          std::optional<std::chrono::milliseconds> line_time = kLineTime)
      : source_(source), poll_(poll), line_time_(line_time) {}

 private:
  friend Result<std::optional<std::string>, LineError> read_line_limited(
      BufferedReader& reader, std::size_t limit, const std::atomic<bool>* stop,
      std::optional<std::chrono::milliseconds> deadline, LineText text, const OverlongSink& overlong);

  platform::ByteSource& source_;
  std::chrono::milliseconds poll_;
  std::optional<std::chrono::milliseconds> line_time_;
  std::array<char, kReadBufferBytes> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// One line of at most `limit` bytes (not counting the LF and one CR before
// it), or none at the end of the stream. A line that is not UTF-8 is
// invalid_data unless `text` takes any bytes (the client lines, which the
// broker answers with a parse error instead of closing the connection). A
// line over the limit is invalid_data, or too_long once skipped when
// `overlong` is given.
Result<std::optional<std::string>, LineError> read_line_limited(BufferedReader& reader, std::size_t limit,
                                                                const std::atomic<bool>* stop,
                                                                std::optional<std::chrono::milliseconds> deadline,
                                                                LineText text = LineText::utf8,
                                                                const OverlongSink& overlong = {});

}  // namespace corvane_zozi_lib::ai_mcp
