// The strict readers of the six reply records and parse_string_list.
#include "market_providers/polymarket/wire_types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"

namespace corvane_zozi_lib::market_providers::polymarket {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fixes what the reply readers accept, what they refuse and with which message. Four of the
// readers fail the whole reply on a bad known field; the catalog reader instead keeps a bad market
// in its place with a reason, and fails only for faults in the page around it. List fields of a
// market stay raw JSON at this stage, and parse_string_list turns such a value into strings in a
// separate step. The refusals are tables of bodies with a piece of the expected message, so a new
// case is usually one more row.
TEST(PolymarketReplyReaders, CatalogPageShapes) {
  auto empty = read_gamma_market_page("{}");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->markets.empty());
  EXPECT_FALSE(empty->next_cursor);

  auto only_condition = read_gamma_market_page(R"({"markets":[{"conditionId":"0x1"}],"next_cursor":null})");
  ASSERT_TRUE(only_condition.ok()) << only_condition.error();
  ASSERT_EQ(only_condition->markets.size(), 1u);
  const GammaMarket& m = only_condition->markets[0];
  EXPECT_EQ(m.condition_id, "0x1");
  EXPECT_FALSE(m.question || m.description || m.resolution_source || m.end_date || m.active);
  EXPECT_FALSE(m.one_day_price_change || m.volume_num || m.liquidity_num);
  EXPECT_TRUE(m.outcomes.is_null() && m.clob_token_ids.is_null() && m.outcome_prices.is_null());

  auto full = read_gamma_market_page(
      R"({"markets":[{"question":"Q?","conditionId":"c","active":false,"outcomes":["Yes","No"],)"
      R"("clobTokenIds":"[\"1\",\"2\"]","volumeNum":null,"liquidityNum":7,"oneDayPriceChange":-0.5,)"
      R"("extra":{"nested":[1,{"deep":[]}]}}],"next_cursor":"abc"})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->next_cursor, "abc");
  EXPECT_EQ(full->markets[0].active, false);
  EXPECT_FALSE(full->markets[0].volume_num);
  EXPECT_EQ(full->markets[0].liquidity_num, 7.0);
  EXPECT_EQ(full->markets[0].clob_token_ids, json::Value("[\"1\",\"2\"]"));
}

// One refused body. A null body marks the case whose text is built in the loop, and an empty
// message_part matches any message, leaving only the refusal itself checked.
struct Unreadable {
  const char* name;
  Result<Unit, std::string> (*read)(std::string_view);
  const char* body;
  const char* message_part;
};

// The readers return different types, so each is wrapped to drop its value and keep the error,
// which lets one table hold them all. The lambda creates F itself and captures nothing; with a
// capture it could not convert to a plain function pointer.
template <typename F>
Result<Unit, std::string> (*as_check())(std::string_view) {
  return [](std::string_view body) -> Result<Unit, std::string> {
    auto read = F{}(body);
    if (!read) return make_err(read.error());
    return Unit{};
  };
}

// Gives the reader a type of its own, since as_check takes its reader as a template argument and
// default-constructs it. The four structs below do the same.
struct Page {
  auto operator()(std::string_view b) const { return read_gamma_market_page(b); }
};
struct Book {
  auto operator()(std::string_view b) const { return read_book_response(b); }
};
struct Mid {
  auto operator()(std::string_view b) const { return read_midpoint_response(b); }
};
struct Trade {
  auto operator()(std::string_view b) const { return read_last_trade_response(b); }
};
struct History {
  auto operator()(std::string_view b) const { return read_price_history_response(b); }
};

TEST(PolymarketReplyReaders, UnreadableReplies) {
  // A time must be written as a plain integer: 1.0 and 1e3 are refused although they are whole,
  // and 9223372036854775808 is one above the largest 64-bit value. A number such as 1e400, too
  // large for a double, fails the page even under an unknown key. Null does not count as absent
  // for lists: a missing `markets` reads as empty, a null one is an error.
  const Unreadable cases[] = {
      {"markets null", as_check<Page>(), R"({"markets":null})", "markets"},
      {"markets an object", as_check<Page>(), R"({"markets":{"conditionId":"c"}})", "markets"},
      {"markets twice", as_check<Page>(), R"({"markets":[],"markets":[]})", "duplicate field `markets`"},
      {"next_cursor a number", as_check<Page>(), R"({"markets":[],"next_cursor":5})", "next_cursor"},
      {"number out of range beside markets", as_check<Page>(), R"({"markets":[],"total":1e400})", "out of range"},
      {"not an object", as_check<Page>(), R"([])", "expected"},
      {"mid twice", as_check<Mid>(), R"({"mid":"0.5","mid":"0.6"})", "duplicate field `mid`"},
      {"mid a number", as_check<Mid>(), R"({"mid":0.5})", "mid"},
      {"mid missing", as_check<Mid>(), R"({})", "missing field `mid`"},
      {"side null", as_check<Trade>(), R"({"price":"0.5","side":null})", "side"},
      {"price missing", as_check<Trade>(), R"({"side":"BUY"})", "price"},
      {"book trailing characters", as_check<Book>(), R"({"bids":[],"asks":[]} x)", "trailing"},
      {"bids null", as_check<Book>(), R"({"bids":null})", "bids"},
      {"level size missing", as_check<Book>(), R"({"bids":[{"price":"0.5"}]})", "size"},
      {"level price a number", as_check<Book>(), R"({"asks":[{"price":0.5,"size":"1"}]})", "price"},
      {"t with a fraction", as_check<History>(), R"({"history":[{"t":1.0,"p":0.4}]})", "`t`"},
      {"t with an exponent", as_check<History>(), R"({"history":[{"t":1e3,"p":0.4}]})", "`t`"},
      {"t as text", as_check<History>(), R"({"history":[{"t":"1","p":0.4}]})", "`t`"},
      {"t above i64", as_check<History>(), R"({"history":[{"t":9223372036854775808,"p":0.4}]})", "`t`"},
      {"p missing", as_check<History>(), R"({"history":[{"t":1}]})", "`p`"},
      {"t twice", as_check<History>(), R"({"history":[{"t":1,"t":2,"p":0.4}]})", "duplicate field `t`"},
      {"history null", as_check<History>(), R"({"history":null})", "history"},
      {"invalid UTF-8", as_check<Mid>(), "{\"mid\":\"\xff\"}", ""},
      {"lone surrogate in a book", as_check<Book>(), R"({"bids":[{"price":"\ud800","size":"1"}]})", "surrogate"},
      // Only a market of the catalog page may hold a bad value.
      {"invalid UTF-8 in next_cursor", as_check<Page>(), "{\"markets\":[],\"next_cursor\":\"a\xff\"}", "UTF-8"},
      {"invalid UTF-8 in a key beside markets", as_check<Page>(), "{\"markets\":[{\"conditionId\":\"c\"}],\"\xff\":2}",
       "UTF-8"},
      {"invalid UTF-8 in a value beside markets", as_check<Page>(), "{\"markets\":[],\"x\":[\"\xff\"]}", "UTF-8"},
      {"too deep", as_check<Mid>(), nullptr, ""},
  };
  for (const Unreadable& c : cases) {
    // The body is valid JSON with 200 nested arrays under an unknown key, so the refusal comes
    // from the depth alone and shows that skipped values are limited too.
    std::string body = c.body ? c.body : R"({"mid":"1","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    auto read = c.read(body);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_THAT(read.error(), HasSubstr(c.message_part)) << c.name;
  }
}

// Each market of a page is read on its own: one of any wrong shape is kept
// with the reason, its neighbours read as if it were not there.
TEST(PolymarketReplyReaders, MarketsAreReadOneByOne) {
  // Each row gives the text of one element of `markets` and a part of the reason that must be
  // stored with it. conditionId is the only required field; the others may be missing but not of
  // the wrong type.
  const struct {
    const char* name;
    std::string market;
    std::string reason_part;
  } cases[] = {
      {"without conditionId", R"({"question":"q"})", "missing field `conditionId`"},
      {"conditionId null", R"({"conditionId":null})", "conditionId"},
      {"conditionId a number", R"({"conditionId":7})", "conditionId"},
      {"volumeNum as text", R"({"conditionId":"c","volumeNum":"12.5"})", "volumeNum"},
      {"active as text", R"({"conditionId":"c","active":"true"})", "active"},
      {"question a number", R"({"conditionId":"c","question":42})", "question"},
      {"liquidityNum out of range", R"({"conditionId":"c","liquidityNum":1e400})", "number out of range at `liquidityNum`"},
      {"oneDayPriceChange out of range", R"({"conditionId":"c","oneDayPriceChange":-1e999})", "oneDayPriceChange"},
      {"endDate twice", R"({"conditionId":"c","endDate":"a","endDate":"b"})", "duplicate field `endDate`"},
      {"null element", "null", "expected struct GammaMarket"},
      {"array element", "[]", "expected struct GammaMarket"},
      {"invalid UTF-8", "{\"conditionId\":\"c\",\"description\":\"\xff\"}", std::string(kInvalidMarketText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad market stands between two good ones, followed by a cursor, so the test also shows
    // that reading picks up again at the right place after it.
    const std::string body = R"({"markets":[{"conditionId":"first","volumeNum":1},)" + c.market +
                             R"(,{"conditionId":"last","question":"Q"}],"next_cursor":"n"})";
    auto page = read_gamma_market_page(body);
    ASSERT_TRUE(page.ok()) << page.error();
    // The count stays at three: a bad market is neither dropped nor allowed to shift the ones
    // after it.
    ASSERT_EQ(page->markets.size(), 3u);
    EXPECT_FALSE(page->markets[0].unreadable);
    EXPECT_EQ(page->markets[0].condition_id, "first");
    EXPECT_EQ(page->markets[0].volume_num, 1.0);
    // Must be set before the next line dereferences it. Callers can tell a bad market by this
    // field, which stays empty for a good one.
    ASSERT_TRUE(page->markets[1].unreadable);
    EXPECT_THAT(*page->markets[1].unreadable, HasSubstr(c.reason_part));
    EXPECT_FALSE(page->markets[2].unreadable);
    EXPECT_EQ(page->markets[2].question, "Q");
    EXPECT_EQ(page->next_cursor, "n");
  }
  // Out-of-range numbers and bad text in keys the market does not know cost nothing.
  auto unknown = read_gamma_market_page(R"({"markets":[{"conditionId":"c","rank":1e400,"tags":{"x":-1e400}}]})");
  ASSERT_TRUE(unknown.ok()) << unknown.error();
  // The same 1e400 fails the whole page when it stands beside `markets`, and spoils the market
  // when it stands under a known number field.
  EXPECT_FALSE(unknown->markets[0].unreadable);
}

TEST(PolymarketReplyReaders, ReadableEdgeForms) {
  // Blanks around the object are accepted, and `other` may appear twice, while a second `mid`
  // would be refused.
  auto mid = read_midpoint_response(R"( {"mid":"0.5","other":{"a":[[1],[{"b":null}]]},"other":1} )");
  ASSERT_TRUE(mid.ok()) << mid.error();  // unknown keys, even repeated, are skipped
  EXPECT_EQ(mid->mid, "0.5");

  auto trade = read_last_trade_response(R"({"price":"0.42"})");
  ASSERT_TRUE(trade.ok());
  // A missing side reads as empty text, but an explicit null is an error, as the table of
  // unreadable replies shows.
  EXPECT_EQ(trade->side, "");

  // Times before 1970 are allowed, the order of keys within a point does not matter, and p may be
  // written as an integer: 1 reads as 1.0.
  auto history = read_price_history_response(R"({"history":[{"t":-5,"p":0.42},{"p":1,"t":1700000000}]})");
  ASSERT_TRUE(history.ok()) << history.error();
  ASSERT_EQ(history->history.size(), 2u);
  EXPECT_EQ(history->history[0].t, -5);
  EXPECT_EQ(history->history[0].p, 0.42);
  EXPECT_EQ(history->history[1].t, 1700000000);
  EXPECT_EQ(history->history[1].p, 1.0);

  auto book = read_book_response(R"({"bids":[{"price":"0.4","size":"10"}]})");
  ASSERT_TRUE(book.ok());
  EXPECT_EQ(book->bids[0].price, "0.4");
  // One side of the book may be missing and then reads as empty. Prices and sizes stay text here;
  // nothing has turned them into numbers yet.
  EXPECT_TRUE(book->asks.empty());
}

TEST(PolymarketStringList, ArraysAndEncodedArrays) {
  // The outer text must be valid JSON, since value() is taken without a check. Only the list
  // inside it is under test.
  auto list = [](const char* json_text) { return parse_string_list(json::read(json_text).value()); };
  using List = std::optional<std::vector<std::string>>;
  EXPECT_EQ(list(R"(["Yes","No"])"), List({"Yes", "No"}));
  // The value is a JSON string whose content is itself an array, so it is parsed a second time and
  // gives the same list as the line above.
  EXPECT_EQ(list(R"("[\"Yes\",\"No\"]")"), List({"Yes", "No"}));
  // The escapes become a real newline and tab once the outer string is read, so this covers blanks
  // around the inner array.
  EXPECT_EQ(list(R"(" \n [\"Yes\", \"No\"] \t")"), List({"Yes", "No"}));
  // An empty list is a result of its own and must not be confused with the missing value that the
  // refused forms give.
  EXPECT_EQ(list(R"([])"), List(std::vector<std::string>{}));
  EXPECT_EQ(list(R"("[]")"), List(std::vector<std::string>{}));
  EXPECT_EQ(list(R"([" Yes"])"), List({" Yes"}));  // taken as sent
  // One element that is not a string spoils the whole list, so ["a",null] does not give "a".
  // Encoded text must hold exactly one array: a comma-separated text is not split, and anything
  // after the closing bracket is refused.
  for (const char* none : {R"("[1]")", R"("Yes, No")", R"("[\"a\"] x")", R"({"a":"b"})", R"([1,2])", "null", "true",
                           "3", R"(["a",null])"}) {
    EXPECT_FALSE(list(none)) << none;
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::market_providers::polymarket
