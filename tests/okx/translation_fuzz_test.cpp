// Bounded random mutation of OKX pushes through the translation: nothing may
// crash, and every event that comes out holds positive finite prices and
// quantities, valid bars and strictly rising sequence numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "json/reader.h"
#include "market_providers/okx/stream_translation.h"

namespace corvane_zozi_lib::market_providers::okx {
namespace {

// One valid push for each of the three channels: depth, candles and trades. The list is built once
// on first use, and the reference stays valid for the whole run.
const std::vector<std::string>& seeds() {
  static const std::vector<std::string> kSeeds = {
      R"({"arg":{"channel":"books5","instId":"BTC-USDT"},"data":[{"asks":[["42001","2","0","1"],["42002","1","0","1"]],)"
      R"("bids":[["42000","1","0","3"],["41999","4","0","2"]],"ts":"1704103200000","seqId":"1000"}]})",
      R"({"arg":{"channel":"candle1m","instId":"BTC-USDT"},"data":[["1704103200000","42000","42010","41990",)"
      R"("42005","12","24","504000","0"],["1704103260000","1","2","0.5","1.5","1","1","1","1"]]})",
      R"({"arg":{"channel":"trades-all","instId":"BTC-USDT"},"data":[{"instId":"BTC-USDT","tradeId":"500",)"
      R"("px":"42000.5","sz":"2","side":"buy","ts":"1704103201000"},{"tradeId":"501","px":"42001","sz":"0.5",)"
      R"("side":"sell","ts":"1704103202000","seqId":"7"}]})",
  };
  return kSeeds;
}

// Raw text pasted into a push. Inside quotes a fragment changes a value, outside them it mostly
// breaks the structure. The numbers sit at limits: 1e400 does not fit a double,
// 9223372036854775808 is one above the largest signed 64-bit value, and the byte FF cannot occur
// in valid UTF-8.
const std::vector<std::string>& fragments() {
  static const std::vector<std::string> kFragments = {"nan",
                                                      "inf",
                                                      "-inf",
                                                      "1e400",
                                                      "-1",
                                                      "0",
                                                      "-0",
                                                      "+5",
                                                      " 1",
                                                      "1.0",
                                                      "9223372036854775808",
                                                      "-9223372036854775808",
                                                      "\"\"",
                                                      "[]",
                                                      "{}",
                                                      "[[",
                                                      "]]",
                                                      ",",
                                                      "\"",
                                                      "\\",
                                                      "\xFF",
                                                      "candle",
                                                      "books5",
                                                      "trades-all",
                                                      "1Mutc",
                                                      "seqId",
                                                      "\"9\"",
                                                      "99999999999999999999",
                                                      "e",
                                                      ".",
                                                      "[\"1\",\"1\"]"};
  return kFragments;
}

// Applies one to four random edits to its own copy of the text and returns it. The result need not
// be valid JSON.
std::string mutate(std::string text, std::mt19937_64& random) {
  // An empty range gives 0, which avoids a division by zero once the text has been erased down to
  // nothing.
  const auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(random() % n); };
  for (int rounds = 1 + static_cast<int>(random() % 4); rounds > 0; --rounds) {
    // Ranges from 0 up to and including the size, so an insertion can also land at the very end.
    const std::size_t at = pick(text.size() + 1);
    switch (random() % 5) {
      case 0:
        if (!text.empty()) text[pick(text.size())] = static_cast<char>(random());
        break;
      case 1:
        // Removes one to six bytes; `erase` stops at the end of the text by itself.
        if (!text.empty()) text.erase(pick(text.size()), 1 + pick(6));
        break;
      case 2:
        text.insert(at, fragments()[pick(fragments().size())]);
        break;
      case 3: {  // replace the digits at a spot with a fragment
        // Starting at the 4 of "42000", the end is the closing quote, so the fragment "nan" turns
        // the value into "nan". If the spot is not on a digit or dot, the range is empty and the
        // fragment is simply inserted.
        const std::size_t end = text.find_first_not_of("0123456789.", at);
        text.replace(at, (end == std::string::npos ? text.size() : end) - at, fragments()[pick(fragments().size())]);
        break;
      }
      default: {
        // Joins the head of this text to the tail of a seed, which can mix the fields of two
        // channels in one push.
        const std::string& other = seeds()[pick(seeds().size())];
        text = text.substr(0, at) + other.substr(pick(other.size()));
      }
    }
  }
  return text;
}

// Checks each event as it is emitted and notes what is wrong in `problem`, which the test reads
// after every translation. Kinds other than depth, trade and bar get the sequence check alone.
class CheckingSink final : public market_adapter::RealtimeSink {
 public:
  Result<Unit, AppError> emit(market_adapter::RealtimeEvent event) override {
    const auto sequence = event.header().sequence;
    // A missing number is as bad as one that repeats or falls. The first event after `reset()` has
    // nothing to be compared with.
    if (!sequence || (last_ && *sequence <= *last_)) problem = "sequence did not rise";
    last_ = sequence;
    // `isfinite` rejects NaN and both infinities; the comparison rejects negative values, 0 and
    // -0.
    auto positive = [](double v) { return std::isfinite(v) && v > 0; };
    if (auto* depth = std::get_if<contracts::RealtimeDepthEvent>(&event.body)) {
      for (const auto* side : {&depth->bids, &depth->asks}) {
        for (const auto& level : *side) {
          if (!positive(level.price) || !positive(level.quantity)) problem = "bad depth level";
        }
      }
    } else if (auto* trade = std::get_if<contracts::RealtimeTradeEvent>(&event.body)) {
      if (!positive(trade->price) || !positive(trade->quantity)) problem = "bad trade";
    } else if (auto* bar = std::get_if<contracts::RealtimeBarEvent>(&event.body)) {
      if (!contracts::validate_bars(std::span<const contracts::Bar>(&bar->bar, 1), true)) problem = "bad bar";
    }
    return Unit{};
  }
  // Needed before each translation, as numbering starts again from 0 there and would otherwise
  // look like a fall. `problem` is kept.
  void reset() { last_.reset(); }
  std::string problem;

 private:
  std::optional<std::uint64_t> last_;
};

TEST(TranslationFuzz, MutatedPushesNeverCrashAndEmitOnlyValidEvents) {
  // The fixed seed makes runs of one build repeat the same inputs, so a failure can be reproduced.
  std::mt19937_64 random(0x0C5);
  auto sink = std::make_shared<CheckingSink>();
  const auto spec = std::make_shared<const ContractSpec>(ContractSpec{0.01, 1, "BTC", "BTC", "USDT"});
  SessionCommand commands[2];
  for (int m = 0; m < 2; ++m) {
    // The swap symbol has no -SWAP suffix, so the seeds' instId BTC-USDT fits both commands and
    // the swap path is not skipped as another instrument.
    commands[m].subscription.symbol = m == 0 ? "OKX:BTC-USDT" : "OKX_SWAP:BTC-USDT";
    // Raw enum values: renumbering `Resolution` would change which two resolutions are covered.
    commands[m].subscription.resolution = static_cast<contracts::Resolution>(m == 0 ? 0 : 9);
    commands[m].sink = sink;
    commands[m].market = m == 0 ? OkxMarket::spot : OkxMarket::swap;
    commands[m].contract = m == 0 ? nullptr : spec;
    // Each command has its own bar state, which lives through the whole loop. Later candles
    // therefore meet whatever earlier mutated ones left behind.
    commands[m].bar_state = std::make_shared<LiveBarState>();
  }
#ifdef NDEBUG
  const int iterations = 100'000;
#else
  const int iterations = 20'000;
#endif
  std::size_t translated = 0;
  for (int n = 0; n < iterations; ++n) {
    // Every round starts from an intact seed, so damage does not pile up from one input to the
    // next.
    const std::string input = mutate(seeds()[random() % seeds().size()], random);
    auto push = json::read(input);
    // Text the reader rejects ends here, having tested the reader alone.
    if (!push) continue;
    for (const auto& command : commands) {
      // Each push is tried on both channels, so candles also reach the public side and books the
      // business side. With two commands that makes four translations per input.
      for (auto channel : {SessionChannel::public_channel, SessionChannel::business_channel}) {
        std::uint64_t sequence = 0;
        sink->reset();
        if (translate_push(channel, command, *push, sequence)) ++translated;
        // Checked whether or not the translation succeeded, because events may have gone out
        // before it failed.
        ASSERT_TRUE(sink->problem.empty()) << sink->problem << "\ninput: " << input;
      }
    }
  }
  // Guards against an empty success: if nearly all inputs were rejected, the checks above would
  // prove little. With 100,000 rounds more than 1,000 translations must succeed, with 20,000 more
  // than 200.
  EXPECT_GT(translated, static_cast<std::size_t>(iterations / 100));
}

}  // namespace
}  // namespace corvane_zozi_lib::market_providers::okx
