// market_query: market queries begun, executed and cancelled by the page.
// Only the state object's type exists so far.
#pragma once

namespace corvane_zozi_lib::market_query {

class MarketQueryState {};

}  // namespace corvane_zozi_lib::market_query
