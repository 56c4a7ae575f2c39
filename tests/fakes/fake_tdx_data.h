// fakes: the deterministic market data that the fake TDX server serves, and
// the reply bodies it builds from it. Written from the record layouts,
// independently of the client's codec, so the two check each other.
// Immutable after construction; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_zozi_lib::fakes {

using TdxBytes = std::vector<std::uint8_t>;

struct FakeDate {
  int year = 0;
  int month = 0;
  int day = 0;

  bool operator==(const FakeDate&) const = default;
};

struct FakeSecurity {
  std::uint8_t market = 0;  // 0 SZ, 1 SH, 2 BJ
  std::string code;         // six characters
  std::string kind;         // "stock", "etf" or "index"
  std::string name;
  std::int64_t base = 0;   // price level the path moves around, thousandths
  std::int64_t tick = 0;   // price step, thousandths (10 = 0.01)
  std::uint64_t salt = 0;  // makes each security's path its own

  bool wide() const { return kind == "index"; }
  // Quote and trade prices: hundredths for stocks and indices, thousandths for ETFs.
  std::int64_t quote_divisor() const { return kind == "etf" ? 1000 : 100; }
};

// One bar as the fake sends it: prices in thousandths, volume and amount
// the values written as IEEE singles.
struct FakeBar {
  FakeDate date;
  int hour = 15;
  int minute = 0;
  std::int64_t open = 0;
  std::int64_t high = 0;
  std::int64_t low = 0;
  std::int64_t close = 0;
  float volume = 0;
  float amount = 0;
  std::uint16_t extra1 = 0;  // wide form only
  std::uint16_t extra2 = 0;
};

struct FakeExRights {
  FakeDate date;
  std::uint8_t category = 0;
  float values[4] = {0, 0, 0, 0};
};

struct FakeTrade {
  std::uint16_t minute = 0;
  std::int64_t price = 0;  // raw, see quote_divisor()
  std::int64_t volume = 0;
  std::int64_t count = 0;
  std::uint8_t side = 0;
};

struct FakeQuote {
  std::uint8_t market = 0;
  std::string code;
  std::int64_t price = 0;  // raw, see quote_divisor()
  std::int64_t last_close = 0;
  std::int64_t open = 0;
  std::int64_t high = 0;
  std::int64_t low = 0;
  std::int64_t volume = 0;  // lots
  float amount = 0;
  std::int64_t bid_price[5] = {};
  std::int64_t bid_volume[5] = {};
  std::int64_t ask_price[5] = {};
  std::int64_t ask_volume[5] = {};
};

// One entry of a market's security list, as hosts send it: the name in GBK
// bytes.
struct FakeListing {
  std::uint8_t market = 0;
  std::string code;
  std::string name_gbk;
  std::uint16_t volume_unit = 100;
  std::uint8_t decimal_point = 2;
};

class FakeTdxData {
 public:
  static constexpr std::size_t kDefaultDays = 1200;
  static constexpr std::size_t kMaxDays = 5000;
  static constexpr FakeDate kLastDay{2024, 12, 31};
  static constexpr std::size_t kTradesPerSecurity = 480;

  // `days` trading days (every Monday to Friday, no holidays) ending on
  // kLastDay; clamped to 1..kMaxDays.
  explicit FakeTdxData(std::size_t days = kDefaultDays);

  std::size_t days() const { return dates_.size(); }
  const std::vector<FakeDate>& dates() const { return dates_; }
  const std::vector<FakeSecurity>& securities() const { return securities_; }
  const FakeSecurity* find(std::uint8_t market, std::string_view code) const;

  // Bars of a period byte 0..7 (1, 5, 15, 30, 60 minutes, day, week,
  // month); index 0 is the oldest.
  std::size_t bar_count(std::uint8_t period) const;
  FakeBar bar(const FakeSecurity& security, std::uint8_t period, std::size_t index) const;
  // The bars a request (start counted back from the newest, count) gets,
  // oldest first.
  std::vector<FakeBar> bars(const FakeSecurity& security, std::uint8_t period, std::size_t start,
                            std::size_t count) const;

  std::vector<FakeExRights> ex_rights(const FakeSecurity& security) const;
  // Today's tape: kTradesPerSecurity rows (none for indices), oldest first.
  std::vector<FakeTrade> trades(const FakeSecurity& security) const;
  FakeQuote quote(const FakeSecurity& security) const;
  // A market's security list in the host's order (not sorted by code): the
  // securities above and more stocks, ETFs and indices, plus a B share, a
  // bond and a repo that a catalog leaves out.
  std::vector<FakeListing> listings(std::uint8_t market) const;

  // ---- reply bodies, byte for byte as the layouts give them ----
  static TdxBytes bars_body(const std::vector<FakeBar>& bars, std::uint8_t period, bool wide);
  static TdxBytes quotes_body(const std::vector<FakeQuote>& quotes);
  static TdxBytes ex_rights_body(std::uint8_t market, std::string_view code, const std::vector<FakeExRights>& records);
  static TdxBytes transactions_body(const std::vector<FakeTrade>& rows);
  static TdxBytes security_count_body(std::uint16_t count);
  static TdxBytes security_list_body(const std::vector<FakeListing>& page);
  // The fake's answer to either setup request (clients ignore it).
  static TdxBytes setup_body();

  // The data set in words, for --help.
  std::string describe() const;

 private:
  std::int64_t level(const FakeSecurity& security, std::int64_t slot) const;
  FakeBar slots_bar(const FakeSecurity& security, std::int64_t first_slot, std::int64_t end_slot) const;
  std::pair<std::size_t, std::size_t> day_range(std::uint8_t period, std::size_t index) const;

  std::vector<FakeDate> dates_;
  std::vector<std::pair<std::size_t, std::size_t>> weeks_;   // [first day, end day)
  std::vector<std::pair<std::size_t, std::size_t>> months_;  // [first day, end day)
  std::vector<FakeSecurity> securities_;
  std::vector<FakeListing> listings_;
};

// Packed intraday date as bars replies carry it.
std::uint16_t fake_packed_date(const FakeDate& date);
std::uint32_t fake_yyyymmdd(const FakeDate& date);
void fake_put_varint(TdxBytes& out, std::int64_t value);

}  // namespace corvane_zozi_lib::fakes
