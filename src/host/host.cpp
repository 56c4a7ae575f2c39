/*
 * Holds the one-shot answer to a command call, plus a wildcard matcher and a decoder for channel
 * references. Replies and rejections both pass through answer(), where an atomic flag in the slot
 * shared by copies of a Responder picks the winner. The matcher and the decoder keep no state.
 */
#include "host/host.h"

#include "json/writer.h"

namespace corvane_zozi_lib::host {

Responder::Responder(Sink sink) : slot_(std::make_shared<Slot>(std::move(sink))) {}

bool Responder::answer(bool ok, std::string json_text) const {
  // Claiming the slot before the sink runs means two racing threads cannot both deliver; the loser
  // gets false and its text is dropped.
  if (slot_->used.exchange(true, std::memory_order_acq_rel)) return false;
  if (slot_->sink) slot_->sink(ok, std::move(json_text));
  return true;
}

bool Responder::reply(std::string json_text) const { return answer(true, std::move(json_text)); }

bool Responder::reject(const json::Value& value) const { return answer(false, json::write(value)); }

bool Responder::reject_text(std::string json_text) const { return answer(false, std::move(json_text)); }

bool Responder::answered() const { return slot_->used.load(std::memory_order_acquire); }

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace corvane_zozi_lib::host

namespace corvane_zozi_lib::host {

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch, let the last star absorb one more character and retry: "a*c" on "abcc"
      // first ends at the third character, then comes back here and matches at the fourth.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<std::uint64_t> parse_channel_reference(const json::Value& reference) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!reference.is_string()) return std::nullopt;
  std::string_view text = reference.as_string();
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: 18446744073709551615 passes, while a last digit of 6
    // is refused.
    if (id > (UINT64_MAX - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

}  // namespace corvane_zozi_lib::host
