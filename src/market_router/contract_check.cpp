/*
 * Judges a provider's catalog rows and turns the first breach into a provider_contract_violation
 * error whose text starts with the provider's id. A whole answer is first bounded in size; then
 * each row goes through the duplicate test and the row check before the next row is looked at, so
 * the earliest faulty row decides the error. A single instrument takes the same row check without
 * the duplicate test. The only state is the table of seen symbols, which lives for one call and
 * holds views into the caller's rows.
 */
#include "market_router/contract_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "contracts/symbol.h"

namespace corvane_zozi_lib::market_router {

namespace {

using contracts::AppError;
using contracts::Instrument;
using contracts::PredictionMarketInfo;
using contracts::ProviderDescriptor;
using contracts::SymbolKind;

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 character at `i`; an ill-formed byte reads as itself
// (never white space) and advances by one.
char32_t next_char(std::string_view s, std::size_t& i) {
  // char may be signed, so without the cast a byte from 0x80 up could turn negative and fail the
  // range and shift tests below.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  // The leading one bits of the first byte give the length; 0 marks a byte that cannot start a
  // character, such as a continuation byte.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return len == 1 ? b0 : 0xFFFD;
  }
  // Strips the length bits from the lead byte. For E3 80 80 the length is 3 and the mask 0x0F,
  // which leaves 3; two steps of six bits then give 0x3000, a white space.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += len;
  return c;
}

// An empty text is blank too, since the loop never runs. next_char moves the index by at least
// one, so the loop ends.
bool blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!is_white_space(next_char(s, i))) return false;
  }
  return true;
}

// A missing asset passes, but one that is present and empty is refused.
bool asset_code(const std::optional<std::string>& asset) {
  if (!asset) return true;
  if (asset->empty()) return false;
  for (char ch : *asset) {
    auto c = static_cast<unsigned char>(ch);
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// unsafe: refused by symbol validation; foreign: valid but not the canonical
// text (case) or of another venue; good: canonical and of `venue`.
enum class SymbolVerdict { unsafe, foreign, good };

// A symbol that does not split goes on with empty parts, so validate_symbol alone decides whether
// it is unsafe.
SymbolVerdict judge_symbol(std::string_view symbol, std::string_view venue) {
  auto parts = contracts::split_symbol(symbol);
  contracts::SymbolParts split = parts ? *parts : contracts::SymbolParts{};
  auto validated = contracts::validate_symbol(split.venue, split.code);
  if (!validated) return SymbolVerdict::unsafe;
  if (*validated != symbol || split.venue != venue) return SymbolVerdict::foreign;
  return SymbolVerdict::good;
}

// The finiteness test is there for positive infinity, which would pass the comparison; NaN fails
// both.
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// The opposing symbol must be of the same venue as the instrument. Probability is on a 0 to 100
// scale, and change24h may be negative.
bool prediction_valid(const PredictionMarketInfo& p, std::string_view venue) {
  return !blank(p.condition_id) && (p.outcome == "YES" || p.outcome == "NO") &&
         judge_symbol(p.opposing_symbol, venue) == SymbolVerdict::good && finite_non_negative(p.volume) &&
         finite_non_negative(p.liquidity) && std::isfinite(p.probability) && p.probability >= 0.0 &&
         p.probability <= 100.0 && std::isfinite(p.change24h);
}

// Symbols seen so far in one answer: open addressing over a table sized for
// the whole list up front (no allocation per entry, no division per probe).
class SeenSymbols {
 public:
  // The capacity is a power of two, so the mask can stand in for a modulo, and at least twice the
  // count, so the table is at most half full. A count of 100 needs 200 slots and gets 256.
  explicit SeenSymbols(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < count * 2) capacity <<= 1;
    slots_.resize(capacity);
    mask_ = capacity - 1;
  }

  // False when `symbol` was inserted before.
  bool insert(std::string_view symbol) {
    const std::size_t hash = std::hash<std::string_view>{}(symbol);
    // The probe has no end test: it relies on a free slot, so no more symbols may be inserted than
    // the constructor was told.
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (!slot.used) {
        slot = Slot{hash, symbol, true};
        return true;
      }
      if (slot.hash == hash && slot.symbol == symbol) return false;
    }
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    // Not a copy: the instruments must outlive the table.
    std::string_view symbol;
    bool used = false;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

AppError violation(const ProviderDescriptor& d, std::string_view what) {
  return AppError::with_message("provider_contract_violation", d.id + std::string(what));
}

// Every check after the duplicate test, in order.
Result<Unit, AppError> check_one(const ProviderDescriptor& d, std::string_view venue, const Instrument& item) {
  if (item.provider_id != d.id || blank(item.name) ||
      std::find(d.capabilities.kinds.begin(), d.capabilities.kinds.end(), item.kind) == d.capabilities.kinds.end()) {
    return make_err(violation(d, " 返回了不合法或重复的目录身份"));
  }
  switch (judge_symbol(item.symbol, venue)) {
    case SymbolVerdict::unsafe:
      return make_err(violation(d, " 返回了不安全的目录 symbol"));
    case SymbolVerdict::foreign:
      return make_err(violation(d, " 返回了与目录请求不匹配的 venue"));
    case SymbolVerdict::good:
      break;
  }
  if (!asset_code(item.base_asset) || !asset_code(item.quote_asset)) {
    return make_err(violation(d, " 返回了不安全的目录资产身份"));
  }
  const bool is_prediction = item.kind == SymbolKind::prediction;
  // Metadata must be there exactly for predictions. The test also makes the dereference in the
  // next check valid.
  if (is_prediction != item.prediction.has_value()) return make_err(violation(d, " 返回了不匹配的预测市场元数据"));
  if (is_prediction && !prediction_valid(*item.prediction, venue)) {
    return make_err(violation(d, " 返回了不合法的预测市场元数据"));
  }
  return Unit{};
}

}  // namespace

Result<Unit, AppError> check_instrument(const ProviderDescriptor& descriptor, std::string_view venue,
                                        const Instrument& instrument) {
  return check_one(descriptor, venue, instrument);
}

Result<Unit, AppError> check_contract(const ProviderDescriptor& descriptor, std::string_view venue,
                                      std::span<const Instrument> instruments) {
  if (instruments.empty() || instruments.size() > kMaxCatalogInstruments) {
    return make_err(violation(descriptor, " 返回的目录行数不在合理范围内"));
  }
  // Sized only after the row count is bounded: 100,000 rows give 262,144 slots at most.
  SeenSymbols seen(instruments.size());
  for (const Instrument& item : instruments) {
    // The identity check covers the duplicate test; it comes first.
    if (!seen.insert(item.symbol)) return make_err(violation(descriptor, " 返回了不合法或重复的目录身份"));
    if (auto checked = check_one(descriptor, venue, item); !checked) return checked;
  }
  return Unit{};
}

}  // namespace corvane_zozi_lib::market_router
