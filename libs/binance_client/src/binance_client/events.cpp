/*
 * Turns the text messages of a Binance market stream into checked trade, kline and depth events,
 * and folds trades and klines into a live bar. read_stream_event takes messages from the stream's
 * socket and passes each to parse_stream_text, which picks a reader by stream name; a message
 * without an event for the subscription gives an empty optional and reading goes on. A malformed
 * or mismatched event is an Error, never a partly filled event. apply_kline_to_live_bar touches no
 * socket: it works on the caller's LiveBar, whose ids and times decide which late or repeated
 * events are dropped.
 */
#include "binance_client/events.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "json/reader.h"
#include "json/writer.h"

namespace binance_client {
namespace {

namespace json = corvane_zozi_lib::json;

// Longest bar span in milliseconds that a trade may roll forward without a kline: 7 * 86,400,000.
// Calendar months differ in length, so the next close of such a bar can't be derived from the
// current one.
constexpr std::int64_t kWeekMs = 604'800'000;

Error fail(std::string text) { return Error(std::move(text)); }

// Clamps at the int64 limits, since signed overflow would be undefined behaviour. An addition
// overflows only when both operands have the same sign, so the sign of b tells which limit was
// passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// A subtraction overflows only when the operands differ in sign, so a negative b means the result
// was too large and a positive b that it was too small.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

bool event_type_is(const json::Value& data, std::string_view type) {
  const json::Value* e = data.find("e");
  return e != nullptr && e->is_string() && e->as_string() == type;
}

// Assigns the value or returns the Error from the enclosing function, so it fits only functions
// that return a Result with this Error. The half-filled event is then dropped with the stack
// frame.
#define CZ_TRY_ASSIGN(target, expr)                              \
  do {                                                           \
    auto cz_value = (expr);                                      \
    if (!cz_value) return make_err(std::move(cz_value).error()); \
    target = *cz_value;                                          \
  } while (false)

Result<std::optional<StreamEvent>, Error> read_trade(const json::Value& data, const SubscriptionView& sub) {
  if (!event_type_is(data, "aggTrade")) return make_err(fail("Binance WebSocket returned an unexpected event"));
  AggregateTrade t;
  CZ_TRY_ASSIGN(t.event_time, json_integer(data, "E"));
  CZ_TRY_ASSIGN(t.trade_time, json_integer(data, "T"));
  const json::Value* s = data.find("s");
  if (s == nullptr || !s->is_string()) return make_err(fail("Binance aggregate trade is missing symbol"));
  t.symbol = s->as_string();
  CZ_TRY_ASSIGN(t.aggregate_trade_id, json_integer(data, "a"));
  CZ_TRY_ASSIGN(t.first_trade_id, json_integer(data, "f"));
  CZ_TRY_ASSIGN(t.last_trade_id, json_integer(data, "l"));
  CZ_TRY_ASSIGN(t.price, ticker_number(data, "p"));
  CZ_TRY_ASSIGN(t.quantity, ticker_number(data, "q"));
  const json::Value* m = data.find("m");
  if (m == nullptr || !m->is_bool()) return make_err(fail("Binance aggregate trade is missing maker side"));
  t.buyer_is_maker = m->as_bool();
  // The prices are tested as !(x > 0.0) so that NaN is refused as well. Ids may be 0, and equal
  // first and last ids are valid: the aggregate then covers a single trade.
  if (t.event_time <= 0 || t.trade_time <= 0 || t.aggregate_trade_id < 0 || t.first_trade_id < 0 ||
      t.last_trade_id < t.first_trade_id || !(t.price > 0.0) || !(t.quantity > 0.0)) {
    return make_err(fail("Binance WebSocket returned an invalid aggregate trade"));
  }
  // An exact, case-sensitive comparison, so the subscription must hold the symbol in the case the
  // event payload uses, although stream names carry it in lower case.
  if (t.symbol != sub.symbol) return make_err(fail("Binance WebSocket event does not match subscription"));
  return std::optional<StreamEvent>(std::move(t));
}

Result<std::optional<StreamEvent>, Error> read_kline(const json::Value& data, const SubscriptionView& sub) {
  if (!event_type_is(data, "kline")) return make_err(fail("Binance WebSocket returned an unexpected event"));
  KlineEvent k;
  CZ_TRY_ASSIGN(k.event_time, json_integer(data, "E"));
  const json::Value* s = data.find("s");
  if (s == nullptr || !s->is_string()) return make_err(fail("Binance WebSocket kline is missing symbol"));
  k.symbol = s->as_string();
  const json::Value* body = data.find("k");
  if (body == nullptr) return make_err(fail("Binance WebSocket event is missing kline"));
  const json::Value* i = body->find("i");
  std::optional<KlineInterval> interval;
  // A missing, non-text or unknown interval all leave the optional empty and end in the same
  // error.
  if (i != nullptr && i->is_string()) interval = parse_interval(i->as_string());
  if (!interval) return make_err(fail("Binance WebSocket returned an unsupported interval"));
  k.interval = *interval;
  CZ_TRY_ASSIGN(k.kline.open_time, json_integer(*body, "t"));
  CZ_TRY_ASSIGN(k.kline.close_time, json_integer(*body, "T"));
  CZ_TRY_ASSIGN(k.kline.open, ticker_number(*body, "o"));
  CZ_TRY_ASSIGN(k.kline.high, ticker_number(*body, "h"));
  CZ_TRY_ASSIGN(k.kline.low, ticker_number(*body, "l"));
  CZ_TRY_ASSIGN(k.kline.close, ticker_number(*body, "c"));
  CZ_TRY_ASSIGN(k.kline.volume, ticker_number(*body, "v"));
  CZ_TRY_ASSIGN(k.kline.quote_volume, ticker_number(*body, "q"));
  if (!kline_is_sane(k.kline)) return make_err(fail("Binance returned an invalid kline"));
  const json::Value* x = body->find("x");
  if (x == nullptr || !x->is_bool()) return make_err(fail("Binance WebSocket kline is missing closed state"));
  k.closed = x->as_bool();
  CZ_TRY_ASSIGN(k.first_trade_id, json_integer(*body, "f"));
  CZ_TRY_ASSIGN(k.last_trade_id, json_integer(*body, "L"));
  // A bar without trades carries -1 for both ids. Otherwise the ids must form a range: 5 and 5
  // pass, while 5 and 4, or -1 and 7, fail.
  const bool no_trades = k.first_trade_id == -1 && k.last_trade_id == -1;
  if (!no_trades && (k.first_trade_id < 0 || k.last_trade_id < k.first_trade_id)) {
    return make_err(fail("Binance WebSocket kline contains invalid trade IDs"));
  }
  if (k.symbol != sub.symbol || k.interval != sub.interval) {
    return make_err(fail("Binance WebSocket event does not match subscription"));
  }
  return std::optional<StreamEvent>(std::move(k));
}

// The size limit is checked before the reserve, so the message can't dictate the allocation. One
// bad level fails the whole side.
Result<std::vector<std::pair<double, double>>, Error> read_side(const json::Value& data, std::string_view key) {
  const json::Value* side = data.find(key);
  if (side == nullptr || !side->is_array() || side->as_array().size() > kMaxDepthLevels) {
    return make_err(fail("Binance depth " + std::string(key) + " is invalid"));
  }
  std::vector<std::pair<double, double>> levels;
  levels.reserve(side->as_array().size());
  for (const json::Value& level : side->as_array()) {
    auto parsed = parse_depth_level(level, key);
    if (!parsed) return make_err(std::move(parsed).error());
    levels.push_back(*parsed);
  }
  return levels;
}

Result<std::optional<StreamEvent>, Error> read_depth(const json::Value& data, const SubscriptionView& sub) {
  // Two payload layouts are accepted, told apart by the presence of lastUpdateId. The choice
  // covers the id and both sides together, so keys of the two layouts are never mixed.
  const bool spot_keys = data.find("lastUpdateId") != nullptr;
  const char* id_key = spot_keys ? "lastUpdateId" : "u";
  const char* bids_key = spot_keys ? "bids" : "b";
  const char* asks_key = spot_keys ? "asks" : "a";
  DepthSnapshot d;
  CZ_TRY_ASSIGN(d.last_update_id, json_integer(data, id_key));
  auto bids = read_side(data, bids_key);
  if (!bids) return make_err(std::move(bids).error());
  auto asks = read_side(data, asks_key);
  if (!asks) return make_err(std::move(asks).error());
  d.bids = std::move(bids).value();
  d.asks = std::move(asks).value();
  // Must come before the ordering check, which calls front() on both sides.
  if (d.last_update_id < 0 || d.bids.empty() || d.asks.empty()) {
    return make_err(fail("Binance depth snapshot is invalid"));
  }
  // The best bid must lie below the best ask, bids must fall and asks must rise. The comparisons
  // are strict, so a repeated price such as bids 100, 100 is refused too.
  bool ordered = d.bids.front().first < d.asks.front().first;
  for (std::size_t i = 1; i < d.bids.size(); ++i) ordered = ordered && d.bids[i].first < d.bids[i - 1].first;
  for (std::size_t i = 1; i < d.asks.size(); ++i) ordered = ordered && d.asks[i].first > d.asks[i - 1].first;
  if (!ordered) return make_err(fail("Binance depth snapshot is not ordered"));
  // Taken from the subscription, not the payload; the match with the subscription rests on the
  // stream name checked by parse_stream_text.
  d.symbol = std::string(sub.symbol);
  return std::optional<StreamEvent>(std::move(d));
}

#undef CZ_TRY_ASSIGN

}  // namespace

// Reads price and quantity from the first two elements and ignores further ones. A quantity of 0
// is an error, so this suits full snapshots, not incremental updates where 0 removes a level.
Result<std::pair<double, double>, Error> parse_depth_level(const json::Value& level, std::string_view side_key) {
  if (!level.is_array() || level.as_array().size() < 2) {
    return make_err(fail("Binance depth " + std::string(side_key) + " level is invalid"));
  }
  auto price = json_number(level.as_array()[0], "depth price");
  if (!price) return make_err(std::move(price).error());
  auto quantity = json_number(level.as_array()[1], "depth quantity");
  if (!quantity) return make_err(std::move(quantity).error());
  if (!(*price > 0.0) || !(*quantity > 0.0)) return make_err(fail("Binance depth level must be positive"));
  return std::make_pair(*price, *quantity);
}

// Has three outcomes: an event, an empty optional for a message to skip, or an Error for a refused
// subscription or a malformed message.
Result<std::optional<StreamEvent>, Error> parse_stream_text(const SubscriptionView& sub, std::string_view text) {
  auto value = json::read(text);
  if (!value) return make_err(fail("Binance WebSocket returned invalid JSON: " + value.error().message));
  // Replies to requests carry an id and are handled before the subscribed check, so a refusal is
  // reported even while nothing is subscribed. A reply without a code is an acknowledgement and is
  // skipped.
  if (value->find("id") != nullptr) {
    const json::Value* code = value->find("code");
    if (code == nullptr) return std::optional<StreamEvent>();
    std::string code_text;
    json::Writer(code_text).value(*code);
    const json::Value* msg = value->find("msg");
    return make_err(fail("Binance WebSocket subscription failed code=" + code_text +
                         " message=" + (msg != nullptr && msg->is_string() ? msg->as_string() : "unknown")));
  }
  if (!sub.subscribed) return std::optional<StreamEvent>();
  const json::Value* stream = value->find("stream");
  if (stream == nullptr || !stream->is_string()) return std::optional<StreamEvent>();
  const std::string s = lower_ascii(sub.symbol);
  const std::string& name = stream->as_string();
  enum class Which { trade, kline, depth } which;
  // The whole name must match, for example btcusdt@aggTrade for BTCUSDT. Messages of another
  // symbol or interval fall through to the empty result instead of failing the stream.
  if (name == s + "@aggTrade") {
    which = Which::trade;
  } else if (name == s + "@kline_" + std::string(interval_code(sub.interval))) {
    which = Which::kline;
  } else if (name == s + "@depth20@100ms") {
    which = Which::depth;
  } else {
    return std::optional<StreamEvent>();
  }
  const json::Value* data = value->find("data");
  if (data == nullptr) return make_err(fail("Binance combined stream is missing event data"));
  switch (which) {
    case Which::trade:
      return read_trade(*data, sub);
    case Which::kline:
      return read_kline(*data, sub);
    case Which::depth:
      return read_depth(*data, sub);
  }
  return std::optional<StreamEvent>();
}

// Returns on the first event, on idle or on an error; skipped messages, such as acknowledgements,
// only lead to another read.
Result<StreamRead, Error> read_stream_event(MarketStream& stream) {
  namespace net = corvane_zozi_lib::net;
  if (!stream.socket) return make_err(fail("Binance WebSocket read failed: not connected"));
  while (true) {
    net::ReadOutcome outcome = stream.socket->read();
    switch (outcome.kind) {
      case net::ReadOutcome::Kind::idle:
        return StreamRead{StreamRead::Kind::idle, std::nullopt};
      case net::ReadOutcome::Kind::error:
        return make_err(fail("Binance WebSocket read failed: " + outcome.text));
      case net::ReadOutcome::Kind::closed:
        return make_err(fail("Binance WebSocket closed: " +
                             (outcome.text.empty() ? std::string("server closed connection") : outcome.text)));
      case net::ReadOutcome::Kind::message:
        break;
    }
    if (outcome.message.binary) return make_err(fail("Binance WebSocket returned unexpected binary data"));
    auto event =
        parse_stream_text(SubscriptionView{stream.subscribed, stream.symbol, stream.interval}, outcome.message.data);
    if (!event) return make_err(std::move(event).error());
    if (event->has_value()) return StreamRead{StreamRead::Kind::event, std::move(*event)};
  }
}

// Updates the state and returns what to show. Depth snapshots and dropped events return a default
// update.
LiveBarUpdate apply_kline_to_live_bar(LiveBar& state, const StreamEvent& event) {
  LiveBarUpdate none;
  if (std::holds_alternative<DepthSnapshot>(event)) return none;
  auto checked = [](const Kline& bar, std::int64_t event_time) {
    LiveBarUpdate update;
    if (!kline_is_sane(bar)) {
      update.kind = LiveBarUpdate::Kind::error;
      update.error = "Binance returned an invalid kline";
      return update;
    }
    update.kind = LiveBarUpdate::Kind::from_trade;
    update.bar = bar;
    update.event_time = event_time;
    update.closed = false;
    return update;
  };
  if (const auto* trade = std::get_if<AggregateTrade>(&event)) {
    // Aggregate ids must rise, so repeats are dropped. The id is recorded before the checks below,
    // so a trade seen while paused or without a bar isn't applied if it comes again.
    if (state.last_aggregate_trade_id && trade->aggregate_trade_id <= *state.last_aggregate_trade_id) return none;
    state.last_aggregate_trade_id = trade->aggregate_trade_id;
    if (state.paused || !state.bar) return none;
    // A trade sent before the latest kline must not overwrite the newer close which that kline
    // brought.
    if (state.last_kline_event_time && trade->event_time < *state.last_kline_event_time) return none;
    Kline& bar = *state.bar;
    const double p = trade->price;
    if (trade->trade_time < bar.open_time) return none;
    if (trade->trade_time <= bar.close_time) {
      // std::max and std::min would keep a NaN held as their first argument, so it is replaced
      // explicitly. Volumes stay as the last kline left them.
      bar.high = std::isnan(bar.high) ? p : std::max(bar.high, p);
      bar.low = std::isnan(bar.low) ? p : std::min(bar.low, p);
      bar.close = p;
      return checked(bar, trade->event_time);
    }
    // Close times are inclusive, hence the 1. A bar from 0 to 59,999 has span 60,000, and the next
    // runs from 60,000 to 119,999: a trade at 60,500 opens it, one at 120,000 is beyond it.
    const std::int64_t span = saturating_add(saturating_sub(bar.close_time, bar.open_time), 1);
    const std::int64_t next_open = saturating_add(bar.close_time, 1);
    const std::int64_t next_close = saturating_sub(saturating_add(next_open, span), 1);
    if (span <= kWeekMs && trade->trade_time <= next_close) {
      bar = Kline{next_open, next_close, p, p, p, p, 0.0, 0.0};
      return checked(bar, trade->event_time);
    }
    // The trade skips at least one bar or the span is too long to roll, so trades stop changing
    // the bar until a kline that isn't older than it arrives.
    state.paused = true;
    return none;
  }
  const auto& k = std::get<KlineEvent>(event);
  // Only a kline of the same bar can be outdated by event time; an equal time is still applied.
  if (state.bar && state.bar->open_time == k.kline.open_time && state.last_kline_event_time &&
      k.event_time < *state.last_kline_event_time) {
    return none;
  }
  // The kline replaces a bar built from trades, volumes included, and ends a pause. A late kline
  // of an earlier bar leaves the state's bar alone but is still returned below, so the caller can
  // finish that earlier bar.
  if (!state.bar || k.kline.open_time >= state.bar->open_time) {
    state.bar = k.kline;
    state.paused = false;
  }
  // Keeps the maximum, so a late kline can't lower the threshold that trades are checked against.
  state.last_kline_event_time =
      state.last_kline_event_time ? std::max(*state.last_kline_event_time, k.event_time) : k.event_time;
  LiveBarUpdate update;
  update.kind = LiveBarUpdate::Kind::from_kline;
  update.bar = k.kline;
  update.event_time = k.event_time;
  update.closed = k.closed;
  return update;
}

}  // namespace binance_client
