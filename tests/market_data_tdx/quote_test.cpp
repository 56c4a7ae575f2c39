// A TDX quote record as the application's quote snapshot.
#include "market_data/tdx/quote.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvane_zozi_lib::market_data::tdx {
namespace {

using contracts::QuoteBookLevel;
using contracts::QuoteSnapshot;
using contracts::SymbolKind;

// Prices are whole numbers whose unit depends on the kind of symbol: 1234 is 12.34 for a stock and
// 1.234 for a fund. Bids fall and asks rise from the best level outwards, as a valid book must.
corvane_tdx::TdxQuote raw_quote() {
  corvane_tdx::TdxQuote raw;
  raw.price = 1234;
  raw.last_close = 1200;
  raw.open = 1210;
  raw.high = 1250;
  raw.low = 1190;
  raw.volume = 98765;
  raw.amount = 1.5e8;
  raw.bids = {{{1233, 10}, {1232, 20}, {1231, 30}, {1230, 40}, {1229, 50}}};
  raw.asks = {{{1235, 11}, {1236, 21}, {1237, 31}, {1238, 41}, {1239, 51}}};
  return raw;
}

TEST(QuoteSnapshotFromRecord, ScalesByKindAndCleansTheBook) {
  // Each case changes a fresh copy of raw_quote(), so no change carries over into the next case.
  struct Case {
    std::string name;
    std::function<void(corvane_tdx::TdxQuote&)> change;
    SymbolKind kind;
    double last;
    std::vector<QuoteBookLevel> bids;
    std::vector<QuoteBookLevel> asks;
  };
  const std::vector<QuoteBookLevel> stock_asks = {{12.35, 11}, {12.36, 21}, {12.37, 31}, {12.38, 41}, {12.39, 51}};
  const std::vector<Case> cases = {
      {"stock in hundredths",
       [](corvane_tdx::TdxQuote&) {},
       SymbolKind::stock,
       12.34,
       {{12.33, 10}, {12.32, 20}, {12.31, 30}, {12.30, 40}, {12.29, 50}},
       stock_asks},
      {"etf in thousandths",
       [](corvane_tdx::TdxQuote&) {},
       SymbolKind::etf,
       1.234,
       {{1.233, 10}, {1.232, 20}, {1.231, 30}, {1.230, 40}, {1.229, 50}},
       {{1.235, 11}, {1.236, 21}, {1.237, 31}, {1.238, 41}, {1.239, 51}}},
      {"index has no book", [](corvane_tdx::TdxQuote&) {}, SymbolKind::index, 12.34, {}, {}},
      {"crypto has no book", [](corvane_tdx::TdxQuote&) {}, SymbolKind::crypto, 12.34, {}, {}},
      {"zero price level skipped",
       [](corvane_tdx::TdxQuote& r) {
         // Skipped levels leave no hole: 990 moves up to second place behind 1000.
         r.bids = {{{1000, 5}, {0, 5}, {990, 5}, {0, 0}, {0, 0}}};
       },
       SymbolKind::stock,
       12.34,
       {{10.00, 5}, {9.90, 5}},
       stock_asks},
      {"zero volume level skipped",
       [](corvane_tdx::TdxQuote& r) {
         // Price and volume must both be above zero. The zero volume, the volume of -3 and the
         // price of -1 each remove only their own level.
         r.bids = {{{1000, 5}, {995, 0}, {990, 5}, {985, -3}, {-1, 5}}};
       },
       SymbolKind::stock,
       12.34,
       {{10.00, 5}, {9.90, 5}},
       stock_asks},
      {"disordered bids emptied, asks kept",
       [](corvane_tdx::TdxQuote& r) {
         // A bid that rises from 990 to 1000 makes the order of the whole side doubtful, so the
         // side is emptied rather than sorted. The asks are judged separately and stay.
         r.bids = {{{990, 5}, {1000, 5}, {0, 0}, {0, 0}, {0, 0}}};
       },
       SymbolKind::stock,
       12.34,
       {},
       stock_asks},
      {"repeated ask price empties the asks",
       [](corvane_tdx::TdxQuote& r) {
         // Asks must rise strictly, so two levels at 1235 count as disorder even though neither is
         // lower than the other.
         r.asks = {{{1235, 1}, {1235, 1}, {0, 0}, {0, 0}, {0, 0}}};
       },
       SymbolKind::stock,
       12.34,
       {{12.33, 10}, {12.32, 20}, {12.31, 30}, {12.30, 40}, {12.29, 50}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvane_tdx::TdxQuote raw = raw_quote();
    c.change(raw);
    // The 42 stands for the time of receipt, which is passed through as given.
    const QuoteSnapshot snapshot = quote_snapshot(raw, c.kind, 42);
    EXPECT_DOUBLE_EQ(snapshot.last, c.last);
    EXPECT_EQ(snapshot.volume, static_cast<double>(raw.volume) * 100.0);  // shares, for every kind
    EXPECT_EQ(snapshot.received_at, 42u);
    // Sizes are asserted first because the loop indexes both lists by the expected length.
    ASSERT_EQ(snapshot.bids.size(), c.bids.size());
    for (std::size_t i = 0; i < c.bids.size(); ++i) {
      EXPECT_DOUBLE_EQ(snapshot.bids[i].price, c.bids[i].price);
      EXPECT_DOUBLE_EQ(snapshot.bids[i].quantity, c.bids[i].quantity);
    }
    ASSERT_EQ(snapshot.asks.size(), c.asks.size());
    for (std::size_t i = 0; i < c.asks.size(); ++i) {
      EXPECT_DOUBLE_EQ(snapshot.asks[i].price, c.asks[i].price);
      EXPECT_DOUBLE_EQ(snapshot.asks[i].quantity, c.asks[i].quantity);
    }
  }
}

TEST(QuoteSnapshotFromRecord, OtherFieldsScaleLikeThePrice) {
  const QuoteSnapshot etf = quote_snapshot(raw_quote(), SymbolKind::etf, 1'700'000'000);
  EXPECT_EQ(etf.received_at, 1'700'000'000u);
  // The thousandths scale applies to these prices too: 1200 becomes 1.2 and 1190 becomes 1.19.
  // Volume is multiplied by 100 instead, from 98765 to 9876500, and the amount is taken over
  // unscaled.
  EXPECT_DOUBLE_EQ(etf.previous_close, 1.2);
  EXPECT_DOUBLE_EQ(etf.open, 1.21);
  EXPECT_DOUBLE_EQ(etf.high, 1.25);
  EXPECT_DOUBLE_EQ(etf.low, 1.19);
  EXPECT_EQ(etf.volume, 9876500.0);  // lots of 100 shares, as the daily bars count them
  EXPECT_EQ(etf.amount, 1.5e8);
  EXPECT_TRUE(etf.is_valid());
}

}  // namespace
}  // namespace corvane_zozi_lib::market_data::tdx
