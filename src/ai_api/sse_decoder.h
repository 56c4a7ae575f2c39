// ai_api: SseDecoder turns the body bytes of a server-sent-event reply into
// the data texts of its events, chunk by chunk, under fixed limits. Lines end
// with CR, LF or CR LF (also when split between chunks); leading byte-order
// marks of the first line are dropped; "data:" lines (one space after the
// colon removed) gather into the event that an empty line dispatches; every
// other line (comments, event, id, retry, unknown fields) is ignored. Each
// line must be valid UTF-8. One decoder per response; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane_zozi_lib::ai_api {

inline constexpr std::uint64_t kMaxResponseBytes = 67'108'864;  // 64 MiB
inline constexpr std::size_t kMaxSseLineBytes = 16'777'216;     // 16 MiB
inline constexpr std::size_t kMaxSseEventBytes = 16'777'216;    // event data must stay below this

class SseDecoder {
 public:
  // The event texts completed by this chunk, in order, or "response_too_large"
  // (more than 64 MiB in all; nothing of the chunk is decoded), "invalid_utf8"
  // or "event_too_large". After an error the decoder must not be used again.
  Result<std::vector<std::string>, std::string_view> push(std::string_view chunk);

  // Nothing pending: the stream may end here.
  bool idle() const { return line_bytes_ == 0 && data_.empty(); }

 private:
  enum class LineKind { unknown, data, other };

  // The UTF-8 check of the current line, carried across chunks: the
  // continuation bytes still expected and the range the next one must be in.
  struct Utf8State {
    std::uint8_t need = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    bool bad = false;
  };

  // Takes the next bytes of the current line, which start with no line end,
  // up to the first carriage return, and returns how many it took.
  std::size_t take(std::string_view run);
  // Moves the line's first bytes from `head_` on once they tell its kind.
  void classify_head();
  // Makes room in `data_` for `more` bytes and a line feed.
  void reserve_data(std::size_t more);
  // Appends value bytes of a data line to the event up to the first carriage
  // return, checking them as they go; returns how many it took.
  std::size_t append_data(std::string_view bytes);
  // Handles the ended line; false with `error_` set on failure.
  bool end_line(std::vector<std::string>& out);

  // The current line is never kept whole: its first bytes wait in `head_`
  // until they tell the line's kind; a data line's value goes straight into
  // `data_`, any other line is only checked and counted.
  std::string head_;
  LineKind kind_ = LineKind::unknown;
  std::size_t line_bytes_ = 0;
  Utf8State utf8_;
  std::string data_;
  std::uint64_t total_ = 0;
  bool last_was_cr_ = false;
  bool bom_done_ = false;
  std::string_view error_;
};

}  // namespace corvane_zozi_lib::ai_api
