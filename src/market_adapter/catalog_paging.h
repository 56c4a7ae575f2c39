// market_adapter: the default catalog pager - one page cut out of the
// provider's whole catalog, with the decimal offset as the cursor. Keeps no
// state between calls; safe from any thread.
#pragma once

#include <cstdint>

#include "market_adapter/provider.h"

namespace corvane_zozi_lib::market_adapter {

inline constexpr std::uint64_t kMaxCatalogPageLimit = 1000;

// Checks limit (1..1000) and cursor (ASCII digits, at most 2^64-1) before
// fetching anything, then fetches `source.catalog` {providerId, venue} and
// answers instruments [offset, offset+limit) with nextCursor when more follow.
Result<CatalogPage, AppError> page_catalog(CatalogPageRequest request, const CatalogFacet& source);

// The cursor text as an offset: absent -> 0; otherwise only ASCII digits,
// leading zeros allowed, at most 18446744073709551615.
Result<std::uint64_t, AppError> parse_catalog_cursor(const std::optional<std::string>& cursor);

// A catalog facet whose pages come from page_catalog over its own catalog.
class OffsetPagedCatalog : public CatalogFacet {
 public:
  Result<CatalogPage, AppError> catalog_page(CatalogPageRequest request) const override {
    return page_catalog(std::move(request), *this);
  }
};

}  // namespace corvane_zozi_lib::market_adapter
