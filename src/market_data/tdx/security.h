// market_data/tdx: from a "VENUE:CODE" symbol to the TDX market number and
// security code, and the check that a quote record belongs to the security
// asked for. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "contracts/app_error.h"
#include "corvane_tdx/wire/tdx_records.h"

namespace corvane_zozi_lib::market_data::tdx {

inline constexpr std::string_view kUnsupportedExchange = "不支持的交易所";

// "SZ" 0, "SH" 1, "BJ" 2, exactly; nothing for any other text.
std::optional<std::uint8_t> market_for_venue(std::string_view venue);

struct TdxSecurity {
  std::string venue;  // "SH", "SZ" or "BJ"
  std::string code;   // the symbol's code text
  std::uint8_t market = 0;
  corvane_tdx::SecurityCode wire_code;
};

// invalid_symbol "不支持的交易所" for a venue other than SH, SZ and BJ (or no
// ':' at all); invalid_symbol with the TDX library's text for a code it
// refuses.
Result<TdxSecurity, contracts::AppError> parse_security(std::string_view symbol);

// Nothing when `record` is the quote of (market, code); otherwise
// "quote response identity mismatch: expected market=M code=C, got market=M2 code=C2".
std::optional<std::string> identity_mismatch(const corvane_tdx::TdxQuote& record, std::uint8_t market,
                                             const corvane_tdx::SecurityCode& code);

}  // namespace corvane_zozi_lib::market_data::tdx
