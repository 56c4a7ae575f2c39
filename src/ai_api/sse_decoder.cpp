#include "ai_api/sse_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace corvane_zozi_lib::ai_api {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kDataField = "data:";
constexpr std::string_view kEventTooLarge = "event_too_large";
// Value bytes are checked and copied in blocks of this size, so the copy
// reads what the check has just brought into the cache.
constexpr std::size_t kCopyBlockBytes = 16384;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each byte of `word` that is a carriage return or not ASCII
// (exact as to whether there is one).
constexpr std::uint64_t cr_or_high(std::uint64_t word) {
  const std::uint64_t cr = word ^ (kOnes * '\r');
  return (word | ((cr - kOnes) & ~cr)) & kHighBits;
}

// The first byte in [p, end) that is a carriage return or not ASCII, or end;
// 16 bytes at a time where SSE2 is there, else 8.
const unsigned char* skip_plain_ascii(const unsigned char* p, const unsigned char* const end) {
#if defined(__SSE2__) || defined(_M_X64)
  const unsigned char* const start = p;
  const __m128i cr = _mm_set1_epi8('\r');
  auto flags = [&](const unsigned char* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(bytes, _mm_cmpeq_epi8(bytes, cr))));
  };
  while (end - p >= 16) {
    if (const unsigned found = flags(p); found != 0) return p + std::countr_zero(found);
    p += 16;
  }
  // The rest as the block ending at `end`, its first bytes already passed.
  if (p < end && end - start >= 16) {
    const unsigned found = flags(end - 16);
    return found == 0 ? end : end - 16 + std::countr_zero(found);
  }
#endif
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (cr_or_high(word) != 0) break;
    p += 8;
  }
  while (p < end && *p < 0x80 && *p != '\r') ++p;
  return p;
}

// Checks line bytes as UTF-8 continuing `state`, up to the first carriage
// return (which ends the line), and returns how many it took. Runs of ASCII
// are skipped in blocks; after a bad byte only the line's end is looked for.
template <typename State>
std::size_t check_line(State& state, std::string_view bytes) {
  auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* const end = begin + bytes.size();
  auto* p = begin;
  while (p < end) {
    if (state.bad) {
      const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(end - p));
      return cr == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const unsigned char*>(cr) - begin);
    }
    if (state.need == 0) {
      p = skip_plain_ascii(p, end);
      if (p == end || *p == '\r') break;
      const unsigned char c = *p++;
      state.low = 0x80;
      state.high = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        state.need = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        state.need = 2;
        if (c == 0xE0) state.low = 0xA0;   // no overlong forms
        if (c == 0xED) state.high = 0x9F;  // no surrogates
      } else if (c >= 0xF0 && c <= 0xF4) {
        state.need = 3;
        if (c == 0xF0) state.low = 0x90;   // no overlong forms
        if (c == 0xF4) state.high = 0x8F;  // nothing above U+10FFFF
      } else {
        state.bad = true;
      }
    } else {
      const unsigned char c = *p;
      if (c == '\r') break;
      ++p;
      if (c < state.low || c > state.high) {
        state.bad = true;
      } else {
        --state.need;
        state.low = 0x80;
        state.high = 0xBF;
      }
    }
  }
  return static_cast<std::size_t>(p - begin);
}

// Index of the first line feed in `chunk` at or after `from`, or its size.
std::size_t find_line_feed(std::string_view chunk, std::size_t from) {
  const void* at = std::memchr(chunk.data() + from, '\n', chunk.size() - from);
  return at == nullptr ? chunk.size() : static_cast<std::size_t>(static_cast<const char*>(at) - chunk.data());
}

}  // namespace

void SseDecoder::reserve_data(std::size_t more) {
  // Room for the bytes and the line feed that ends the line, so the event is
  // never regrown for either; capacities are powers of two, so a long line
  // grows geometrically and one of exactly a power of two fits.
  const std::size_t needed = data_.size() + more + 1;
  if (data_.capacity() < needed) data_.reserve(std::bit_ceil(needed) - 1);
}

std::size_t SseDecoder::append_data(std::string_view bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const std::string_view block = bytes.substr(taken, kCopyBlockBytes);
    const std::size_t checked = check_line(utf8_, block);
    reserve_data(checked);
    data_.append(block.data(), checked);
    taken += checked;
    if (checked < block.size()) break;  // a carriage return
  }
  return taken;
}

void SseDecoder::classify_head() {
  if (!bom_done_) {
    if (head_.size() < kBom.size() && kBom.starts_with(head_)) return;  // may yet be a byte-order mark
    if (head_.starts_with(kBom)) {
      head_.clear();
      return;
    }
  }
  const std::size_t compared = std::min(head_.size(), kDataField.size());
  if (head_.compare(0, compared, kDataField, 0, compared) != 0) {
    kind_ = LineKind::other;
    head_.clear();
    return;
  }
  // "data:" waits for the byte after it: one space there is not data.
  if (head_.size() <= kDataField.size()) return;
  kind_ = LineKind::data;
  if (head_.back() != ' ') {
    reserve_data(1);
    data_.push_back(head_.back());
  }
  head_.clear();
}

std::size_t SseDecoder::take(std::string_view run) {
  std::size_t taken = 0;
  // At the start of a line (past the first), enough bytes tell its kind at
  // once; "data:" and a space are ASCII and need no check.
  if (kind_ == LineKind::unknown && head_.empty() && bom_done_) {
    const std::size_t compared = std::min(run.size(), kDataField.size());
    if (run.compare(0, compared, kDataField.substr(0, compared)) != 0) {
      kind_ = LineKind::other;
    } else if (run.size() > kDataField.size()) {
      kind_ = LineKind::data;
      taken = run[kDataField.size()] == ' ' ? kDataField.size() + 1 : kDataField.size();
      run.remove_prefix(taken);
    }
  }
  // Otherwise the first bytes wait in the head, one by one.
  std::size_t head_bytes = 0;
  while (kind_ == LineKind::unknown && head_bytes < run.size() && run[head_bytes] != '\r') {
    head_.push_back(run[head_bytes++]);
    classify_head();
  }
  check_line(utf8_, run.substr(0, head_bytes));  // all of it: the head holds no carriage return
  taken += head_bytes;
  run.remove_prefix(head_bytes);
  if (!run.empty() && kind_ != LineKind::unknown) {
    taken += kind_ == LineKind::data ? append_data(run) : check_line(utf8_, run);
  }
  line_bytes_ += taken;
  return taken;
}

bool SseDecoder::end_line(std::vector<std::string>& out) {
  if (utf8_.bad || utf8_.need != 0) {
    error_ = "invalid_utf8";
    return false;
  }
  // A line that ends before its kind is known is whole in `head_`.
  if (kind_ == LineKind::unknown) {
    if (head_.empty()) {
      if (!data_.empty()) {
        data_.pop_back();  // the line feed after the last data line
        out.push_back(std::move(data_));
        data_.clear();
      }
    } else if (head_ == kDataField) {
      kind_ = LineKind::data;
    }
  }
  if (kind_ == LineKind::data) {
    if (data_.size() >= kMaxSseEventBytes) {
      error_ = kEventTooLarge;
      return false;
    }
    reserve_data(0);
    data_.push_back('\n');
  }
  head_.clear();
  kind_ = LineKind::unknown;
  line_bytes_ = 0;
  utf8_ = {};
  bom_done_ = true;
  return true;
}

Result<std::vector<std::string>, std::string_view> SseDecoder::push(std::string_view chunk) {
  total_ += chunk.size();
  if (total_ > kMaxResponseBytes) return make_err(std::string_view("response_too_large"));
  std::vector<std::string> out;
  // Line feeds are found with memchr; carriage returns, rarer, by the UTF-8
  // check that reads the line's bytes anyway.
  std::size_t next_lf = find_line_feed(chunk, 0);
  std::size_t i = 0;
  while (i < chunk.size()) {
    const char c = chunk[i];
    if (c == '\n' || c == '\r') {
      ++i;
      if (last_was_cr_ && c == '\n') {
        last_was_cr_ = false;
        continue;
      }
      last_was_cr_ = c == '\r';
      if (!end_line(out)) return make_err(error_);
      continue;
    }
    if (next_lf < i) next_lf = find_line_feed(chunk, i);
    // One byte past the line limit is enough to refuse the line.
    const std::size_t run = std::min(next_lf - i, kMaxSseLineBytes - line_bytes_ + 1);
    i += take(chunk.substr(i, run));
    last_was_cr_ = false;
    if (line_bytes_ > kMaxSseLineBytes) return make_err(kEventTooLarge);
  }
  return out;
}

}  // namespace corvane_zozi_lib::ai_api
