// market_providers/polymarket: the small text rules the provider shares -
// the Unicode White_Space trim and ASCII lower-casing. Pure functions; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvane_zozi_lib::market_providers::polymarket {

// `text` without leading and trailing characters of the Unicode White_Space
// property (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Ill-formed UTF-8
// is never white space.
std::string_view trim_white_space(std::string_view text);

// Only A-Z fold to a-z; every other byte stays.
std::string ascii_lower(std::string_view text);

}  // namespace corvane_zozi_lib::market_providers::polymarket
