// The TDX operations against fake hosts on 127.0.0.1: what they ask each
// host, what they make of the answers, and how failures move them on to the
// next host.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_tdx_server.h"
#include "market_adapter/history_incarnation.h"
#include "market_data/tdx/tdx.h"
#include "scripted_host.h"
#include "test_times.h"

namespace corvane_zozi_lib::market_data::tdx {
namespace {

// A text as diagnostic lines write it (spaces and '=' escaped).
std::string escaped(std::string_view text) {
  // Expected lines are built with the library's own escaper instead of written out by hand, so
  // long error texts stay readable in the tests.
  std::string out;
  diagnostics::append_escaped(out, text);
  return out;
}

using contracts::Adjustment;
using contracts::Bar;
using contracts::Resolution;
using contracts::SymbolKind;
using fakes::FakeTdxServer;
using fakes::TdxBehaviour;
using fakes::TdxRule;
using testing::china;

// Command codes as they appear in the recorded requests. The tests use them to pick out requests,
// to limit a rule to one kind of request, and to decide what a scripted host answers.
constexpr std::uint16_t kExRights = 0x000F;
constexpr std::uint16_t kBars = 0x052D;
constexpr std::uint16_t kQuotes = 0x053E;
constexpr std::uint16_t kTransactions = 0x0FC5;

// 10:00 on 2025-01-02 in China, two days after the fake data set ends.
const std::int64_t kNow = china(2025, 1, 2, 10);

// Reads a little-endian 16-bit field: bytes 20 03 (hex) give 0x0320, which is 800. There is no
// bounds check, so the body must hold at least at + 2 bytes.
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// One bars request reduced to the four fields the tests compare. The order matters because
// expectations are written as plain lists: {1, 9, 0, 300} is market 1, category 9, start 0, count
// 300. Start counts back from the newest bar, so 0 is the latest page.
struct BarsAsk {
  std::uint16_t market, category, start, count;
  bool operator==(const BarsAsk&) const = default;
};

// Lists the bars requests in the order the host recorded them, which lets a test check paging
// exactly. Other commands are skipped, so ex-rights or quote requests in between do not disturb
// the comparison.
std::vector<BarsAsk> bars_asks(const FakeTdxServer& server) {
  std::vector<BarsAsk> out;
  for (const auto& r : server.requests()) {
    if (r.command == kBars)
      out.push_back({u16_at(r.body, 0), u16_at(r.body, 8), u16_at(r.body, 12), u16_at(r.body, 14)});
  }
  return out;
}

std::size_t count_of(const FakeTdxServer& server, std::uint16_t command) {
  // The list is held in a local so that begin and end belong to the same container, even if
  // requests() returns a fresh copy on each call.
  const auto requests = server.requests();
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.command == command; }));
}

// Without a command the rule is not tied to one kind of request: the same rule(empty) spoils a
// quote in one test and a history in another. Passing a command, such as kQuotes, leaves the
// answers to other commands intact.
TdxRule rule(TdxBehaviour behaviour, std::optional<std::uint16_t> command = std::nullopt) {
  TdxRule r;
  r.behaviour = behaviour;
  r.command = command;
  return r;
}

std::unique_ptr<FakeTdxServer> start_fake(std::size_t days = fakes::FakeTdxData::kDefaultDays) {
  fakes::FakeTdxOptions options;
  options.days = days;
  auto server = FakeTdxServer::start(options);
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so cannot be
  // used in a function that returns a pointer.
  EXPECT_TRUE(server.ok());
  return std::move(server).value();
}

// A service over its own pool, already ranked in the order given (so no
// benchmark runs), with a fixed clock and captured diagnostic lines.
class Rig {
 public:
  // The logging callback keeps a pointer to this Rig, so the object has to stay where it was
  // built.
  explicit Rig(std::vector<std::string> hosts) {
    // Copied here because the same list is moved into the host table further down. Pool order is
    // the order of the argument, and tests rely on it to decide which host is tried first.
    pool_.content.hosts = hosts;
    ServiceOptions options;
    options.unix_now = [] { return kNow; };
    options.log = [this](const diagnostics::Line& line) {
      // The callback may run on a different thread from the test that reads the lines, so both
      // sides take the same mutex.
      std::lock_guard lock(mutex_);
      lines_.push_back(line.str());
    };
    service_ = std::make_unique<TdxService>(hosts::HostTable{std::move(hosts)}, pool_, connection_, options);
  }

  const TdxService& service() const { return *service_; }

  // Matches by plain prefix, so a name that begins another name needs its trailing space:
  // "market.quote.identity " leaves out "market.quote.identity_mismatch ...", while the form
  // without the space would return both.
  std::vector<std::string> lines(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

  // Tells whether the pool holds a cooldown entry for the host, which is how the tests see that a
  // failure was held against it.
  bool cooling(const std::string& host) const {
    auto content = pool_.snapshot();
    return content.cooldown.contains(host);
  }

 private:
  hosts::HostPoolSlot pool_;
  hosts::ActiveConnectionSlot connection_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  // Declared last so that it is destroyed first: the service uses the pool and connection slots,
  // and its log callback writes to the lines under the mutex, so all of those must outlive it.
  std::unique_ptr<TdxService> service_;
};

// The pointer from find is dereferenced at once, so the market and code must be in the fake data
// set. The reference points into the server's data and must not be used after the server is gone.
const fakes::FakeSecurity& security(const FakeTdxServer& server, std::uint8_t market, std::string_view code) {
  return *server.data().find(market, code);
}

// ---- symbols ----

TEST(TdxSymbols, RefusedBeforeAnyNetworkUse) {
  // A working host is supplied on purpose: if a bad symbol got past the check, a connection would
  // be counted and the last expectation would fail.
  auto server = start_fake();
  Rig rig({server->host()});
  struct Case {
    std::string symbol;
    std::string message;
  };
  // The first four cases fail on the exchange part, which must be present and match exactly
  // (lower-case "sh" is refused). The last two have a good exchange but a bad code: five
  // characters, then six with a hyphen.
  const Case cases[] = {
      {"SHH:600000", "不支持的交易所"},
      {"HK:00700", "不支持的交易所"},
      {"sh:600000", "不支持的交易所"},
      {"600000", "不支持的交易所"},
      {"SH:60000", "invalid argument: security code must be 6 bytes: 60000"},
      {"SH:60000-", "invalid argument: security code must be ASCII alphanumeric: 60000-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    auto quote = rig.service().quote(c.symbol, SymbolKind::stock);
    ASSERT_FALSE(quote.ok());
    EXPECT_EQ(quote.error().code, "invalid_symbol");
    EXPECT_EQ(quote.error().message, c.message);
    auto history = rig.service().history(c.symbol, SymbolKind::stock, Resolution::d1, Adjustment::none, 10, false);
    ASSERT_FALSE(history.ok());
    // All three operations must report the same error for the same symbol, so the quote's error,
    // already checked in detail, serves as the reference for the others.
    EXPECT_EQ(history.error(), quote.error());
    auto trades = rig.service().recent_trades(c.symbol, SymbolKind::stock, 10);
    ASSERT_FALSE(trades.ok());
    EXPECT_EQ(trades.error(), quote.error());
  }
  EXPECT_EQ(server->connection_count(), 0u);
}

// ---- quotes ----

TEST(TdxQuote, EachVenueAsksItsMarketNumberAndScalesByKind) {
  auto server = start_fake();
  Rig rig({server->host()});
  struct Case {
    std::string symbol;
    SymbolKind kind;
    std::uint8_t market;
    double divisor;
    std::size_t levels;
  };
  // Each row gives the market number the request must carry, the divisor that turns the host's
  // whole-number prices into real ones, and the number of book levels. A stock price of 1234 reads
  // as 12.34, while for an ETF it reads as 1.234. The index has no book.
  const Case cases[] = {
      {"SZ:000001", SymbolKind::stock, 0, 100, 5}, {"SH:600000", SymbolKind::stock, 1, 100, 5},
      {"BJ:830799", SymbolKind::stock, 2, 100, 5}, {"SH:510300", SymbolKind::etf, 1, 1000, 5},
      {"SH:000001", SymbolKind::index, 1, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    // Skips the three characters of the exchange and colon: "SZ:000001" becomes "000001".
    const auto& s = security(*server, c.market, c.symbol.substr(3));
    const fakes::FakeQuote raw = server->data().quote(s);
    auto quote = rig.service().quote(c.symbol, c.kind);
    ASSERT_TRUE(quote.ok()) << quote.error().message;
    // Must be read before the history call below, which sends a bars request and would then be the
    // last one recorded.
    const auto last = server->requests().back();
    ASSERT_EQ(last.command, kQuotes);
    EXPECT_EQ(u16_at(last.body, 8), 1);  // one security
    EXPECT_EQ(last.body[10], c.market);
    EXPECT_EQ(quote->last, static_cast<double>(raw.price) / c.divisor);
    EXPECT_EQ(quote->previous_close, static_cast<double>(raw.last_close) / c.divisor);
    EXPECT_EQ(quote->high, static_cast<double>(raw.high) / c.divisor);
    // One volume unit: the day's volume reads as the day's bar does (shares);
    // book quantities stay in lots.
    auto daily = rig.service().history(c.symbol, c.kind, Resolution::d1, Adjustment::none, 2, false);
    ASSERT_TRUE(daily.ok()) << daily.error().message;
    // The host gives the day's volume in lots of 100: a raw 25 reads as 2500 shares. The first
    // bid's quantity below is compared without that factor.
    EXPECT_EQ(quote->volume, static_cast<double>(raw.volume) * 100.0);
    EXPECT_DOUBLE_EQ(quote->volume, daily->bars.back().volume);
    EXPECT_EQ(quote->bids.size(), c.levels);
    EXPECT_EQ(quote->asks.size(), c.levels);
    if (c.levels > 0) EXPECT_EQ(quote->bids[0].quantity, static_cast<double>(raw.bid_volume[0]));
    EXPECT_EQ(quote->received_at, static_cast<std::uint64_t>(kNow));
    EXPECT_TRUE(quote->is_valid());
  }
  const auto identity = rig.lines("market.quote.identity ");
  // One identity line for each quote in the five cases. The daily histories in the loop ask for no
  // quote and so add none.
  ASSERT_EQ(identity.size(), 5u);
  EXPECT_EQ(identity[0], "market.quote.identity exchange=SZ code=000001 host=" + server->host() +
                             " expected_market=0 raw_market=0 raw_code=000001");
}

TEST(TdxQuote, AnotherMarketsRecordFailsThatHostAndTheNextAnswers) {
  auto wrong = start_fake();
  // This host answers with the right code under another market number. The code alone would look
  // correct, so the test shows that the market is compared as well.
  wrong->add_rule(rule(TdxBehaviour::other_market));
  auto good = start_fake();
  Rig rig({wrong->host(), good->host()});
  auto quote = rig.service().quote("SZ:000001", SymbolKind::stock);
  ASSERT_TRUE(quote.ok()) << quote.error().message;
  const std::string mismatch =
      "quote response identity mismatch: expected market=0 code=000001, got market=1 code=000001";
  // The mismatch is reported twice: once with the expected and raw identity side by side, and once
  // as the reason this host failed. Both lines carry the same error text.
  EXPECT_EQ(rig.lines("market.quote.identity_mismatch"),
            std::vector<std::string>{"market.quote.identity_mismatch exchange=SZ code=000001 expected_market=0 "
                                     "raw_market=1 raw_code=000001 error=" +
                                     escaped(mismatch)});
  EXPECT_EQ(rig.lines("market.host.failed"),
            std::vector<std::string>{"market.host.failed host=" + wrong->host() + " error=" + escaped(mismatch)});
  EXPECT_TRUE(rig.cooling(wrong->host()));
  EXPECT_FALSE(rig.cooling(good->host()));
}

TEST(TdxQuote, HighBelowLowIsRefusedAndTheNextHostTried) {
  // The record's market and code are correct, so it passes the identity check. What gets it
  // refused is a high of 990 below a low of 1005.
  testing::ScriptedHost crossed([](std::uint16_t command, const auto&) {
    fakes::FakeQuote q;
    q.market = 1;
    q.code = "600000";
    q.price = 1000;
    q.last_close = 990;
    q.open = 995;
    q.high = 990;  // below the low
    q.low = 1005;
    q.volume = 10;
    return command == kQuotes ? fakes::FakeTdxData::quotes_body({q}) : std::vector<std::uint8_t>{};
  });
  auto good = start_fake();
  Rig rig({crossed.host(), good->host()});
  auto quote = rig.service().quote("SH:600000", SymbolKind::stock);
  ASSERT_TRUE(quote.ok()) << quote.error().message;
  // One request only: an impossible quote sends the service to the next host without asking this
  // one again.
  EXPECT_EQ(crossed.requests(), 1u);
  EXPECT_EQ(rig.lines("market.host.failed"), std::vector<std::string>{"market.host.failed host=" + crossed.host() +
                                                                      " error=quote\\x20response\\x20was\\x20invalid"});
}

TEST(TdxQuote, AllHostsFailedListsEveryFailureInPoolOrder) {
  // Three different failures in pool order: a host that answers with nothing, one that refuses
  // connections, and one that works but does not know the code. The first and last end in the same
  // message.
  auto empty = start_fake();
  empty->add_rule(rule(TdxBehaviour::empty));
  auto refusing = start_fake();
  ASSERT_TRUE(refusing->set_refusing(true).ok());
  auto unknown = start_fake();
  Rig rig({empty->host(), refusing->host(), unknown->host()});
  auto quote = rig.service().quote("SH:600001", SymbolKind::stock);  // not in the data set: no record
  ASSERT_FALSE(quote.ok());
  EXPECT_EQ(quote.error().code, "market_data_unavailable");
  const std::string& m = quote.error().message;
  const std::string head =
      "all Zozi hosts failed for quote; " + empty->host() + " quote response was empty | " + refusing->host() + " io: ";
  // The text after "io: " comes from the system and can differ between machines, so only the part
  // before it is compared exactly. The last host's part is checked from the end of the message.
  EXPECT_EQ(m.substr(0, head.size()), head) << m;
  EXPECT_TRUE(m.ends_with(" | " + unknown->host() + " quote response was empty")) << m;
  EXPECT_EQ(rig.lines("market.host.failed").size(), 3u);
}

// ---- history ----

// The data set's daily bar as the provider should give it.
Bar expected_daily(const FakeTdxServer& server, const fakes::FakeSecurity& s, std::size_t index) {
  const fakes::FakeBar b = server.data().bar(s, 5, index);
  Bar bar;
  // A daily bar is stamped at 15:00 China time on its date.
  bar.time = china(b.date.year, b.date.month, b.date.day, 15);
  // Bar prices come in thousandths even for stocks, whose quotes come in hundredths: 10250 in a
  // bar is 10.25. Volume goes from lots to shares and the amount is taken as it is.
  bar.open = static_cast<double>(b.open) / 1000;
  bar.high = static_cast<double>(b.high) / 1000;
  bar.low = static_cast<double>(b.low) / 1000;
  bar.close = static_cast<double>(b.close) / 1000;
  bar.volume = static_cast<double>(b.volume) * 100;
  bar.amount = static_cast<double>(b.amount);
  return bar;
}

TEST(TdxHistory, DailyBarsAscendingFromOnePage) {
  auto server = start_fake();
  Rig rig({server->host()});
  auto history = rig.service().history("SH:600000", SymbolKind::stock, Resolution::d1, Adjustment::none, 300, false);
  ASSERT_TRUE(history.ok()) << history.error().message;
  ASSERT_EQ(history->bars.size(), 300u);
  const auto& s = security(*server, 1, "600000");
  const std::size_t days = server->data().days();
  for (std::size_t i = 0; i < 300; ++i) {
    // The service must return the newest 300 days with the oldest first. With 1200 days in the
    // data set, result 0 is day 900 and result 299 is day 1199.
    ASSERT_EQ(history->bars[i], expected_daily(*server, s, days - 300 + i)) << i;
  }
  // 15:00 in China is 07:00 UTC, which checks the time zone shift without going through the china
  // helper.
  EXPECT_EQ(history->bars.back().time, testing::utc(2024, 12, 31, 7));
  EXPECT_EQ(bars_asks(*server), (std::vector<BarsAsk>{{1, 9, 0, 300}}));
  EXPECT_EQ(history->symbol, "SH:600000");
  EXPECT_EQ(history->series_kind, contracts::MarketSeriesKind::ohlcv);
  EXPECT_TRUE(history->points.empty());
  EXPECT_FALSE(history->quote);
  EXPECT_EQ(history->diagnostics.source, "corvane-tdx");
  EXPECT_EQ(history->diagnostics.host, server->host());
  EXPECT_GE(history->diagnostics.latency_ms, 0.0);
  // The last argument of history was false, so no quote may be requested at all.
  EXPECT_EQ(count_of(*server, kQuotes), 0u);
  EXPECT_EQ(rig.lines("market.history.route"),
            std::vector<std::string>{"market.history.route exchange=SH code=600000 market=1 kind=stock"});
}

TEST(TdxHistory, CountIsClampedAndPagedBy800) {
  auto server = start_fake();
  Rig rig({server->host()});
  // A count of 0 is raised to 2, as the first request recorded below shows.
  auto two = rig.service().history("SZ:000001", SymbolKind::stock, Resolution::d1, Adjustment::none, 0, false);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->bars.size(), 2u);
  auto all = rig.service().history("SZ:000001", SymbolKind::stock, Resolution::d1, Adjustment::none, 50000, false);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->bars.size(), 1200u);  // everything the host has
  // After the two-bar request come two pages for the large one. The host has 1200 bars, so the
  // page at 800 returns only 400. That short page ends the paging, and there is no request at
  // 1600.
  EXPECT_EQ(bars_asks(*server), (std::vector<BarsAsk>{{0, 9, 0, 2}, {0, 9, 0, 800}, {0, 9, 800, 800}}));
}

TEST(TdxHistory, SessionBarsFromSixtyMinuteBars) {
  auto server = start_fake();
  Rig rig({server->host()});
  auto m120 = rig.service().history("SH:600000", SymbolKind::stock, Resolution::m120, Adjustment::none, 100, false);
  ASSERT_TRUE(m120.ok()) << m120.error().message;
  // Two 60-minute bars make one 120-minute bar, and 16 more are asked for: 100 * 2 + 16 = 216.
  EXPECT_EQ(bars_asks(*server), (std::vector<BarsAsk>{{1, 3, 0, 216}}));
  ASSERT_EQ(m120->bars.size(), 100u);
  // Each trading day gives two bars, stamped at the end of their sessions: 11:30 for the morning
  // and 15:00 for the afternoon.
  EXPECT_EQ(m120->bars[98].time, china(2024, 12, 31, 11, 30));
  EXPECT_EQ(m120->bars[99].time, china(2024, 12, 31, 15));
  // The afternoon bar of the last day: its two 60-minute bars merged.
  const auto& s = security(*server, 1, "600000");
  // The data set numbers 60-minute bars 4, although the request for them carries category 3. The
  // last two are those of 14:00 and 15:00.
  const std::size_t n = server->data().bar_count(4);
  const auto h14 = server->data().bar(s, 4, n - 2);
  const auto h15 = server->data().bar(s, 4, n - 1);
  // The merged bar opens with the earlier bar and closes with the later one, takes the extremes of
  // both, and adds their volumes. Unlike daily volume, 60-minute volume is not multiplied by 100.
  EXPECT_EQ(m120->bars[99].open, static_cast<double>(h14.open) / 1000);
  EXPECT_EQ(m120->bars[99].close, static_cast<double>(h15.close) / 1000);
  EXPECT_EQ(m120->bars[99].high, static_cast<double>(std::max(h14.high, h15.high)) / 1000);
  EXPECT_EQ(m120->bars[99].low, static_cast<double>(std::min(h14.low, h15.low)) / 1000);
  EXPECT_EQ(m120->bars[99].volume, static_cast<double>(h14.volume) + static_cast<double>(h15.volume));

  // 240 with a count beyond the clamp: 48016 bars wanted, paged until the
  // host runs out (4800 sixty-minute bars here).
  auto m240 = rig.service().history("SH:600000", SymbolKind::stock, Resolution::m240, Adjustment::none, 20000, false);
  ASSERT_TRUE(m240.ok());
  EXPECT_EQ(m240->bars.size(), 1200u);
  const auto asks = bars_asks(*server);
  // The first request is the 120-minute one above. The 4800 bars fill exactly six pages of 800, so
  // no short page marks the end, and a seventh request at 4800 is needed to find that nothing is
  // left.
  ASSERT_EQ(asks.size(), 1u + 7u);
  for (std::size_t i = 1; i < asks.size(); ++i)
    EXPECT_EQ(asks[i], (BarsAsk{1, 3, static_cast<std::uint16_t>((i - 1) * 800), 800}));
  // Adding eight hours turns UTC into China time, so the remainder is the local time of day: each
  // 240-minute bar must be stamped 15:00.
  for (const auto& bar : m240->bars) ASSERT_EQ((bar.time + 8 * 3600) % 86400, 15 * 3600);
}

TEST(TdxHistory, ForwardAdjustedDailyBarsMoveOnlyBeforeEachExDate) {
  auto server = start_fake();
  Rig rig({server->host()});
  auto plain = rig.service().history("SH:600000", SymbolKind::stock, Resolution::d1, Adjustment::none, 1200, false);
  auto qfq = rig.service().history("SH:600000", SymbolKind::stock, Resolution::d1, Adjustment::qfq, 1200, false);
  ASSERT_TRUE(plain.ok() && qfq.ok());
  ASSERT_EQ(plain->bars.size(), 1200u);
  ASSERT_EQ(qfq->bars.size(), 1200u);
  // Only the adjusted history needs the ex-rights events. The unadjusted one before it must not
  // ask for them, so the total is one.
  EXPECT_EQ(count_of(*server, kExRights), 1u);
  // Events at 4/5 (rights) and 9/10 (cash 1.5 per 10) of the calendar.
  for (std::size_t i = 0; i < 1200; ++i) {
    const Bar& p = plain->bars[i];
    const Bar& q = qfq->bars[i];
    ASSERT_EQ(q.time, p.time);
    ASSERT_EQ(q.volume, p.volume);
    // With 1200 days the events fall at 1200 * 4 / 5 = 960 and 1200 * 9 / 10 = 1080. From 1080 on,
    // the ex-date included, nothing lies ahead of the bar and its prices stay as they were.
    if (i >= 1080) {
      ASSERT_EQ(q, p) << i;
    } else if (i >= 960) {
      // Only the cash dividend lies ahead of these bars: 1.5 per 10 shares is 0.15 a share, taken
      // off each price.
      ASSERT_DOUBLE_EQ(q.close, p.close - 0.15) << i;
      ASSERT_DOUBLE_EQ(q.low, p.low - 0.15) << i;
    } else {
      // Both events apply here, so the test asks only that the price fell and does not repeat the
      // rights formula.
      ASSERT_LT(q.close, p.close) << i;
    }
  }
}

TEST(TdxHistory, WeeklyAndMonthlyQfqBarsAreBuiltFromAdjustedDailyBars) {
  auto server = start_fake();
  Rig rig({server->host()});
  auto weekly = rig.service().history("SH:600000", SymbolKind::stock, Resolution::w1, Adjustment::qfq, 52, false);
  ASSERT_TRUE(weekly.ok()) << weekly.error().message;
  // Category 9 is daily: the host's weekly bars cannot be used, since an ex-date in mid-week would
  // mix prices from both sides of it in one bar. 372 days are more than the 52 * 5 = 260 that the
  // weeks hold.
  EXPECT_EQ(bars_asks(*server), (std::vector<BarsAsk>{{1, 9, 0, 372}}));
  ASSERT_EQ(weekly->bars.size(), 52u);
  EXPECT_EQ(weekly->bars.back().time, china(2024, 12, 30, 15));  // Monday of the last week
  // Weekly bars are stamped on Monday, so neighbours lie exactly seven days apart.
  for (std::size_t i = 1; i < 52; ++i) ASSERT_EQ(weekly->bars[i].time - weekly->bars[i - 1].time, 7 * 86400);

  // The last weeks lie after every ex-date: the host's own weekly bars
  // carry the same prices.
  auto direct = rig.service().history("SH:600000", SymbolKind::stock, Resolution::w1, Adjustment::none, 52, false);
  ASSERT_TRUE(direct.ok());
  ASSERT_EQ(direct->bars.size(), 52u);
  // These seven weeks hold at most 35 trading days. The last event lies 120 trading days before
  // the end, so adjustment leaves them unchanged and both ways of building a week must agree.
  for (std::size_t i = 45; i < 52; ++i) {
    EXPECT_EQ(direct->bars[i].time, weekly->bars[i].time);
    EXPECT_DOUBLE_EQ(direct->bars[i].open, weekly->bars[i].open);
    EXPECT_DOUBLE_EQ(direct->bars[i].high, weekly->bars[i].high);
    EXPECT_DOUBLE_EQ(direct->bars[i].low, weekly->bars[i].low);
    EXPECT_DOUBLE_EQ(direct->bars[i].close, weekly->bars[i].close);
  }
  // Without adjustment the host's own weekly bars will do: category 5, and exactly the number
  // wanted.
  EXPECT_EQ(bars_asks(*server).back(), (BarsAsk{1, 5, 0, 52}));

  auto monthly = rig.service().history("SH:510300", SymbolKind::etf, Resolution::mo1, Adjustment::qfq, 12, false);
  ASSERT_TRUE(monthly.ok());
  // Adjusted months are also built from daily bars, 348 of them for 12 months, again more than the
  // trading days they hold.
  EXPECT_EQ(bars_asks(*server).back(), (BarsAsk{1, 9, 0, 348}));
  ASSERT_EQ(monthly->bars.size(), 12u);
  // A monthly bar carries the first day of its month even when there was no trading on it: 1
  // December 2024 was a Sunday.
  EXPECT_EQ(monthly->bars.front().time, china(2024, 1, 1, 15));
  EXPECT_EQ(monthly->bars.back().time, china(2024, 12, 1, 15));
}

TEST(TdxHistory, IndicesAreNeverAdjustedAndAskForWideBars) {
  auto server = start_fake();
  Rig rig({server->host()});
  auto weekly = rig.service().history("SH:000001", SymbolKind::index, Resolution::w1, Adjustment::qfq, 20, false);
  ASSERT_TRUE(weekly.ok()) << weekly.error().message;
  // Although qfq was asked for, an index takes the unadjusted route: the host's weekly bars with
  // exactly 20 asked for, and no ex-rights request.
  EXPECT_EQ(bars_asks(*server), (std::vector<BarsAsk>{{1, 5, 0, 20}}));
  EXPECT_EQ(count_of(*server, kExRights), 0u);
  EXPECT_EQ(weekly->bars.size(), 20u);
  auto daily = rig.service().history("SH:000001", SymbolKind::index, Resolution::d1, Adjustment::none, 20, false);
  ASSERT_TRUE(daily.ok());
  EXPECT_GT(daily->bars.back().close, 1000.0);  // an index level, decoded from the wide form
}

TEST(TdxHistory, IncludedQuoteAndItsFailures) {
  auto server = start_fake();
  Rig rig({server->host()});
  auto with = rig.service().history("SH:600000", SymbolKind::stock, Resolution::d1, Adjustment::none, 10, true);
  ASSERT_TRUE(with.ok());
  ASSERT_TRUE(with->quote);
  // The quote price is divided by 100 here, while the bars in the same answer are scaled from
  // thousandths.
  EXPECT_EQ(with->quote->last, static_cast<double>(server->data().quote(security(*server, 1, "600000")).price) / 100);

  // A quote of another market: dropped with its line, the bars stay.
  server->add_rule(rule(TdxBehaviour::other_market, kQuotes));
  auto mismatched = rig.service().history("SZ:000001", SymbolKind::stock, Resolution::d1, Adjustment::none, 10, true);
  ASSERT_TRUE(mismatched.ok());
  EXPECT_FALSE(mismatched->quote);
  EXPECT_EQ(mismatched->bars.size(), 10u);
  EXPECT_EQ(rig.lines("market.history.quote.identity_mismatch"),
            std::vector<std::string>{
                "market.history.quote.identity_mismatch provider=tdx market=0 code=000001 expected_market=0 "
                "expected_code=000001 raw_market=1 raw_code=000001 message=" +
                escaped("quote response identity mismatch: expected market=0 code=000001, got market=1 code=000001")});

  // A quote that fails its round trip: degraded, still the bars.
  server->clear_rules();
  server->add_rule(rule(TdxBehaviour::bad_magic, kQuotes));
  auto degraded = rig.service().history("SH:600000", SymbolKind::stock, Resolution::d1, Adjustment::none, 10, true);
  ASSERT_TRUE(degraded.ok());
  EXPECT_FALSE(degraded->quote);
  EXPECT_EQ(degraded->bars.size(), 10u);
  EXPECT_EQ(rig.lines("market.history.quote_degraded"),
            std::vector<std::string>{"market.history.quote_degraded provider=tdx market=1 code=600000 message=" +
                                     escaped("frame: unexpected response magic 0x00000012")});
  // Neither bad quote counts as a failure of the host, because the bars were the actual request.
  // In a plain quote call the same market mismatch does fail the host.
  EXPECT_TRUE(rig.lines("market.host.failed").empty());
}

TEST(TdxHistory, InvalidIncludedQuoteIsDroppedWithItsLine) {
  auto fake = start_fake();
  const auto& s = security(*fake, 1, "600000");
  // The callback uses the fake server's data by reference. Both are declared before the scripted
  // host and so are destroyed after it.
  testing::ScriptedHost host([&](std::uint16_t command, const std::vector<std::uint8_t>& body) {
    // Returns as many of the newest bars as the request asks for, read from offset 14 of its body.
    // The start field is ignored, which is enough for a history of one page.
    if (command == kBars) return fakes::FakeTdxData::bars_body(fake->data().bars(s, 5, 0, u16_at(body, 14)), 5, false);
    fakes::FakeQuote q = fake->data().quote(s);
    // High falls below low, the same fault that makes a plain quote call move on to the next host.
    // Here only the quote is dropped and the five bars are kept.
    q.high = q.low - 10;
    return fakes::FakeTdxData::quotes_body({q});
  });
  Rig rig({host.host()});
  auto history = rig.service().history("SH:600000", SymbolKind::stock, Resolution::d1, Adjustment::none, 5, true);
  ASSERT_TRUE(history.ok()) << history.error().message;
  EXPECT_FALSE(history->quote);
  EXPECT_EQ(history->bars.size(), 5u);
  EXPECT_EQ(rig.lines("market.quote.invalid"), std::vector<std::string>{"market.quote.invalid symbol=SH:600000"});
}

TEST(TdxHistory, DuplicateTimesFailTheHostAndTheNextOneAnswers) {
  auto duplicated = start_fake();
  duplicated->add_rule(rule(TdxBehaviour::duplicate_times, kBars));
  auto good = start_fake();
  Rig rig({duplicated->host(), good->host()});
  auto history = rig.service().history("SH:600000", SymbolKind::stock, Resolution::d1, Adjustment::none, 30, false);
  ASSERT_TRUE(history.ok()) << history.error().message;
  EXPECT_EQ(history->diagnostics.host, good->host());
  EXPECT_EQ(history->bars.size(), 30u);
  // The second bar of the page repeats the first one's time.
  const auto first = duplicated->data().bar(security(*duplicated, 1, "600000"), 5, duplicated->data().days() - 30);
  EXPECT_EQ(
      rig.lines("market.host.failed"),
      std::vector<std::string>{"market.host.failed host=" + duplicated->host() + " error=" +
                               escaped("invalid source bar at " +
                                       std::to_string(china(first.date.year, first.date.month, first.date.day, 15)))});
}

TEST(TdxHistory, ABarRepeatedAtThePageSeamIsDroppedNotFatal) {
  auto server = start_fake();
  // At the page boundary the host gives one bar twice, as happens when a new bar arrives between
  // two requests and shifts the numbering. Unlike a repeat within a page, this must not fail the
  // host.
  server->add_rule(rule(TdxBehaviour::seam_repeat, kBars));
  Rig rig({server->host()});
  auto history = rig.service().history("SH:600000", SymbolKind::stock, Resolution::d1, Adjustment::none, 1000, false);
  ASSERT_TRUE(history.ok()) << history.error().message;
  ASSERT_EQ(history->bars.size(), 1000u);
  const auto& s = security(*server, 1, "600000");
  const std::size_t days = server->data().days();
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(history->bars[i], expected_daily(*server, s, days - 1000 + i)) << i;
  // 800 + 200 would normally be enough. One bar of the second page repeats the first page's
  // oldest, which leaves 999 different bars, so a third request at 1000 fetches the single one
  // still needed.
  EXPECT_EQ(bars_asks(*server), (std::vector<BarsAsk>{{1, 9, 0, 800}, {1, 9, 800, 200}, {1, 9, 1000, 1}}));
  EXPECT_TRUE(rig.lines("market.host.failed").empty());
}

TEST(TdxHistory, FailuresOfEveryHost) {
  auto empty = start_fake();
  empty->add_rule(rule(TdxBehaviour::empty));
  auto broken = start_fake();
  broken->add_rule(rule(TdxBehaviour::damaged_zlib, kBars));
  Rig rig({empty->host(), broken->host()});
  auto history = rig.service().history("SH:600000", SymbolKind::stock, Resolution::d1, Adjustment::none, 300, false);
  ASSERT_FALSE(history.ok());
  // One host answered without bars, but the other sent a damaged frame, so it stays open whether
  // the instrument has data. The error is therefore about availability and not empty_history.
  EXPECT_EQ(history.error().code, "market_data_unavailable");
  const std::string head =
      "all Zozi hosts failed; " + empty->host() + " empty 1D response | " + broken->host() + " frame: zlib: ";
  EXPECT_EQ(history.error().message.substr(0, head.size()), head) << history.error().message;
  // The host that answered without bars is healthy; only the broken one cools down.
  EXPECT_FALSE(rig.cooling(empty->host()));
  EXPECT_TRUE(rig.cooling(broken->host()));
}

// Hosts that answer without bars (a code they do not carry, delisted or
// suspended) say the instrument has no data, naming it; a host out of reach
// beside them does not turn that into a network failure. The answering
// host keeps its connection for the next instrument.
TEST(TdxHistory, HostsWithoutBarsNameTheInstrument) {
  auto carrying = start_fake();  // SH:600519 is listed but has no bars
  auto refusing = start_fake();
  ASSERT_TRUE(refusing->set_refusing(true).ok());
  struct Case {
    std::vector<std::string> hosts;
    std::string failures;
  };
  const std::vector<Case> cases = {
      {{carrying->host()}, carrying->host() + " empty 1D response"},
      {{refusing->host(), carrying->host()}, refusing->host() + " io: "},
  };
  for (const auto& c : cases) {
    // A new Rig for each case, so that a cooldown left by one case cannot change which hosts the
    // next one tries.
    Rig rig(c.hosts);
    auto history = rig.service().history("SH:600519", SymbolKind::stock, Resolution::d1, Adjustment::none, 300, false);
    ASSERT_FALSE(history.ok());
    EXPECT_EQ(history.error().code, "empty_history");
    const std::string head = "no Zozi host has bars for SH:600519; " + c.failures;
    EXPECT_EQ(history.error().message.substr(0, head.size()), head) << history.error().message;
    // The carrying host comes last in both cases, so its part must end the message whatever system
    // text the refusing host put before it.
    EXPECT_TRUE(history.error().message.ends_with(carrying->host() + " empty 1D response")) << history.error().message;
    EXPECT_TRUE(rig.lines("market.connection.failed " + ("host=" + carrying->host())).empty());
  }
  // Taken after the cases above, which opened connections of their own, so the later comparison
  // counts only the new Rig's.
  const std::size_t before = carrying->connection_count();
  Rig rig({carrying->host()});
  ASSERT_FALSE(rig.service().history("SH:600519", SymbolKind::stock, Resolution::d1, Adjustment::none, 10, false).ok());
  EXPECT_TRUE(rig.service().history("SH:600000", SymbolKind::stock, Resolution::d1, Adjustment::none, 10, false).ok());
  // Two requests, one new connection: the empty answer for the first instrument did not close it,
  // and the second was served over the same one.
  EXPECT_EQ(carrying->connection_count(), before + 1);
}

TEST(TdxHistory, AnEmptyAnswerAfterAggregationIsEmptyHistory) {
  // 60-minute bars stamped outside both sessions leave no 240 bar.
  testing::ScriptedHost host([](std::uint16_t command, const std::vector<std::uint8_t>&) {
    fakes::FakeBar bar;
    bar.date = {2024, 12, 31};
    // 20:00 is after the afternoon session. The host did send a bar, so it is not the host's
    // answer that is empty but the result of the merge.
    bar.hour = 20;
    bar.minute = 0;
    bar.open = bar.high = bar.low = bar.close = 10000;
    bar.volume = 1;
    return fakes::FakeTdxData::bars_body({bar}, 4, false);
  });
  Rig rig({host.host()});
  auto history = rig.service().history("SH:600000", SymbolKind::stock, Resolution::m240, Adjustment::none, 10, false);
  ASSERT_FALSE(history.ok());
  EXPECT_EQ(history.error(), contracts::AppError::make("empty_history", "行情源没有返回日线数据"));
}

TEST(TdxHistory, SupersededRequestIsCancelled) {
  auto server = start_fake();
  Rig rig({server->host()});
  // The incarnation number is shared by the whole process and other tests raise it too, so the
  // test counts on from the current value instead of using fixed numbers.
  const std::uint64_t next = market_adapter::current_history_incarnation() + 1;
  ASSERT_TRUE(market_adapter::admit_history_incarnation(next).ok());
  ASSERT_TRUE(market_adapter::admit_history_incarnation(next + 1).ok());
  // Working for an older incarnation: refused before any network use.
  auto stale = market_adapter::with_history_incarnation(next, [&] {
    return rig.service().history("SH:600000", SymbolKind::stock, Resolution::d1, Adjustment::none, 10, false);
  });
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), contracts::AppError::make("history_request_cancelled", "历史行情请求已被新选择替代"));
  EXPECT_EQ(server->connection_count(), 0u);
  // The current one runs.
  auto current = market_adapter::with_history_incarnation(next + 1, [&] {
    return rig.service().history("SH:600000", SymbolKind::stock, Resolution::d1, Adjustment::none, 10, false);
  });
  EXPECT_TRUE(current.ok());
}

TEST(TdxHistory, SupersededBetweenPagesStopsWithoutPenalisingTheHost) {
  const std::uint64_t mine = market_adapter::current_history_incarnation() + 1;
  ASSERT_TRUE(market_adapter::admit_history_incarnation(mine).ok());
  // A newer chart load is admitted while the host works on the first page.
  fakes::FakeTdxOptions options;
  // Runs when the host receives a request. The first bars request admits a newer number, so the
  // page in progress is still answered and the check before the next page finds the load outdated.
  options.on_request = [&](const fakes::FakeTdxRequest& request) {
    if (request.command == kBars) market_adapter::admit_history_incarnation(mine + 1);
  };
  auto server = FakeTdxServer::start(options);
  ASSERT_TRUE(server.ok());
  Rig rig({(*server)->host()});
  auto result = market_adapter::with_history_incarnation(mine, [&] {
    return rig.service().history("SH:600000", SymbolKind::stock, Resolution::d1, Adjustment::none, 2000, false);
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), contracts::AppError::make("history_request_cancelled", "历史行情请求已被新选择替代"));
  // 2000 bars from a host with 1200 would take two requests, at 0 and at 800. Seeing only one
  // shows that the load stopped between the pages.
  EXPECT_EQ(bars_asks(**server).size(), 1u);
  EXPECT_TRUE(rig.lines("market.host.failed").empty());
  // Being replaced by a newer load says nothing about the host, so it must stay available to that
  // load.
  EXPECT_FALSE(rig.cooling((*server)->host()));
}

TEST(TdxHistory, IndexBarsAreRepairedAndLogged) {
  fakes::FakeTdxData data;
  testing::ScriptedHost host([](std::uint16_t command, const std::vector<std::uint8_t>&) {
    fakes::FakeBar bar;
    bar.date = {2024, 1, 2};
    bar.open = 10000;
    // The high of 9500 lies below both the open of 10000 and the close of 10200, so the bar
    // contradicts itself.
    bar.high = 9500;
    bar.low = 9000;
    bar.close = 10200;
    bar.volume = 5;
    return fakes::FakeTdxData::bars_body({bar}, 5, true);
  });
  Rig rig({host.host()});
  auto history = rig.service().history("SH:000001", SymbolKind::index, Resolution::d1, Adjustment::none, 10, false);
  ASSERT_TRUE(history.ok()) << history.error().message;
  ASSERT_EQ(history->bars.size(), 1u);
  // The high is raised to the largest price in the bar, the close of 10200, which reads as 10.2.
  // The bar is kept and the repair is only logged.
  EXPECT_EQ(history->bars[0].high, 10.2);
  // Only one bar was repaired, so the first and last times in the line are the same: 07:00 UTC,
  // 15:00 in China.
  const std::string at = std::to_string(testing::utc(2024, 1, 2, 7));
  EXPECT_EQ(rig.lines("market.history.ohlc_repaired"),
            std::vector<std::string>{"market.history.ohlc_repaired exchange=SH code=000001 kind=index count=1 "
                                     "first_time=Some(" +
                                     at + ") last_time=Some(" + at + ")"});
}

TEST(TdxHistory, NonPositiveAdjustedBarsAreKeptAndCounted) {
  // A cash dividend larger than the old prices drives them below zero.
  fakes::FakeTdxData data;
  testing::ScriptedHost host([](std::uint16_t command, const std::vector<std::uint8_t>&) {
    if (command == kExRights) {
      // A cash dividend of 50 per 10 shares, which is 5.0 a share, with its ex-date on the second
      // bar's day.
      fakes::FakeExRights cash{{2024, 1, 3}, 1, {50.0f, 0, 0, 0}};
      return fakes::FakeTdxData::ex_rights_body(1, "600000", {cash});
    }
    fakes::FakeBar before{{2024, 1, 2}, 15, 0, 4000, 4200, 3900, 4100, 10, 100};
    fakes::FakeBar on{{2024, 1, 3}, 15, 0, 4100, 4300, 4000, 4200, 10, 100};
    return fakes::FakeTdxData::bars_body({before, on}, 5, false);
  });
  Rig rig({host.host()});
  auto history = rig.service().history("SH:600000", SymbolKind::stock, Resolution::d1, Adjustment::qfq, 10, false);
  ASSERT_TRUE(history.ok()) << history.error().message;
  ASSERT_EQ(history->bars.size(), 2u);
  // Only the bar before the ex-date moves: 4.1 - 5.0 = -0.9. The negative price stays in the
  // result, since removing the bar would leave a gap in the series. The ex-date's own bar keeps
  // 4.2.
  EXPECT_DOUBLE_EQ(history->bars[0].close, 4.1 - 5.0);
  EXPECT_DOUBLE_EQ(history->bars[1].close, 4.2);
  EXPECT_EQ(rig.lines("market.history.qfq_non_positive"),
            std::vector<std::string>{"market.history.qfq_non_positive exchange=SH code=600000 kind=stock bars=1"});
}

// ---- recent trades ----

TEST(TdxRecentTrades, RowsStampedOnTodayWithIdsAndSides) {
  auto server = start_fake();
  Rig rig({server->host()});
  auto trades = rig.service().recent_trades("SH:600000", SymbolKind::stock, 20);
  ASSERT_TRUE(trades.ok()) << trades.error().message;
  const auto rows = server->data().trades(security(*server, 1, "600000"));
  ASSERT_EQ(trades->trades.size(), 20u);
  EXPECT_EQ(trades->provider_id, "tdx");
  EXPECT_EQ(trades->symbol, "SH:600000");
  EXPECT_EQ(trades->source, "corvane-tdx-transactions");
  EXPECT_EQ(trades->received_at, static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(trades->diagnostics.source, "corvane-tdx");
  EXPECT_EQ(trades->diagnostics.host, server->host());
  for (std::size_t i = 0; i < 20; ++i) {
    // The newest 20 rows, oldest first: result 19 is the last row of the data set.
    const auto& row = rows[rows.size() - 20 + i];
    const auto& trade = trades->trades[i];
    // A row holds only minutes since midnight, so the date comes from the fixed clock: minute 570
    // becomes 09:30 on 2025-01-02.
    const std::int64_t ms = china(2025, 1, 2, row.minute / 60, row.minute % 60) * 1000;
    EXPECT_EQ(trade.trade_time_ms, ms);
    // Several trades can share a minute, so the position within the answer is added to keep the
    // ids apart: the third trade gets ms * 1000 + 2.
    EXPECT_EQ(trade.trade_id, static_cast<std::uint64_t>(ms) * 1000 + i);
    EXPECT_EQ(trade.price, static_cast<double>(row.price) / 100);
    EXPECT_EQ(trade.quantity, static_cast<double>(row.volume));
    EXPECT_EQ(trade.transaction_count, row.count);
    // 0 is a buy and 1 a sell. With other values the trade is kept and its side is left unset.
    if (row.side == 0) {
      EXPECT_EQ(trade.side, contracts::TradeSide::buy);
    } else if (row.side == 1) {
      EXPECT_EQ(trade.side, contracts::TradeSide::sell);
    } else {
      EXPECT_FALSE(trade.side);
    }
  }
}

TEST(TdxRecentTrades, CountClampedAndEtfPricesInThousandths) {
  auto server = start_fake();
  Rig rig({server->host()});
  // A count of 0 is raised to 1, and that single row must be the newest.
  auto one = rig.service().recent_trades("SH:510300", SymbolKind::etf, 0);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->trades.size(), 1u);
  const auto rows = server->data().trades(security(*server, 1, "510300"));
  EXPECT_EQ(one->trades[0].price, static_cast<double>(rows.back().price) / 1000);
  auto many = rig.service().recent_trades("SH:510300", SymbolKind::etf, 5000);
  ASSERT_TRUE(many.ok());
  std::vector<std::uint16_t> counts;
  for (const auto& r : server->requests()) {
    // In this request the count sits at offset 10 of the body, not at 14 as in a bars request.
    if (r.command == kTransactions) counts.push_back(u16_at(r.body, 10));
  }
  // The request for 5000 goes out as a single one for 800.
  EXPECT_EQ(counts, (std::vector<std::uint16_t>{1, 800}));
}

TEST(TdxRecentTrades, OnlyStocksAndEtfs) {
  auto server = start_fake();
  Rig rig({server->host()});
  for (auto kind : {SymbolKind::index, SymbolKind::crypto, SymbolKind::prediction}) {
    auto trades = rig.service().recent_trades("SH:000001", kind, 10);
    ASSERT_FALSE(trades.ok());
    EXPECT_EQ(trades.error(), contracts::AppError::make("unsupported_market_data", "TDX 逐笔成交当前只用于股票和 ETF"));
  }
  // Before the symbol is even looked at.
  EXPECT_EQ(rig.service().recent_trades("XX:bad", SymbolKind::index, 10).error().code, "unsupported_market_data");
  EXPECT_EQ(server->connection_count(), 0u);
}

TEST(TdxRecentTrades, AllHostsFailed) {
  auto server = start_fake();
  // The reply carries a sequence number that does not belong to the request, so it must be refused
  // even if its contents look right. Only the start of the message is compared, leaving the
  // numbers themselves out.
  server->add_rule(rule(TdxBehaviour::wrong_sequence, kTransactions));
  Rig rig({server->host()});
  auto trades = rig.service().recent_trades("SH:600000", SymbolKind::stock, 10);
  ASSERT_FALSE(trades.ok());
  EXPECT_EQ(trades.error().code, "market_data_unavailable");
  EXPECT_TRUE(trades.error().message.starts_with("all Zozi hosts failed for recent trades; " + server->host() +
                                                 " frame: response for sequence "))
      << trades.error().message;
}

// ---- benchmark and the market-query gate ----

TEST(TdxBenchmark, ProbesTheTableAndRanksHealthyHostsFirst) {
  auto good = start_fake();
  auto empty = start_fake();
  empty->add_rule(rule(TdxBehaviour::empty));
  // The bad host comes first in the table, so finding the good one first in the result shows that
  // the probes were reordered.
  Rig rig({empty->host(), good->host()});
  const auto probes = rig.service().run_benchmark();
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].host, good->host());
  EXPECT_TRUE(probes[0].ok);
  EXPECT_EQ(probes[1].host, empty->host());
  // Answering is not enough to be healthy: the probe asks for daily bars, and a host that returns
  // none is ranked behind.
  EXPECT_EQ(probes[1].error, "daily capability probe returned empty data");
}

TEST(TdxQueryGate, InsideAQueryTheContinuationFollowsTheQuery) {
  auto server = start_fake();
  hosts::HostPoolSlot pool;
  hosts::ActiveConnectionSlot connection;
  std::atomic<bool> live{true};
  ServiceOptions options;
  // The first callable says that a query is in progress, the second whether it may go on. The
  // second reads live through a reference, so the test can cancel the query while the service
  // exists.
  options.gate = hosts::QueryGate{[] { return true; },
                                  [&]() -> Result<Unit, std::string> {
                                    if (live) return Unit{};
                                    return make_err(std::string("cancelled"));
                                  }};
  options.log = [](const diagnostics::Line&) {};
  TdxService service(hosts::HostTable{{server->host()}}, pool, connection, options);
  // Inside a query the pool is never built: the table is tried as it is.
  auto history = service.history("SH:600000", SymbolKind::stock, Resolution::d1, Adjustment::none, 10, false);
  ASSERT_TRUE(history.ok()) << history.error().message;
  // The pool stays empty and, as the next check shows, no connection is kept for later, so work
  // inside a query leaves nothing behind in the shared slots.
  EXPECT_TRUE(pool.snapshot().hosts.empty());
  EXPECT_FALSE(connection.held_host());
  EXPECT_TRUE(service.check_current_query());
  // The same service now gets an error from the gate, and the history call reports it with the
  // code used for a superseded load.
  live = false;
  EXPECT_FALSE(service.check_current_query());
  auto cancelled = service.history("SH:600000", SymbolKind::stock, Resolution::d1, Adjustment::none, 10, false);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().code, "history_request_cancelled");
}

TEST(TdxQueryGate, TheInstalledGateIsConsultedAtEveryCheck) {
  auto server = start_fake();
  hosts::HostPoolSlot pool;
  hosts::ActiveConnectionSlot connection;
  ServiceOptions options;
  options.log = [](const diagnostics::Line&) {};
  TdxService service(hosts::HostTable{{server->host()}}, pool, connection, options);
  EXPECT_TRUE(service.check_current_query());
  // Installed after the service was built with no gate in its options. The next check already sees
  // it, so the service looks the gate up each time and does not keep the one from its
  // construction.
  install_query_gate(hosts::QueryGate{[] { return true; },
                                      []() -> Result<Unit, std::string> { return make_err(std::string("timeout")); }});
  EXPECT_FALSE(service.check_current_query());
  // The installed gate is shared by the process, so it must be cleared or later tests would time
  // out. The checks before this are EXPECTs, which do not leave the test early, so this line is
  // still reached when one fails.
  install_query_gate({});
  EXPECT_TRUE(service.check_current_query());
}

}  // namespace
}  // namespace corvane_zozi_lib::market_data::tdx
