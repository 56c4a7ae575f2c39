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
  bool idle() const { return line_.empty() && data_.empty(); }

 private:
  // Handles one ended line; false with `error_` set on failure.
  bool end_line(std::vector<std::string>& out);

  std::string line_;
  std::string data_;
  std::uint64_t total_ = 0;
  bool last_was_cr_ = false;
  bool bom_done_ = false;
  std::string_view error_;
};

}  // namespace corvane_zozi_lib::ai_api
