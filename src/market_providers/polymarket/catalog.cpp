/*
 * Builds pages of Polymarket's catalog of markets that have a Yes and a No outcome. catalog checks
 * the route and cursor, requests markets that are not closed, highest 24-hour volume first, and
 * passes the parsed page to catalog_from_page. That function runs build_catalog on the readable
 * markets and keeps those it accepts. An instrument stands for the Yes token and names the No
 * token as its opposing symbol. Errors in the request or response fail the whole call, while an
 * unusable market costs only itself.
 */
#include "market_providers/polymarket/catalog.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "contracts/symbol.h"
#include "diagnostics/diagnostics.h"
#include "json/reader.h"
#include "market_providers/polymarket/client.h"
#include "market_providers/polymarket/text.h"

namespace corvane_zozi_lib::market_providers::polymarket {

namespace {

using contracts::AppError;
using contracts::CatalogPage;
using contracts::Instrument;

// Letters, digits and the signs of both Base64 alphabets, plus '.' and '~'. Spaces, '%', '&',
// control bytes and bytes above 127 are refused.
bool cursor_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.' || c == '/' || c == '=' || c == '_' || c == '~';
}

// The wanted text must be lower case, as only the outcome is lowered: "YES" and "Yes" both match
// "yes". The first match wins.
std::optional<std::size_t> find_outcome(const std::vector<std::string>& outcomes, std::string_view wanted) {
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].size() == wanted.size() && ascii_lower(outcomes[i]) == wanted) return i;
  }
  return std::nullopt;
}

// "POLYMARKET:" + token when that is already a canonical symbol (what the
// router's catalog contract demands); none otherwise.
std::optional<std::string> canonical_symbol(const std::string& token) {
  auto symbol = contracts::validate_symbol(kVenue, token);
  const std::string expected = std::string(kVenue) + ":" + token;
  // A token that validates but comes back as different text is refused too, so the symbol always
  // holds the exact token.
  if (!symbol || *symbol != expected) return std::nullopt;
  return expected;
}

// Absent and negative values become 0. NaN passes through, because std::max returns its first
// argument then, and build_catalog refuses it with its finite check.
double at_least_zero(std::optional<double> value) { return value ? std::max(*value, 0.0) : 0.0; }

// The Yes price in percent: 0 unless the text is a decimal in 0..1.
double probability_of(const std::vector<std::string>& prices, std::size_t yes) {
  // The price list may be shorter than the outcomes or empty, since build_catalog does not compare
  // their lengths. A price of "0.63" gives 63.
  if (yes >= prices.size()) return 0.0;
  const auto x = parse_decimal(prices[yes]);
  if (!x || !std::isfinite(*x) || !(*x >= 0.0 && *x <= 1.0)) return 0.0;
  return *x * 100.0;
}

}  // namespace

// An empty cursor is invalid; a request for the first page has to leave the cursor out.
bool is_valid_cursor(std::string_view cursor) {
  return !cursor.empty() && cursor.size() <= kMaxCursorBytes &&
         std::all_of(cursor.begin(), cursor.end(), [](char c) { return cursor_byte(static_cast<unsigned char>(c)); });
}

std::optional<std::size_t> find_yes_outcome(const std::vector<std::string>& outcomes) {
  return find_outcome(outcomes, "yes");
}

std::optional<std::size_t> find_no_outcome(const std::vector<std::string>& outcomes) {
  return find_outcome(outcomes, "no");
}

// Gives nothing for a market that cannot be listed, without saying why. Checks that would make an
// instrument wrong refuse the market, while missing descriptive fields are filled with empty text.
std::optional<Instrument> build_catalog(const GammaMarket& market) {
  if (market.unreadable) return std::nullopt;
  // Only an explicit false excludes the market; a missing flag is accepted.
  if (market.active && !*market.active) return std::nullopt;
  if (!market.question) return std::nullopt;
  const std::string_view name = trim_white_space(*market.question);
  if (name.empty()) return std::nullopt;
  const auto outcomes = parse_string_list(market.outcomes);
  if (!outcomes) return std::nullopt;
  const auto tokens = parse_string_list(market.clob_token_ids);
  if (!tokens) return std::nullopt;
  // Unreadable prices do not cost the market its place; its probability is then 0.
  const std::vector<std::string> prices = parse_string_list(market.outcome_prices).value_or(std::vector<std::string>{});
  // Outcomes and tokens are paired by position, so the lists must be equally long. Outcomes "No",
  // "Yes" with tokens "11", "22" make "22" the Yes token.
  if (outcomes->size() != tokens->size()) return std::nullopt;
  const auto yes = find_yes_outcome(*outcomes);
  const auto no = find_no_outcome(*outcomes);
  if (!yes || !no) return std::nullopt;
  const std::string& yes_token = (*tokens)[*yes];
  const std::string& no_token = (*tokens)[*no];
  if (yes_token.size() > kMaxTokenIdBytes || no_token.size() > kMaxTokenIdBytes) return std::nullopt;

  // What the router's catalog contract would refuse is left out here, so
  // one odd market never costs the whole page.
  const auto symbol = canonical_symbol(yes_token);
  const auto opposing = canonical_symbol(no_token);
  if (!symbol || !opposing) return std::nullopt;
  if (trim_white_space(market.condition_id).empty()) return std::nullopt;
  // A fraction turned into percentage points: 0.05 becomes 5. Unlike volume and liquidity it keeps
  // its sign, since a price can fall.
  const double change24h = market.one_day_price_change ? *market.one_day_price_change * 100.0 : 0.0;
  const double volume = at_least_zero(market.volume_num);
  const double liquidity = at_least_zero(market.liquidity_num);
  // The multiplication above can overflow, so the results are tested, not the inputs.
  if (!std::isfinite(change24h) || !std::isfinite(volume) || !std::isfinite(liquidity)) return std::nullopt;

  Instrument instrument;
  instrument.provider_id = std::string(kProviderId);
  instrument.symbol = *symbol;
  instrument.name = std::string(name);
  instrument.kind = contracts::SymbolKind::prediction;
  instrument.base_asset = "YES";
  contracts::PredictionMarketInfo& info = instrument.prediction.emplace();
  info.condition_id = market.condition_id;
  info.outcome = "YES";
  info.opposing_symbol = *opposing;
  info.description = market.description.value_or("");
  info.resolution_source = market.resolution_source.value_or("");
  info.end_date = market.end_date.value_or("");
  info.volume = volume;
  info.liquidity = liquidity;
  info.probability = probability_of(prices, *yes);
  info.change24h = change24h;
  return instrument;
}

// Keeps the order of the page. The result can be empty and still carry a cursor, so an empty page
// does not mean the end of the catalog.
CatalogPage catalog_from_page(const GammaMarketPage& page) {
  CatalogPage out;
  std::unordered_set<std::string> listed;
  for (std::size_t i = 0; i < page.markets.size(); ++i) {
    const GammaMarket& market = page.markets[i];
    if (market.unreadable) {
      // A market that cannot be read, or whose text cannot be shown or
      // written back, costs this market only.
      const bool bad_text = *market.unreadable == kInvalidMarketText;
      diagnostics::Line line("market.catalog.market_skipped");
      line.text("provider", kProviderId).text("reason", bad_text ? "invalid_text" : "unreadable").u64("index", i);
      // The condition id may be the very text that is broken, so it is logged only when it is
      // valid UTF-8.
      if (!market.condition_id.empty() && json::is_valid_utf8(market.condition_id)) {
        line.text("condition_id", market.condition_id);
      }
      // For invalid text the error would only repeat the reason already on the line.
      if (!bad_text) line.text("error", *market.unreadable);
      line.emit();
      continue;
    }
    auto instrument = build_catalog(market);
    // A repeated symbol is dropped and the first market with it stays. These skips write no
    // diagnostic line.
    if (!instrument || !listed.insert(instrument->symbol).second) continue;
    out.symbols.push_back(std::move(*instrument));
  }
  // An empty cursor counts as no further page; passing it on would make the next request fail
  // is_valid_cursor.
  if (page.next_cursor && !page.next_cursor->empty()) out.next_cursor = page.next_cursor;
  return out;
}

Result<CatalogPage, AppError> catalog(const market_adapter::CatalogPageRequest& request) {
  if (request.provider_id != kProviderId || request.venue != kVenue) {
    return make_err(AppError::make("catalog_route_not_found", "目录市场与 Polymarket provider 不匹配"));
  }
  // Checked before any request is made, since the cursor is later sent as a query value.
  if (request.cursor && !is_valid_cursor(*request.cursor)) {
    return make_err(AppError::make("catalog_cursor_invalid", "Polymarket 目录游标无效"));
  }
  // A limit of 0 becomes 1 and one above the maximum is lowered to it, so an odd limit is not an
  // error.
  const std::uint64_t limit = std::clamp<std::uint64_t>(request.limit, 1, kMaxCatalogPageLimit);
  auto bases = endpoints();
  if (!bases) return make_err(std::move(bases).error());
  QueryPairs query = {
      {"closed", "false"}, {"limit", std::to_string(limit)}, {"order", "volume24hr"}, {"ascending", "false"}};
  if (request.cursor) query.emplace_back("after_cursor", *request.cursor);
  auto client = http_client();
  if (!client) return make_err(std::move(client).error());
  const HttpOutcome outcome = send_get(**client, bases->gamma + catalog_path(*bases), query);
  auto page = read_response(outcome, &read_gamma_market_page);
  if (!page) return make_err(std::move(page).error());
  return catalog_from_page(*page);
}

// Returns the first page at the largest size and drops its cursor, so markets beyond that page are
// not included.
Result<std::vector<Instrument>, AppError> catalog_entry(const market_adapter::CatalogRequest& request) {
  market_adapter::CatalogPageRequest first{request.provider_id, request.venue, std::nullopt, kMaxCatalogPageLimit};
  auto page = catalog(first);
  if (!page) return make_err(std::move(page).error());
  // Here an empty list is an error, whereas catalog_page returns an empty page as a success.
  if (page->symbols.empty()) {
    return make_err(AppError::make("empty_catalog", "Polymarket 没有返回可用的二元预测市场"));
  }
  return std::move(page->symbols);
}

Result<CatalogPage, AppError> catalog_page(const market_adapter::CatalogPageRequest& request) {
  return catalog(request);
}

}  // namespace corvane_zozi_lib::market_providers::polymarket
