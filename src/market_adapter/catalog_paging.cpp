/*
 * Cuts one page out of a provider's instrument list. Every call fetches the whole list from the
 * source and copies a slice, and the cursor is simply the decimal offset of the slice's first row.
 * Nothing is kept between calls, so a list that changes between two pages can shift rows across
 * the boundary.
 */
#include "market_adapter/catalog_paging.h"

#include <algorithm>
#include <limits>
#include <string>

namespace corvane_zozi_lib::market_adapter {

namespace {

AppError page_size_invalid() { return AppError::make("catalog_page_invalid", "目录分页大小超出安全范围"); }
AppError cursor_invalid() { return AppError::make("catalog_cursor_invalid", "目录分页游标无效"); }
// Shares its code with cursor_invalid; only the message tells the two apart.
AppError cursor_out_of_range() { return AppError::make("catalog_cursor_invalid", "目录分页游标已超出结果范围"); }

}  // namespace

Result<std::uint64_t, AppError> parse_catalog_cursor(const std::optional<std::string>& cursor) {
  if (!cursor) return std::uint64_t{0};
  // A missing cursor means the first page, but an empty one is an error. Signs and spaces are
  // refused below, while leading zeros pass: "007" is 7.
  if (cursor->empty()) return make_err(cursor_invalid());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : *cursor) {
    if (c < '0' || c > '9') return make_err(cursor_invalid());
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161 a next digit of 5 just fits and 6 is refused.
    if (value > (kMax - digit) / 10) return make_err(cursor_invalid());
    value = value * 10 + digit;
  }
  return value;
}

Result<CatalogPage, AppError> page_catalog(CatalogPageRequest request, const CatalogFacet& source) {
  if (request.limit < 1 || request.limit > kMaxCatalogPageLimit) return make_err(page_size_invalid());
  auto offset = parse_catalog_cursor(request.cursor);
  if (!offset) return make_err(std::move(offset).error());

  auto fetched = source.catalog(CatalogRequest{std::move(request.provider_id), std::move(request.venue)});
  if (!fetched) return make_err(std::move(fetched).error());
  const std::vector<Instrument>& all = *fetched;
  const std::uint64_t n = all.size();
  // Offset 0 is let through so that an empty catalog gives an empty page instead of an error.
  if (*offset != 0 && *offset >= n) return make_err(cursor_out_of_range());

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping when offset plus limit exceeds 64 bits.
  const std::uint64_t requested_end = request.limit > kMax - *offset ? kMax : *offset + request.limit;
  const std::uint64_t end = std::min(n, requested_end);

  CatalogPage page;
  page.symbols.assign(all.begin() + static_cast<std::ptrdiff_t>(*offset),
                      all.begin() + static_cast<std::ptrdiff_t>(end));
  // With 250 rows and limit 100, offset 100 yields cursor "200"; offset 200 yields the last 50
  // rows and no cursor.
  if (requested_end < n) page.next_cursor = std::to_string(requested_end);
  return page;
}

}  // namespace corvane_zozi_lib::market_adapter
