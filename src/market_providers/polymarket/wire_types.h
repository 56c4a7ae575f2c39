// market_providers/polymarket: the reply records of the catalog and
// order-book services and their strict readers. A reader takes one whole
// reply body and gives its record or a message: keys match exactly, unknown
// keys are skipped with their value, a known key given twice, a missing
// required key, a wrong JSON type, a number beyond a double's range,
// trailing characters after the value, invalid UTF-8 or nesting deeper than
// kMaxReplyDepth fail - inside a catalog market they cost only that market
// (see GammaMarket). Decimal prices
// stay text; the callers convert them. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace corvane_zozi_lib::market_providers::polymarket {

inline constexpr std::size_t kMaxReplyDepth = 128;

// One market of the catalog's keyset listing. The three list fields are kept
// as sent (an array of strings, or a string holding one); parse_string_list
// turns them into lists when the catalog is built. Each market of a page is
// read on its own: one that cannot be read (a known field of the wrong type
// or holding a number out of range, conditionId missing or null, an element
// that is no object, text that is not valid UTF-8 or holds a lone surrogate)
// is kept with `unreadable` saying why, so that the catalog skips it alone.
inline constexpr std::string_view kInvalidMarketText = "invalid_text";

struct GammaMarket {
  // kInvalidMarketText, or the reader's message; none for a readable market.
  std::optional<std::string> unreadable;
  std::optional<std::string> question;
  std::string condition_id;
  std::optional<std::string> description;
  std::optional<std::string> resolution_source;
  std::optional<std::string> end_date;
  std::optional<bool> active;
  json::Value outcomes;  // null when absent
  json::Value clob_token_ids;
  json::Value outcome_prices;
  std::optional<double> one_day_price_change;
  std::optional<double> volume_num;
  std::optional<double> liquidity_num;
};

struct GammaMarketPage {
  std::vector<GammaMarket> markets;
  std::optional<std::string> next_cursor;
};

struct BookLevel {
  std::string price;
  std::string size;
};

struct BookResponse {
  std::vector<BookLevel> bids;
  std::vector<BookLevel> asks;
};

struct MidpointResponse {
  std::string mid;
};

struct LastTradeResponse {
  std::string price;
  std::string side;  // empty when absent
};

struct RawProbabilityPoint {
  std::int64_t t = 0;  // seconds since the Unix epoch
  double p = 0.0;      // 0..1 as sent; the history checks the range
};

struct PriceHistoryResponse {
  std::vector<RawProbabilityPoint> history;
};

// The readers; the error is the reader's message text.
Result<GammaMarketPage, std::string> read_gamma_market_page(std::string_view body);
Result<BookResponse, std::string> read_book_response(std::string_view body);
Result<MidpointResponse, std::string> read_midpoint_response(std::string_view body);
Result<LastTradeResponse, std::string> read_last_trade_response(std::string_view body);
Result<PriceHistoryResponse, std::string> read_price_history_response(std::string_view body);

// The list in a stored outcomes / clobTokenIds / outcomePrices value: an
// array of strings, or a string whose content is one JSON array of strings
// (white space around it allowed). Anything else gives no list. The texts are
// taken as they are.
std::optional<std::vector<std::string>> parse_string_list(const json::Value& value);

}  // namespace corvane_zozi_lib::market_providers::polymarket
