// market_providers/polymarket: the catalog of the "polymarket" provider -
// the open markets of the catalog service, most traded in the last 24 hours
// first, one instrument per market with a Yes and a No outcome (the Yes
// token charted as a probability in percent, the No token as its opposing
// symbol). Pages follow the service's own keyset cursor, passed through
// unchanged. Blocking; one HTTP request per call; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "contracts/app_error.h"
#include "contracts/market_replies.h"
#include "market_adapter/provider.h"
#include "market_providers/polymarket/wire_types.h"

namespace corvane_zozi_lib::market_providers::polymarket {

inline constexpr std::size_t kMaxCursorBytes = 512;
inline constexpr std::uint64_t kMaxCatalogPageLimit = 100;
inline constexpr std::size_t kMaxTokenIdBytes = 96;

// True for 1 to 512 bytes of ASCII letters, digits and + - . / = _ ~.
bool is_valid_cursor(std::string_view cursor);

// The position of the first outcome equal to "yes" / "no" ignoring ASCII
// case (no trimming), or none.
std::optional<std::size_t> find_yes_outcome(const std::vector<std::string>& outcomes);
std::optional<std::size_t> find_no_outcome(const std::vector<std::string>& outcomes);

// The instrument of one market, or none when the market is skipped: a
// market that could not be read, not active, no name, no Yes/No pair of outcomes with matching tokens, a token
// id over 96 bytes, or an instrument the router's catalog contract would
// refuse (a token that is not a canonical symbol code, a blank condition id,
// a number that is not finite).
std::optional<contracts::Instrument> build_catalog(const GammaMarket& market);

// The instruments of one decoded page in reply order (a market whose symbol
// is already listed on the page is skipped; one that could not be read is
// skipped with a "market.catalog.market_skipped" line, reason invalid_text
// or unreadable with the reader's error) and its next cursor (an empty one
// counts as none).
contracts::CatalogPage catalog_from_page(const GammaMarketPage& page);

// One page: route check (catalog_route_not_found), cursor check
// (catalog_cursor_invalid, before anything is sent), limit clamped to
// 1..100, then one GET. An empty page is no error; it keeps its cursor.
Result<contracts::CatalogPage, contracts::AppError> catalog(const market_adapter::CatalogPageRequest& request);

// The facet's two operations: the full catalog is the first page of 100
// (empty_catalog when it lists nothing); a page is catalog() unchanged.
Result<std::vector<contracts::Instrument>, contracts::AppError> catalog_entry(
    const market_adapter::CatalogRequest& request);
Result<contracts::CatalogPage, contracts::AppError> catalog_page(const market_adapter::CatalogPageRequest& request);

}  // namespace corvane_zozi_lib::market_providers::polymarket
