// market_router: the provider contract that every catalog answer is checked
// against before it reaches a caller. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.h"
#include "contracts/app_error.h"
#include "contracts/market_replies.h"

namespace corvane_zozi_lib::market_router {

// The catalog contract: 1 to 100,000 instruments, each with the provider's
// id, a unique canonical symbol of `venue`, a non-blank name, a declared
// kind, safe asset codes, and sound prediction metadata exactly for
// prediction instruments.
inline constexpr std::size_t kMaxCatalogInstruments = 100000;
Result<Unit, contracts::AppError> check_contract(const contracts::ProviderDescriptor& descriptor,
                                                 std::string_view venue,
                                                 std::span<const contracts::Instrument> instruments);
// The same checks for one instrument, without the duplicate-symbol test:
// for providers that leave out entries the contract would refuse.
Result<Unit, contracts::AppError> check_instrument(const contracts::ProviderDescriptor& descriptor,
                                                   std::string_view venue, const contracts::Instrument& instrument);

}  // namespace corvane_zozi_lib::market_router
