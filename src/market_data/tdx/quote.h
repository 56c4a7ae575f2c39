// market_data/tdx: a TDX quote record as the application's quote snapshot.
// Pure function; safe from any thread.
#pragma once

#include <cstdint>

#include "contracts/bars.h"
#include "contracts/market_enums.h"
#include "corvane_tdx/wire/tdx_records.h"

namespace corvane_zozi_lib::market_data::tdx {

// The record of an instrument of kind `kind`, received at `received_at`
// (whole seconds since the epoch). Prices are divided by 100 (1000 for
// ETFs); the day's volume is multiplied like the daily bars' (lots to
// shares), book quantities stay in lots. Only stocks and ETFs carry a book:
// levels with a price or volume of 0 or less are skipped, and a side that
// breaks the level rules is emptied. Never fails; the caller checks the
// snapshot with is_valid().
contracts::QuoteSnapshot quote_snapshot(const corvane_tdx::TdxQuote& record, contracts::SymbolKind kind,
                                        std::uint64_t received_at);

}  // namespace corvane_zozi_lib::market_data::tdx
