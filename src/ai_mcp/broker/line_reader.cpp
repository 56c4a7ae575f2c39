#include "ai_mcp/broker/line_reader.h"

#include <algorithm>
#include <cstring>

#include "json/reader.h"

namespace corvane_zozi_lib::ai_mcp {

Result<std::optional<std::string>, LineError> read_line_limited(BufferedReader& reader, std::size_t limit,
                                                                const std::atomic<bool>* stop,
                                                                std::optional<std::chrono::milliseconds> deadline,
                                                                LineText text, const OverlongSink& overlong) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // When the current line last received bytes (none before its first byte).
  std::optional<Clock::time_point> line_progress;
  std::string line;
  bool skipping = false;  // the line is over the limit and read only to its end
  for (;;) {
    if (stop && stop->load(std::memory_order_acquire)) return make_err(LineError::aborted);
    const auto now = Clock::now();
    if (deadline && now - start > *deadline) return make_err(LineError::timed_out);
    if (line_progress && reader.line_time_ && now - *line_progress > *reader.line_time_) {
      return make_err(LineError::timed_out);
    }

    if (reader.begin_ == reader.end_) {
      // How long this wait may last: the poll interval, shortened so the
      // time limits are looked at again no later than they fall due.
      auto wait = reader.poll_;
      if (deadline) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(start + *deadline - now));
      if (line_progress && reader.line_time_) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*line_progress + *reader.line_time_ - now));
      }
      wait = std::max(wait, std::chrono::milliseconds(1));
      const platform::IoResult got = reader.source_.read_some(reader.buffer_, wait);
      switch (got.status) {
        case platform::IoStatus::timed_out:
          continue;
        case platform::IoStatus::failed:
          return make_err(LineError::read_failed);
        case platform::IoStatus::end:
          if (!line.empty() || line_progress) return make_err(LineError::unexpected_end);
          return std::optional<std::string>();
        case platform::IoStatus::ok:
          if (got.bytes == 0) continue;
          reader.begin_ = 0;
          reader.end_ = got.bytes;
          if (line_progress) line_progress = Clock::now();
          break;
      }
    }
    if (!line_progress) line_progress = Clock::now();

    const char* begin = reader.buffer_.data() + reader.begin_;
    const std::size_t available = reader.end_ - reader.begin_;
    const char* lf = static_cast<const char*>(std::memchr(begin, '\n', available));
    const std::size_t taken = lf ? static_cast<std::size_t>(lf - begin) : available;
    const std::string_view piece(begin, taken);
    if (!skipping && line.size() + taken > limit) {
      const char last = taken > 0 ? piece.back() : line.back();
      if (line.size() + taken != limit + 1 || last != '\r') {
        if (!overlong) return make_err(LineError::invalid_data);
        // What was kept goes to the sink in read-sized pieces, as if it were
        // arriving now, so the stop flag is looked at between them.
        for (std::size_t at = 0; at < line.size(); at += kReadBufferBytes) {
          if (stop && stop->load(std::memory_order_acquire)) return make_err(LineError::aborted);
          overlong(std::string_view(line).substr(at, kReadBufferBytes));
        }
        std::string().swap(line);
        skipping = true;
      }
    }
    if (skipping) {
      overlong(piece);
    } else {
      line.append(piece);
    }
    reader.begin_ += taken + (lf ? 1 : 0);
    if (!lf) continue;
    if (skipping) return make_err(LineError::too_long);

    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (text == LineText::utf8 && !json::is_valid_utf8(line)) return make_err(LineError::invalid_data);
    return std::optional<std::string>(std::move(line));
  }
}

}  // namespace corvane_zozi_lib::ai_mcp
