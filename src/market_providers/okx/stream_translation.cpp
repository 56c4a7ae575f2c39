/*
 * Turns one OKX push into numbered events for the command's sink. translate_push checks the
 * instrument and the channel, then passes the data to depth_path, candle_path or trade_path, which
 * validate it, raise the caller's sequence and emit. The candle and trade paths meet in the
 * command's LiveBarState: candle rows bring the venue's volume and the final bar, while trades
 * move high, low and close between rows. That state is changed under its mutex, and a copy of the
 * bar is validated and emitted afterwards. The first error ends the push and goes back to the
 * caller.
 */
#include "market_providers/okx/stream_translation.h"

#include <cmath>
#include <limits>
#include <span>

#include "contracts/symbol.h"
#include "diagnostics/diagnostics.h"
#include "market_data/history/bar_buckets.h"

namespace corvane_zozi_lib::market_providers::okx {
namespace {

using contracts::Bar;
using contracts::DepthLevel;

constexpr std::string_view kInvalidMarketData = "invalid_market_data";
// A side with more levels than this is refused whole, not cut down to the first five.
constexpr std::size_t kMaxBookLevels = 5;
constexpr std::string_view kBookOrderInvalid = "OKX 盘口顺序无效";

AppError invalid(std::string message) { return AppError::with_message(kInvalidMarketData, std::move(message)); }

// Stays at the largest value instead of wrapping to 0, which would send the numbering backwards.
std::uint64_t saturating_next(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// The larger of the next number and the event's own (not above 0: 0).
std::uint64_t next_sequence(std::uint64_t sequence, std::int64_t own) {
  const std::uint64_t own_number = own > 0 ? static_cast<std::uint64_t>(own) : 0;
  // Keeps the numbers rising even when the venue's own number lags: from sequence 10, an own
  // number of 500 gives 500, and a following 400 gives 501. The test for a positive value above
  // matters because a negative number cast to unsigned would become huge and use up the range.
  return std::max(saturating_next(sequence), own_number);
}

// Wall-clock milliseconds since the Unix epoch; a clock set before 1970 counts as 0.
std::int64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

bool positive_finite(double value) { return std::isfinite(value) && value > 0.0; }

// Reads the first two cells, price and size, and ignores further ones. The size goes through
// swap_quantity, so a swap level also ends up in the base asset.
Result<DepthLevel, AppError> validate_depth_level(const json::Value& level, OkxMarket market,
                                                  const ContractSpec* contract) {
  if (!level.is_array() || level.as_array().size() < 2) return make_err(invalid("OKX 盘口档位无效"));
  auto price = element_decimal(level.as_array()[0], "depth price");
  if (!price) return make_err(std::move(price).error());
  auto size = element_decimal(level.as_array()[1], "depth size");
  if (!size) return make_err(std::move(size).error());
  auto quantity = swap_quantity(market, *size, *price, contract);
  if (!quantity) return make_err(std::move(quantity).error());
  // swap_quantity returns a spot size unchecked and does not test the price itself, so a zero or
  // infinite value in either is stopped here.
  if (!positive_finite(*price) || !positive_finite(*quantity)) return make_err(invalid("OKX 盘口价格或数量无效"));
  return DepthLevel{*price, *quantity};
}

// All or nothing: one bad level fails the whole side. A side that passes has at least one level,
// which check_book_order needs for its front() calls.
Result<std::vector<DepthLevel>, AppError> parse_depth_side(const json::Value& entry, std::string_view key,
                                                           OkxMarket market, const ContractSpec* contract) {
  const json::Value* side = entry.is_object() ? entry.find(key) : nullptr;
  if (!side || !side->is_array() || side->as_array().empty() || side->as_array().size() > kMaxBookLevels) {
    return make_err(invalid("OKX " + std::string(key) + " 盘口无效"));
  }
  std::vector<DepthLevel> levels;
  levels.reserve(side->as_array().size());
  for (const auto& raw : side->as_array()) {
    auto level = validate_depth_level(raw, market, contract);
    if (!level) return make_err(std::move(level).error());
    levels.push_back(*level);
  }
  return levels;
}

// Each side in order; a crossed book (best bid at or above best ask) is
// reported apart, since OKX documents crossed books before the open.
enum class BookOrder { ok, crossed, invalid };

BookOrder check_book_order(const std::vector<DepthLevel>& bids, const std::vector<DepthLevel>& asks) {
  for (std::size_t i = 1; i < bids.size(); ++i) {
    // The order is strict, so two levels at the same price are invalid too: bids 100, 99, 99 fail
    // at the last pair.
    if (!(bids[i].price < bids[i - 1].price)) return BookOrder::invalid;
  }
  for (std::size_t i = 1; i < asks.size(); ++i) {
    if (!(asks[i].price > asks[i - 1].price)) return BookOrder::invalid;
  }
  // Reached once both sides are in order, so crossed means that this is the only fault. Bids 101,
  // 100 against asks 100.5, 102 are crossed.
  return bids.front().price < asks.front().price ? BookOrder::ok : BookOrder::crossed;
}

Result<Unit, AppError> emit(const SessionCommand& command, std::optional<std::uint64_t> sequence,
                            market_adapter::RealtimeEventBody body) {
  return command.sink->emit(make_event(command, sequence, std::move(body)));
}

// The sequence is raised after the last check, so a refused or crossed book uses up no number.
Result<Unit, AppError> depth_path(const SessionCommand& command, const json::Value& entry, std::uint64_t& sequence) {
  auto ts = required_integer(entry, "ts");
  if (!ts) return make_err(std::move(ts).error());
  const ContractSpec* contract = command.contract.get();
  auto bids = parse_depth_side(entry, "bids", command.market, contract);
  if (!bids) return make_err(std::move(bids).error());
  auto asks = parse_depth_side(entry, "asks", command.market, contract);
  if (!asks) return make_err(std::move(asks).error());
  switch (check_book_order(*bids, *asks)) {
    case BookOrder::invalid:
      return make_err(AppError::make(kInvalidMarketData, kBookOrderInvalid));
    case BookOrder::crossed:
      diagnostics::Line("market.realtime.okx_crossed_book")
          .u64("request_id", command.subscription.request_id)
          .text("symbol", command.subscription.symbol)
          .f64("best_bid", bids->front().price)
          .f64("best_ask", asks->front().price)
          .emit();
      return Unit{};
    case BookOrder::ok:
      break;
  }
  auto seq_id = read_seq_id(entry);
  if (!seq_id) return make_err(std::move(seq_id).error());
  // A book without a seqId is numbered from its timestamp instead.
  sequence = next_sequence(sequence, seq_id->value_or(*ts));
  contracts::RealtimeDepthEvent event;
  event.event_time_ms = *ts;
  event.bids = std::move(bids).value();
  event.asks = std::move(asks).value();
  return emit(command, sequence, std::move(event));
}

// Gives one event per row, in the order received. With a clock reading of 1000 and a sequence of
// 7, two rows are numbered 1000 and 1001, since next_sequence moves on even when the reading stays
// the same.
Result<Unit, AppError> candle_path(const SessionCommand& command, const json::Array& rows, std::uint64_t& sequence) {
  // One reading of the clock per push, so that a bar's event time and the
  // sequence number taken from it agree.
  const std::int64_t received_ms = now_ms();
  for (const auto& row : rows) {
    auto parsed = parse_candle_row(command.market, command.subscription.resolution, row);
    if (!parsed) return make_err(std::move(parsed).error());
    Bar bar = std::move(parsed).value();
    const auto& cells = row.as_array();
    // The cells are indexed directly, so parse_candle_row must have accepted the row first. A
    // ninth cell other than the string "1" means that the bar is still forming.
    const bool closed = cells[8].is_string() && cells[8].as_string() == "1";
    {
      LiveBarState& state = *command.bar_state;
      std::lock_guard lock(state.mutex);
      // last_trade_ms speaks for the trades merged into the stored bar. A row for another bar time
      // has none yet, so its own high, low and close stand until a trade touches it.
      if (!state.bar || state.bar->time != bar.time) {
        state.last_trade_ms = 0;
      } else if (state.last_trade_ms > 0 && !closed) {
        // An open bar keeps what trades have already shown: with a live high of 103 and close of
        // 102, a row with high 101 and close 100 leaves 103 and 102. Volume and amount still come
        // from the row. A closed row skips this branch, so the venue's final values win.
        bar.high = std::isnan(bar.high) ? state.bar->high : std::max(bar.high, state.bar->high);
        bar.low = std::isnan(bar.low) ? state.bar->low : std::min(bar.low, state.bar->low);
        bar.close = state.bar->close;
      }
      state.bar = bar;
      // These two fields steer update_trade_bar: closed makes it refuse further trades for this
      // bar, and candle_time stops it from adding trade volume that the row already counts.
      state.closed = closed;
      state.candle_time = bar.time;
    }
    // Tests the merged bar, not the raw row, because the merge can change high, low and close.
    if (auto valid = contracts::validate_bars(std::span<const Bar>(&bar, 1), true); !valid) {
      return make_err(std::move(valid).error());
    }
    sequence = next_sequence(sequence, received_ms);
    contracts::RealtimeBarEvent event;
    event.bar = bar;
    event.closed = closed;
    event.event_time_ms = received_ms;
    event.source = "kline";
    if (auto sent = emit(command, sequence, std::move(event)); !sent) return sent;
  }
  return Unit{};
}

// Each row gives a trade event and, if update_trade_bar accepts it, a bar event right after. From
// sequence 41, a seqId of 90 numbers the trade 90 and the bar 91; a next trade with seqId 91 then
// gets 92.
Result<Unit, AppError> trade_path(const SessionCommand& command, const json::Array& rows, std::uint64_t& sequence) {
  const auto resolution = command.subscription.resolution;
  for (const auto& row : rows) {
    auto price = required_decimal(row, "px");
    if (!price) return make_err(std::move(price).error());
    auto size = required_decimal(row, "sz");
    if (!size) return make_err(std::move(size).error());
    auto quantity = swap_quantity(command.market, *size, *price, command.contract.get());
    if (!quantity) return make_err(std::move(quantity).error());
    // Trades with prices or sizes that are not finite and positive are
    // refused like any other invalid market data.
    if (!positive_finite(*price) || !positive_finite(*quantity)) return make_err(invalid("OKX 成交价格或数量无效"));
    auto ts = required_integer(row, "ts");
    if (!ts) return make_err(std::move(ts).error());
    auto trade_id = required_integer(row, "tradeId");
    if (!trade_id) return make_err(std::move(trade_id).error());
    auto seq_id = read_seq_id(row);
    if (!seq_id) return make_err(std::move(seq_id).error());
    sequence = next_sequence(sequence, seq_id->value_or(*ts));
    auto side = required_text(row, "side");
    if (!side) return make_err(std::move(side).error());

    contracts::RealtimeTradeEvent trade;
    trade.trade_id = *trade_id;
    trade.trade_time_ms = *ts;
    // A time that has no bar gives 0 and the trade is still emitted. update_trade_bar returns
    // nothing for such a time, so no bar event follows.
    trade.bar_time = market_data::history::bar_time(*ts, resolution).value_or(0);
    trade.price = *price;
    trade.quantity = *quantity;
    trade.side = std::move(side).value();
    if (auto sent = emit(command, sequence, std::move(trade)); !sent) return sent;

    std::optional<Bar> live;
    {
      std::lock_guard lock(command.bar_state->mutex);
      // update_trade_bar takes no lock itself. It returns a copy, which can be validated and
      // emitted once the lock is released.
      live = update_trade_bar(*command.bar_state, resolution, *ts, *price, *quantity);
    }
    if (!live) continue;
    if (auto valid = contracts::validate_bars(std::span<const Bar>(&*live, 1), true); !valid) {
      return make_err(std::move(valid).error());
    }
    // The bar has no venue number of its own, so it takes the one after its trade.
    sequence = saturating_next(sequence);
    contracts::RealtimeBarEvent event;
    event.bar = *live;
    event.closed = false;
    event.event_time_ms = *ts;
    event.source = "trade";
    if (auto sent = emit(command, sequence, std::move(event)); !sent) return sent;
  }
  return Unit{};
}

}  // namespace

std::string_view channel_label(SessionChannel channel) {
  return channel == SessionChannel::public_channel ? "Public" : "Business";
}

// The identity fields come from the command, not from the push, so an event names the subscription
// it was made for.
market_adapter::RealtimeEvent make_event(const SessionCommand& command, std::optional<std::uint64_t> sequence,
                                         market_adapter::RealtimeEventBody body) {
  market_adapter::RealtimeEvent event{std::move(body)};
  auto& header = event.header();
  header.request_id = command.subscription.request_id;
  header.provider_id = command.subscription.provider_id;
  header.symbol = command.subscription.symbol;
  header.resolution = command.subscription.resolution;
  header.sequence = sequence;
  return event;
}

// With a contract value of 0.01 and a multiplier of 1, 5 base-valued contracts are 0.05 of the
// base asset. A spot size is returned without any check, so callers test it themselves.
Result<double, AppError> swap_quantity(OkxMarket market, double size, double price, const ContractSpec* contract) {
  if (market == OkxMarket::spot) return size;
  if (!contract) return make_err(invalid("OKX SWAP 缺少合约规格"));
  const double contracts_value = size * contract->ct_val * contract->ct_mult;
  double quantity = 0.0;
  if (contract->ct_val_ccy == contract->base) {
    quantity = contracts_value;
  } else if (contract->ct_val_ccy == contract->quote) {
    // For example, 10 contracts worth 100 each at a price of 50000 give 1000 / 50000 = 0.02. A
    // price of 0 yields a value that is not finite and is refused below.
    quantity = contracts_value / price;
  } else {
    return make_err(invalid("OKX SWAP 合约价值币种无法映射"));
  }
  if (!positive_finite(quantity)) return make_err(invalid("OKX SWAP 数量换算无效"));
  return quantity;
}

// A string that is not an integer is an error, not an absent id, so callers fall back to the
// timestamp only when no string was sent.
Result<std::optional<std::int64_t>, AppError> read_seq_id(const json::Value& object) {
  const json::Value* member = object.is_object() ? object.find("seqId") : nullptr;
  if (!member || !member->is_string()) return std::optional<std::int64_t>();
  auto value = parse_integer(member->as_string());
  if (!value) return make_err(invalid("OKX seqId 不是整数"));
  return std::optional<std::int64_t>(*value);
}

// The caller must hold state.mutex. Every refusal comes before the first write, so a refused trade
// leaves the state untouched.
std::optional<Bar> update_trade_bar(LiveBarState& state, contracts::Resolution resolution, std::int64_t ts_ms,
                                    double price, double quantity) {
  if (!positive_finite(price) || !positive_finite(quantity)) return std::nullopt;
  // Trades with an equal timestamp pass, since several can share one millisecond.
  if (ts_ms < state.last_trade_ms) return std::nullopt;
  const auto end = market_data::history::bar_time(ts_ms, resolution);
  if (!end) return std::nullopt;
  if (state.bar) {
    if (state.bar->time > *end) return std::nullopt;
    // A final candle row settles its bar; a trade of a later period still gets through and opens
    // the next one.
    if (state.bar->time == *end && state.closed) return std::nullopt;
  }
  if (!state.bar || state.bar->time < *end) {
    // The first trade of a period opens the bar at its own price. Volume and amount start at 0
    // because this same trade is added to them below.
    state.bar = Bar{*end, price, price, price, price, 0.0, 0.0};
    state.closed = false;
  }
  Bar& bar = *state.bar;
  // std::max and std::min return their first argument when it is NaN, so without this test a NaN
  // high or low would stay for good.
  bar.high = std::isnan(bar.high) ? price : std::max(bar.high, price);
  bar.low = std::isnan(bar.low) ? price : std::min(bar.low, price);
  bar.close = price;
  // Trades build up volume and amount only until a candle row for this bar arrives. The row then
  // replaces both totals, and adding later trades to them would count some twice.
  if (state.candle_time != *end) {
    bar.volume += quantity;
    bar.amount = bar.amount.value_or(0.0) + quantity * price;
  }
  state.last_trade_ms = ts_ms;
  return bar;
}

Result<Unit, AppError> translate_push(SessionChannel channel, const SessionCommand& command, const json::Value& push,
                                      std::uint64_t& sequence) {
  const json::Value* arg = push.is_object() ? push.find("arg") : nullptr;
  if (!arg) return make_err(invalid("OKX 推送缺少 arg"));
  auto channel_name = required_text(*arg, "channel");
  if (!channel_name) return make_err(std::move(channel_name).error());
  const std::string code = inst_id_of(command.subscription.symbol);
  auto inst_id = required_text(*arg, "instId");
  if (!inst_id) return make_err(std::move(inst_id).error());
  // Another instrument's data gets its own error code and is refused before anything is emitted or
  // the live bar is touched.
  if (*inst_id != code) return make_err(AppError::make("provider_contract_violation", "OKX 推送返回了其他品种"));
  const json::Value* data = push.find("data");
  if (!data || !data->is_array() || data->as_array().empty()) return make_err(invalid("OKX 推送 data 为空"));

  const std::string& name = *channel_name;
  if (channel == SessionChannel::business_channel) {
    if (name.size() >= 6 && name.compare(0, 6, "candle") == 0) {
      // The resolution must match as well, or bars of another length would be merged into the live
      // bar.
      if (name != "candle" + std::string(bar_code(command.subscription.resolution))) {
        return make_err(invalid("OKX 返回了意外 K 线频道"));
      }
      return candle_path(command, data->as_array(), sequence);
    }
    if (name == "trades-all") return trade_path(command, data->as_array(), sequence);
    return make_err(invalid("OKX 返回了意外业务频道 " + name));
  }
  // Each book replaces the one before it, so the first entry of the data is used and others are
  // ignored.
  if (name == "books5") return depth_path(command, data->as_array().front(), sequence);
  return make_err(invalid("OKX 返回了意外公共频道 " + name));
}

}  // namespace corvane_zozi_lib::market_providers::okx
