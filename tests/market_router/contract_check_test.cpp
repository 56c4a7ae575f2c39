/*
 * Checks which provider catalogs the contract check accepts, and with which exact message it
 * refuses the others. Most cases are table rows: run applies one change to a fresh copy of a valid
 * instrument, places it among good ones and compares the outcome, which message flattens to a
 * string. The tests compare full texts, so a row fixes not only that a change is refused but also
 * which rule refuses it. Catalog size and the check of a single instrument are tested directly,
 * without a table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fake_providers/fake_providers.h"
#include "market_providers/builtin.h"
#include "market_router/market_router.h"

namespace corvane_zozi_lib::market_router {
namespace {

using contracts::Instrument;
using contracts::SymbolKind;
using fake_providers::good_catalog;
using fake_providers::good_instrument;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// These are the real built-in descriptors, so the provider ids and declared symbol kinds used in
// the checks are the registered ones.
const ProviderDescriptor& binance() { return market_providers::binance_spot_descriptor(); }
const ProviderDescriptor& polymarket() { return market_providers::polymarket_descriptor(); }

// Turns a result into one comparable string. The refusals tested here share a single error code,
// verified on the way, so the message text is what tells the rules apart.
std::string message(const Result<Unit, AppError>& result) {
  if (result.ok()) return "<ok>";
  EXPECT_EQ(result.error().code, "provider_contract_violation");
  return result.error().message;
}

// One table row. The change should break a single rule; with two broken, the expected text would
// depend on the order in which the check applies them.
struct Mutation {
  std::string label;
  std::function<void(Instrument&)> change;
  std::string expected;  // message suffix after the id, or "<ok>"
};

void run(const ProviderDescriptor& d, std::string_view venue, const Instrument& base,
         const std::vector<Mutation>& mutations) {
  for (const Mutation& m : mutations) {
    // The mutated instrument sits between good ones, so the check must reach it.
    std::vector<Instrument> list = good_catalog(d, venue, 3);
    // Copied anew for each row, so changes do not add up from one row to the next.
    Instrument item = base;
    m.change(item);
    // Gives a list of four: one good instrument, the changed one, then the other two good ones.
    list.insert(list.begin() + 1, item);
    // Messages start with the provider id, which is why the expected suffixes begin with a space.
    // The "<ok>" marker is compared as it stands.
    const std::string want = m.expected == "<ok>" ? m.expected : d.id + m.expected;
    EXPECT_EQ(message(check_contract(d, venue, list)), want) << m.label;
  }
}

TEST(CatalogContract, CountMustBeOneToOneHundredThousand) {
  // Both limits are inclusive: 1 and 100000 rows pass, while 0 and 100001 get the same message.
  EXPECT_EQ(message(check_contract(binance(), "BINANCE", {})), "binance_spot 返回的目录行数不在合理范围内");
  EXPECT_EQ(message(check_contract(binance(), "BINANCE", good_catalog(binance(), "BINANCE", 1))), "<ok>");
  EXPECT_EQ(message(check_contract(binance(), "BINANCE", good_catalog(binance(), "BINANCE", 100000))), "<ok>");
  EXPECT_EQ(message(check_contract(binance(), "BINANCE", good_catalog(binance(), "BINANCE", 100001))),
            "binance_spot 返回的目录行数不在合理范围内");
}

TEST(CatalogContract, IdentitySymbolAndAssets) {
  const Instrument base = good_instrument("binance_spot", "BINANCE", "BTCUSDT", SymbolKind::crypto);
  const std::string identity = " 返回了不合法或重复的目录身份";
  const std::string unsafe = " 返回了不安全的目录 symbol";
  const std::string venue = " 返回了与目录请求不匹配的 venue";
  const std::string assets = " 返回了不安全的目录资产身份";
  const std::string presence = " 返回了不匹配的预测市场元数据";
  // The "good" row shows that the base itself passes, so the other refusals come from their
  // change. The duplicate row works because good_catalog already contains BINANCE:C0. Malformed
  // symbols get the unsafe message, whereas a well-formed symbol in lower case or from another
  // venue gets the venue message. Ideographic space, no-break space and line separator count as
  // blank in a name, but a zero-width space does not.
  run(binance(), "BINANCE", base,
      {
          {"good", [](Instrument&) {}, "<ok>"},
          {"other provider id", [](Instrument& i) { i.provider_id = "okx_spot"; }, identity},
          {"duplicate symbol", [](Instrument& i) { i.symbol = "BINANCE:C0"; }, identity},
          {"empty name", [](Instrument& i) { i.name = ""; }, identity},
          {"blank name", [](Instrument& i) { i.name = " \t\n\u3000\u00a0\u2028"; }, identity},
          {"name with a space inside", [](Instrument& i) { i.name = " B T C "; }, "<ok>"},
          {"zero-width space is not white space", [](Instrument& i) { i.name = "\u200b"; }, "<ok>"},
          {"undeclared kind", [](Instrument& i) { i.kind = SymbolKind::stock; }, identity},
          {"no colon", [](Instrument& i) { i.symbol = "BINANCEBTCUSDT"; }, unsafe},
          {"empty code", [](Instrument& i) { i.symbol = "BINANCE:"; }, unsafe},
          {"second colon", [](Instrument& i) { i.symbol = "BINANCE:BTC:USDT"; }, unsafe},
          {"newline", [](Instrument& i) { i.symbol = "BINANCE:BTC\nUSDT"; }, unsafe},
          {"33-character venue", [](Instrument& i) { i.symbol = std::string(33, 'V') + ":BTC"; }, unsafe},
          {"full-width digit", [](Instrument& i) { i.symbol = "BINANCE:BTC１"; }, unsafe},
          {"lower case", [](Instrument& i) { i.symbol = "binance:btcusdt"; }, venue},
          {"lower-case code", [](Instrument& i) { i.symbol = "BINANCE:btcusdt"; }, venue},
          {"other venue", [](Instrument& i) { i.symbol = "OKX:BTC-USDT"; }, venue},
          {"empty base asset", [](Instrument& i) { i.base_asset = ""; }, assets},
          {"quote asset with slash", [](Instrument& i) { i.quote_asset = "USD/T"; }, assets},
          {"absent assets", [](Instrument& i) { i.base_asset.reset(), i.quote_asset.reset(); }, "<ok>"},
          {"asset with dot, dash, underscore", [](Instrument& i) { i.base_asset = "a.b-c_d9"; }, "<ok>"},
          {"metadata on crypto",
           [](Instrument& i) {
             // Borrows valid metadata from a prediction instrument, so its presence on a crypto
             // instrument is the only thing wrong.
             i.prediction = good_instrument("polymarket", "BINANCE", "X", SymbolKind::prediction).prediction;
           },
           presence},
      });
}

TEST(CatalogContract, PredictionMetadata) {
  const Instrument base = good_instrument("polymarket", "POLYMARKET", "WILL-IT", SymbolKind::prediction);
  const std::string bad = " 返回了不合法的预测市场元数据";
  const std::string presence = " 返回了不匹配的预测市场元数据";
  // Absent metadata gets the presence message, while metadata with bad content gets the other one.
  // Outcomes are matched in exact capitals, so "NO" passes and "Yes" does not. Probability 100 is
  // still allowed and 100.000001 is not. Negative zero passes as a volume because it compares
  // equal to zero, while NaN and infinite values are refused. The end date is not checked, so even
  // a bare newline passes.
  run(polymarket(), "POLYMARKET", base,
      {
          {"good", [](Instrument&) {}, "<ok>"},
          {"missing metadata", [](Instrument& i) { i.prediction.reset(); }, presence},
          {"blank condition", [](Instrument& i) { i.prediction->condition_id = " \u3000"; }, bad},
          {"outcome Yes", [](Instrument& i) { i.prediction->outcome = "Yes"; }, bad},
          {"outcome NO", [](Instrument& i) { i.prediction->outcome = "NO"; }, "<ok>"},
          {"opposing lower case", [](Instrument& i) { i.prediction->opposing_symbol = "POLYMARKET:will-no"; }, bad},
          {"opposing other venue", [](Instrument& i) { i.prediction->opposing_symbol = "OKX:WILL-NO"; }, bad},
          {"opposing without colon", [](Instrument& i) { i.prediction->opposing_symbol = "WILL-NO"; }, bad},
          {"negative volume", [](Instrument& i) { i.prediction->volume = -1.0; }, bad},
          {"negative zero volume", [](Instrument& i) { i.prediction->volume = -0.0; }, "<ok>"},
          {"NaN liquidity", [](Instrument& i) { i.prediction->liquidity = kNaN; }, bad},
          {"probability 100", [](Instrument& i) { i.prediction->probability = 100.0; }, "<ok>"},
          {"probability above 100", [](Instrument& i) { i.prediction->probability = 100.000001; }, bad},
          {"probability below 0", [](Instrument& i) { i.prediction->probability = -0.5; }, bad},
          {"infinite change", [](Instrument& i) { i.prediction->change24h = -kInf; }, bad},
          {"unchecked texts", [](Instrument& i) { i.prediction->end_date = "\n"; }, "<ok>"},
      });
}

// A single instrument has no neighbours to be compared with, so the duplicate rule cannot apply;
// the other rules give the same messages as for a catalog.
TEST(CatalogContract, SingleInstrumentCheckSkipsOnlyTheDuplicateTest) {
  Instrument item = good_instrument("binance_spot", "BINANCE", "BTCUSDT", SymbolKind::crypto);
  EXPECT_TRUE(check_instrument(binance(), "BINANCE", item).ok());
  // Lower case keeps the symbol well formed, so the refusal comes from the venue rule, as in the
  // catalog table.
  item.symbol = "binance:btcusdt";
  EXPECT_EQ(message(check_instrument(binance(), "BINANCE", item)), "binance_spot 返回了与目录请求不匹配的 venue");
}

}  // namespace
}  // namespace corvane_zozi_lib::market_router
