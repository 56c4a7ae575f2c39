#include "ai_api/sse_decoder.h"

#include "json/reader.h"

namespace corvane_zozi_lib::ai_api {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kEventTooLarge = "event_too_large";

}  // namespace

bool SseDecoder::end_line(std::vector<std::string>& out) {
  if (!json::is_valid_utf8(line_)) {
    error_ = "invalid_utf8";
    return false;
  }
  std::string_view line = line_;
  if (!bom_done_) {
    while (line.substr(0, kBom.size()) == kBom) line.remove_prefix(kBom.size());
    bom_done_ = true;
  }
  if (line.empty()) {
    if (!data_.empty()) {
      data_.pop_back();  // the line feed after the last data line
      out.push_back(std::move(data_));
      data_.clear();
    }
  } else if (line.size() >= 5 && line.substr(0, 5) == "data:") {
    std::string_view value = line.substr(5);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    data_ += value;
    if (data_.size() >= kMaxSseEventBytes) {
      error_ = kEventTooLarge;
      return false;
    }
    data_ += '\n';
  }
  line_.clear();
  return true;
}

Result<std::vector<std::string>, std::string_view> SseDecoder::push(std::string_view chunk) {
  total_ += chunk.size();
  if (total_ > kMaxResponseBytes) return make_err(std::string_view("response_too_large"));
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < chunk.size()) {
    if (last_was_cr_ && chunk[i] == '\n') {
      last_was_cr_ = false;
      ++i;
      continue;
    }
    // The run of ordinary bytes up to the next line end joins the line.
    std::size_t end = i;
    while (end < chunk.size() && chunk[end] != '\n' && chunk[end] != '\r') ++end;
    if (end > i) {
      if (line_.size() + (end - i) > kMaxSseLineBytes) return make_err(kEventTooLarge);
      line_.append(chunk.data() + i, end - i);
      last_was_cr_ = false;
      i = end;
      continue;
    }
    last_was_cr_ = chunk[i] == '\r';
    ++i;
    if (!end_line(out)) return make_err(error_);
  }
  return out;
}

}  // namespace corvane_zozi_lib::ai_api
