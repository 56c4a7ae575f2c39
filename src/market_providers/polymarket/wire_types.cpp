/*
 * Turns JSON reply bodies into the provider's records, with errors as plain text. read_document()
 * parses the body, read_members() matches an object's members to a fixed key list, and small field
 * readers decide what absent, null or mistyped means for each key. Book, midpoint, trade and
 * price-history replies fail as a whole on the first bad field. A catalog page is lenient instead:
 * a market that cannot be read stays in the list with its reason.
 */
#include "market_providers/polymarket/wire_types.h"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "json/reader.h"

namespace corvane_zozi_lib::market_providers::polymarket {

namespace {

using json::Type;
using json::Value;

// Members are kept as sent, so each record decides about its own repeated
// keys: a known key given twice fails, unknown ones are skipped.
// A catalog page keeps invalid text and out-of-range numbers, so that the
// market holding one is skipped alone; every other reply refuses them.
Result<Value, std::string> read_document(std::string_view body, bool keep_bad_values = false) {
  json::ReadOptions options;
  // The depth limit also bounds the recursion of text_is_valid() and numbers_in_range() over the
  // parsed tree.
  options.max_depth = kMaxReplyDepth;
  // Repeated keys must survive parsing, or read_members() could not see and report them.
  options.duplicates = [](std::size_t) { return json::DuplicateKeys::keep_all; };
  options.keep_invalid_text = keep_bad_values;
  options.keep_out_of_range_numbers = keep_bad_values;
  auto document = json::read(body, options);
  if (!document) return make_err(std::move(document).error().message);
  return std::move(document).value();
}

// Names the type found, the type wanted and the key, so a message can be traced to its field
// without the body at hand.
std::string type_error(std::string_view key, const Value& value, std::string_view expected) {
  return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected) + " at `" +
         std::string(key) + "`";
}

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// Walks one object's members against its known keys. `take` sees each known
// key once; a second sighting is a duplicate-field error.
template <std::size_t N, typename Take>
Result<Unit, std::string> read_members(const Value& value, std::string_view record,
                                       const std::array<std::string_view, N>& keys, Take&& take) {
  if (!value.is_object()) {
    return make_err("invalid type: " + std::string(value.type_name()) + ", expected " + std::string(record));
  }
  // Indexed like `keys`; it catches a second sighting and later tells which keys never came.
  std::array<bool, N> seen{};
  for (const auto& [key, member] : value.as_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (key != keys[i]) continue;
      if (seen[i]) return make_err("duplicate field `" + std::string(key) + "`");
      seen[i] = true;
      // The first error ends the walk, so fields taken before it stay filled in the caller's
      // record. read_market() relies on this to keep a partly read market.
      if (auto taken = take(i, member); !taken) return taken;
      break;
    }
  }
  // Absent keys are reported after all members, in key-list order, and `take` decides whether that
  // is an error. A level holding just a price gets its price first, then nullopt for the size,
  // which ends in "missing field `size`".
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i]) {
      if (auto absent = take(i, std::nullopt); !absent) return absent;
    }
  }
  return Unit{};
}

// Field readers. `member` is nullopt when the key is absent.
using Member = std::optional<std::reference_wrapper<const Value>>;

// An explicit null fails here as a type error, since only a string is accepted.
Result<Unit, std::string> required_text(std::string_view key, Member member, std::string& out) {
  if (!member) return make_err(missing(key));
  const Value& v = *member;
  if (!v.is_string()) return make_err(type_error(key, v, "a string"));
  out = v.as_string();
  return Unit{};
}

// Null and absent mean the same: `out` is left as the caller set it.
Result<Unit, std::string> optional_text(std::string_view key, Member member, std::optional<std::string>& out) {
  if (!member || member->get().is_null()) return Unit{};
  const Value& v = *member;
  if (!v.is_string()) return make_err(type_error(key, v, "a string"));
  out = v.as_string();
  return Unit{};
}

Result<Unit, std::string> optional_number(std::string_view key, Member member, std::optional<double>& out) {
  if (!member || member->get().is_null()) return Unit{};
  const Value& v = *member;
  if (!v.is_number()) return make_err(type_error(key, v, "a number"));
  // Infinities can reach this point only from a catalog page, where the reader keeps out-of-range
  // numbers; there the error marks the one market.
  if (!std::isfinite(v.as_f64())) return make_err("number out of range at `" + std::string(key) + "`");
  out = v.as_f64();
  return Unit{};
}

// Only a JSON boolean passes; text such as "true" is a type error.
Result<Unit, std::string> optional_bool(std::string_view key, Member member, std::optional<bool>& out) {
  if (!member || member->get().is_null()) return Unit{};
  const Value& v = *member;
  if (!v.is_bool()) return make_err(type_error(key, v, "a boolean"));
  out = v.as_bool();
  return Unit{};
}

// An array of records: absent gives the empty list, null is a type error,
// the first element that fails fails the whole array.
template <typename T, typename ReadOne>
Result<Unit, std::string> record_array(std::string_view key, Member member, std::vector<T>& out, ReadOne&& read_one) {
  if (!member) return Unit{};
  const Value& v = *member;
  if (!v.is_array()) return make_err(type_error(key, v, "a sequence"));
  out.reserve(v.as_array().size());
  for (const Value& element : v.as_array()) {
    T item;
    // Elements read before the failure remain in `out`, but read_reply() then returns the error
    // and drops the whole record.
    if (auto read = read_one(element, item); !read) return make_err(std::move(read).error());
    out.push_back(std::move(item));
  }
  return Unit{};
}

// True when every string in `value` (member names included) is valid UTF-8.
bool text_is_valid(const Value& value) {
  // Numbers, booleans and null hold no text and fall through to true at the end.
  if (value.is_string()) return json::is_valid_utf8(value.as_string());
  if (value.is_array()) {
    for (const Value& element : value.as_array()) {
      if (!text_is_valid(element)) return false;
    }
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      if (!json::is_valid_utf8(key) || !text_is_valid(member)) return false;
    }
  }
  return true;
}

// True when every number in `value` is finite (the page reader keeps those
// beyond a double's range as infinities).
bool numbers_in_range(const Value& value) {
  // Values that are neither numbers nor containers fall through to true, so a string of digits is
  // not judged here.
  if (value.is_number()) return std::isfinite(value.as_f64());
  if (value.is_array()) {
    for (const Value& element : value.as_array()) {
      if (!numbers_in_range(element)) return false;
    }
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      if (!numbers_in_range(member)) return false;
    }
  }
  return true;
}

// Invalid text in a field is not a reading error: the market is read on
// and marked, so that the catalog can say why it left it out.
Result<Unit, std::string> read_market_fields(const Value& value, GammaMarket& m) {
  // The order is a contract with the switch below, which picks the field by index: a key inserted
  // in the middle shifts every case after it, and `default` stands for the last key.
  static constexpr std::array<std::string_view, 12> kKeys = {
      "question", "conditionId",  "description",   "resolutionSource",  "endDate",   "active",
      "outcomes", "clobTokenIds", "outcomePrices", "oneDayPriceChange", "volumeNum", "liquidityNum"};
  return read_members(value, "struct GammaMarket", kKeys,
                      [&](std::size_t i, Member member) -> Result<Unit, std::string> {
                        // Runs for known keys only, so bad text under an unknown key does not mark
                        // the market. The mark is set before the field is read, and a later
                        // reading error replaces it in read_market().
                        if (member && !text_is_valid(*member)) m.unreadable = std::string(kInvalidMarketText);
                        switch (i) {
                          case 0:
                            return optional_text(kKeys[i], member, m.question);
                          case 1:
                            // The one field a market cannot do without; the others may be absent.
                            return required_text(kKeys[i], member, m.condition_id);
                          case 2:
                            return optional_text(kKeys[i], member, m.description);
                          case 3:
                            return optional_text(kKeys[i], member, m.resolution_source);
                          case 4:
                            return optional_text(kKeys[i], member, m.end_date);
                          case 5:
                            return optional_bool(kKeys[i], member, m.active);
                          case 6:
                            // This field and the two token and price lists are kept as raw JSON
                            // with no type check, so an odd shape does not fail the read at this
                            // stage.
                            if (member) m.outcomes = *member;
                            return Unit{};
                          case 7:
                            if (member) m.clob_token_ids = *member;
                            return Unit{};
                          case 8:
                            if (member) m.outcome_prices = *member;
                            return Unit{};
                          case 9:
                            return optional_number(kKeys[i], member, m.one_day_price_change);
                          case 10:
                            return optional_number(kKeys[i], member, m.volume_num);
                          default:
                            return optional_number(kKeys[i], member, m.liquidity_num);
                        }
                      });
}

// One element of a page's markets: a market that cannot be read is kept
// with the reason, never failing the page.
GammaMarket read_market(const Value& value) {
  GammaMarket market;
  // The error overwrites any invalid-text mark: a market with a badly encoded question and no
  // conditionId ends up with "missing field `conditionId`".
  if (auto read = read_market_fields(value, market); !read) market.unreadable = std::move(read).error();
  return market;
}

// Price and size are both required and must be JSON strings; they stay text here, and a bare
// number is refused.
Result<Unit, std::string> read_level(const Value& value, BookLevel& level) {
  static constexpr std::array<std::string_view, 2> kKeys = {"price", "size"};
  return read_members(value, "struct BookLevel", kKeys, [&](std::size_t i, Member member) {
    return required_text(kKeys[i], member, i == 0 ? level.price : level.size);
  });
}

// Checks types only. A probability outside 0 to 1 passes here and is dropped later by
// bucket_points().
Result<Unit, std::string> read_point(const Value& value, RawProbabilityPoint& point) {
  static constexpr std::array<std::string_view, 2> kKeys = {"t", "p"};
  return read_members(value, "struct RawProbabilityPoint", kKeys,
                      [&](std::size_t i, Member member) -> Result<Unit, std::string> {
                        if (!member) return make_err(missing(kKeys[i]));
                        const Value& v = *member;
                        if (i == 1) {
                          if (!v.is_number()) return make_err(type_error(kKeys[i], v, "f64"));
                          point.p = v.as_f64();
                          return Unit{};
                        }
                        // A true integer: no fraction, no exponent, within i64.
                        if (v.type() == Type::signed_integer) {
                          point.t = v.as_i64();
                        } else if (v.type() == Type::unsigned_integer &&
                                   v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                          // The bound was checked just above, so the cast cannot change the value;
                          // anything over 9223372036854775807 is refused instead.
                          point.t = static_cast<std::int64_t>(v.as_u64());
                        } else {
                          return make_err(type_error(kKeys[i], v, "i64"));
                        }
                        return Unit{};
                      });
}

// Reads the whole body as one record of type T with `read_fields`.
template <typename T, typename ReadFields>
Result<T, std::string> read_reply(std::string_view body, ReadFields&& read_fields) {
  // Uses the strict defaults, so invalid text or an out-of-range number anywhere in the body fails
  // the reply, even under an unknown key.
  auto document = read_document(body);
  if (!document) return make_err(std::move(document).error());
  T record;
  if (auto read = read_fields(*document, record); !read) return make_err(std::move(read).error());
  return record;
}

}  // namespace

Result<GammaMarketPage, std::string> read_gamma_market_page(std::string_view body) {
  // Lenient reading lets one bad market through the parser, which means the checks the parser
  // would have made must be repeated below for the rest of the page.
  auto document = read_document(body, true);
  if (!document) return make_err(std::move(document).error());
  // Only a market may hold a bad value; anywhere else it fails the page.
  if (document->is_object()) {
    for (const auto& [key, member] : document->as_object()) {
      if (!json::is_valid_utf8(key)) return make_err(std::string("invalid UTF-8"));
      // Skipped because each market is judged by itself in read_market(). The key's own text is
      // checked first, so a badly encoded name always fails the page.
      if (key == "markets") continue;
      if (!text_is_valid(member)) return make_err(std::string("invalid UTF-8"));
      // Applies to unknown members too, which read_members() would otherwise pass over in silence.
      // A body that is not an object skips this loop and is refused by read_members().
      if (!numbers_in_range(member)) return make_err("number out of range at `" + key + "`");
    }
  }
  GammaMarketPage page;
  static constexpr std::array<std::string_view, 2> kKeys = {"markets", "next_cursor"};
  auto read = read_members(*document, "struct GammaMarketPage", kKeys,
                           [&](std::size_t i, Member member) -> Result<Unit, std::string> {
                             if (i == 0) {
                               // A page without "markets" is an empty page, whereas a null there
                               // is a type error.
                               if (!member) return Unit{};
                               const Value& markets = *member;
                               if (!markets.is_array()) return make_err(type_error(kKeys[i], markets, "a sequence"));
                               page.markets.reserve(markets.as_array().size());
                               for (const Value& element : markets.as_array()) {
                                 // read_market() returns a market, not a result, so the list has
                                 // one entry per element, in the order sent.
                                 page.markets.push_back(read_market(element));
                               }
                               return Unit{};
                             }
                             // Absent or null leaves the cursor unset.
                             return optional_text(kKeys[i], member, page.next_cursor);
                           });
  if (!read) return make_err(std::move(read).error());
  return page;
}

Result<BookResponse, std::string> read_book_response(std::string_view body) {
  return read_reply<BookResponse>(body, [](const Value& v, BookResponse& book) {
    static constexpr std::array<std::string_view, 2> kKeys = {"bids", "asks"};
    return read_members(v, "struct BookResponse", kKeys, [&](std::size_t i, Member member) {
      // A missing side of the book gives an empty list, but one malformed level fails the whole
      // book.
      return record_array(kKeys[i], member, i == 0 ? book.bids : book.asks, read_level);
    });
  });
}

Result<MidpointResponse, std::string> read_midpoint_response(std::string_view body) {
  return read_reply<MidpointResponse>(body, [](const Value& v, MidpointResponse& mid) {
    static constexpr std::array<std::string_view, 1> kKeys = {"mid"};
    // The midpoint must be present as a string; its numeric value is not checked here.
    return read_members(v, "struct MidpointResponse", kKeys,
                        [&](std::size_t i, Member member) { return required_text(kKeys[i], member, mid.mid); });
  });
}

Result<LastTradeResponse, std::string> read_last_trade_response(std::string_view body) {
  return read_reply<LastTradeResponse>(body, [](const Value& v, LastTradeResponse& trade) {
    static constexpr std::array<std::string_view, 2> kKeys = {"price", "side"};
    return read_members(v, "struct LastTradeResponse", kKeys,
                        [&](std::size_t i, Member member) -> Result<Unit, std::string> {
                          if (i == 0) return required_text(kKeys[i], member, trade.price);
                          if (!member) return Unit{};  // side defaults to empty
                          // Once the key is present it must hold a string, so a null side fails
                          // while an absent one does not.
                          return required_text(kKeys[i], member, trade.side);
                        });
  });
}

Result<PriceHistoryResponse, std::string> read_price_history_response(std::string_view body) {
  return read_reply<PriceHistoryResponse>(body, [](const Value& v, PriceHistoryResponse& history) {
    static constexpr std::array<std::string_view, 1> kKeys = {"history"};
    return read_members(v, "struct PriceHistoryResponse", kKeys, [&](std::size_t i, Member member) {
      // A reply without "history" reads as an empty list, which history() then reports as
      // empty_history.
      return record_array(kKeys[i], member, history.history, read_point);
    });
  });
}

// Accepts a list in two shapes, a JSON array or a string whose text is a JSON array, so
// ["Yes","No"] gives the same two entries sent either way. An empty array gives an empty list,
// which differs from none.
std::optional<std::vector<std::string>> parse_string_list(const json::Value& value) {
  auto strings_of = [](const Value& array) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    out.reserve(array.as_array().size());
    for (const Value& element : array.as_array()) {
      // All or nothing: ["Yes",1] gives none, not a shortened list, so entries cannot shift
      // against a parallel list.
      if (!element.is_string()) return std::nullopt;
      out.push_back(element.as_string());
    }
    return out;
  };
  if (value.is_array()) return strings_of(value);
  if (!value.is_string()) return std::nullopt;
  // The inner text is parsed with the strict settings, even when it came from a leniently read
  // page. Only one level is unwrapped: a string inside the string is not parsed again.
  auto inner = read_document(value.as_string());
  if (!inner || !inner->is_array()) return std::nullopt;
  return strings_of(*inner);
}

}  // namespace corvane_zozi_lib::market_providers::polymarket
