// user_data::formats::parquet: one page of rows of a flat Parquet file
// (`ParquetPage`: columns, types, rows, revision, offset, totalRows,
// truncated, nextOffset), read through the operation's BudgetedReader.
//
// The footer and every page the reader will decode are first checked by the
// Thrift scanner and the page walk under fixed budgets (4 MiB footer, 16384
// row groups, 128 top-level fields, 16 MiB pages, 64 MiB decompressed and
// 2000000 values per operation). Row groups before the offset cost only their
// metadata; inside a group, pages before the offset are passed by their value
// counts without being decompressed or decoded. With a keeper, the last row group read is kept for the next page
// of the same file (kept_row_group.h); without one, nothing is kept. Runs on
// the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "user_data/formats/budgeted_reader.h"
#include "user_data/formats/parquet/kept_row_group.h"

namespace corvane_zozi_lib::user_data::formats::parquet {

inline constexpr std::uint64_t kMaxFooterBytes = 4194304;
inline constexpr std::size_t kMaxRowGroups = 16384;
inline constexpr std::size_t kMaxTopLevelFields = 128;
inline constexpr std::size_t kMaxFieldNameBytes = 256;

Result<json::Value, Code> read_file(BudgetedReader& reader, std::uint64_t offset, std::uint64_t limit,
                                    const std::optional<std::vector<std::string>>& columns,
                                    RowGroupKeeper* keeper = nullptr);

// Decimal text of an unscaled value given in decimal digits (with a leading
// "-" when negative) at `scale` ≥ 0: 12345 at 2 → "123.45", 5 at 2 → "0.05",
// 42 at 0 → "42.".
std::string decimal_text(std::string_view unscaled, std::int64_t scale);

}  // namespace corvane_zozi_lib::user_data::formats::parquet
