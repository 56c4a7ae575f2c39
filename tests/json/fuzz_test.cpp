// Bounded random mutation of seed documents through the reader: nothing may
// crash, and every accepted document must survive a write and a re-read.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fuzz/round_trip_check.h"
#include "iteration_budget.h"

namespace corvane_zozi_lib::json {
namespace {

// Used in three ways: checked as they are, mutated, and cut up as tails for other inputs. The
// first use demands that each one is accepted, so malformed text belongs in fragments(). The
// numbers sit at the limits: the largest unsigned and smallest signed 64-bit integers, one past
// the unsigned limit, and 1e-400, too small for a double.
const std::vector<std::string>& seeds() {
  static const std::vector<std::string> kSeeds = {
      "null",
      "true",
      "[]",
      "{}",
      "0",
      "-0",
      "-0.0",
      "1.5e16",
      "2.5e-7",
      "18446744073709551615",
      "-9223372036854775808",
      "18446744073709551616",
      "1e-400",
      "123.456",
      R"("plain")",
      R"("esc \" \\ \/ \b \f \n \r \t \u0000 \u001f \u00e9 \ud83d\ude00")",
      "\"中文 😀 \x7f\"",
      R"([1,-2,3.0,"x",null,true,false,[],{}])",
      R"({"a":1,"b":[1,2,{"c":null}],"d":{"e":"f"}})",
      R"({"a":1,"a":2})",
      R"({"symbol":"SH:600000","seriesKind":"ohlcv","bars":[{"time":1700000000000,"open":10.01,"high":10.5,)"
      R"("low":9.99,"close":10.2,"volume":123456.0,"amount":1259251.2}],"diagnostics":{"source":"tdx",)"
      R"("host":"127.0.0.1","latencyMs":35.0}})",
      R"({"code":"invalid_symbol","message":"不支持的行情品种代码"})",
      R"({"schemaVersion":1,"generation":7,"entries":{"corvane-zozi.layout":"{\"x\":1}"}})",
      " \t\r\n[ 1 , { \"k\" : [ ] } ] \n",
      std::string(20, '[') + "1" + std::string(20, ']'),
  };
  return kSeeds;
}

// Fragments that steer mutations towards the reader's edge cases.
const std::vector<std::string>& fragments() {
  // Unlike the seeds these need not be valid: half of a surrogate pair, overlong and cut-off
  // UTF-8, raw control bytes, and integers one step outside the 64-bit ranges.
  static const std::vector<std::string> kFragments = {
      "\"",
      "\\",
      "\\u",
      "\\ud800",
      "\\udc00",
      "\\ud83d\\ude00",
      "\\u0000",
      "{",
      "}",
      "[",
      "]",
      ",",
      ":",
      "-",
      ".",
      "e",
      "E+",
      "e-",
      "0",
      "1",
      "9",
      "00",
      "1e400",
      "1e-400",
      "true",
      "null",
      "false",
      " ",
      "\n",
      "\t",
      "\r",
      "\x01",
      "\x1f",
      "\x7f",
      "\xFF",
      "\xC0\x80",
      "\xE4\xB8",
      "中",
      "😀",
      "\xED\xA0\x80",
      "\xEF\xBB\xBF",
      "\"a\":1,",
      "[[[[[[[[",
      "]]]]]]]]",
      "{\"a\":",
      "18446744073709551616",
      "-9223372036854775809",
  };
  return kFragments;
}

std::string mutate(std::string text, std::mt19937_64& random) {
  // A number from 0 to n - 1, or 0 when n is 0, which avoids a division by zero.
  const auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(random() % n); };
  // One to four rounds, each working on the result of the one before.
  for (int rounds = 1 + static_cast<int>(random() % 4); rounds > 0; --rounds) {
    // The + 1 makes the end of the text a possible place, so insertions can append and also work
    // on empty text.
    const std::size_t at = pick(text.size() + 1);
    switch (random() % 7) {
      case 0:  // flip bits of one byte
        if (!text.empty()) text[pick(text.size())] ^= static_cast<char>(1u << (random() % 8));
        break;
      case 1:  // replace one byte with anything
        if (!text.empty()) text[pick(text.size())] = static_cast<char>(random());
        break;
      case 2:  // insert a random byte
        text.insert(at, 1, static_cast<char>(random()));
        break;
      case 3:  // delete a range
        // Asks for 1 to 4 bytes; erase() stops at the end of the text by itself.
        if (!text.empty()) text.erase(pick(text.size()), 1 + pick(4));
        break;
      case 4:  // insert an interesting fragment
        text.insert(at, fragments()[pick(fragments().size())]);
        break;
      case 5: {  // duplicate a range in place
        if (text.empty()) break;
        const std::size_t from = pick(text.size());
        // Capped at 16 bytes and at what is left: with 10 bytes and from = 8 the limit is 2, so
        // the length is 1 or 2.
        const std::size_t length = 1 + pick(std::min<std::size_t>(16, text.size() - from));
        text.insert(at, text.substr(from, length));
        break;
      }
      default: {  // splice the tail of another seed
        const std::string& other = seeds()[pick(seeds().size())];
        text = text.substr(0, at) + other.substr(pick(other.size()));
      }
    }
  }
  return text;
}

TEST(ReaderFuzz, MutatedDocumentsNeverCrashAndAcceptedOnesRoundTrip) {
  // The fixed seed repeats the same inputs on every run, so a failure can be reproduced. One more
  // or one fewer draw in mutate() changes all inputs after it.
  std::mt19937_64 random(0xC0FFEE);
  std::size_t accepted = 0;
  const int iterations = iteration_budget(200'000);
  for (const std::string& seed : seeds()) {
    // Unchanged seeds go first, so a reader that refuses a valid document fails here with that
    // document named.
    const fuzz::Outcome outcome = fuzz::check_document(seed);
    ASSERT_TRUE(outcome.accepted && outcome.problem.empty()) << seed << ": " << outcome.problem;
  }
  for (int n = 0; n < iterations; ++n) {
    const std::string input = mutate(seeds()[random() % seeds().size()], random);
    const fuzz::Outcome outcome = fuzz::check_document(input);
    ASSERT_TRUE(outcome.problem.empty()) << outcome.problem << "\ninput: " << testing::PrintToString(input);
    // A refusal is a proper outcome if its error gives a position. Accepted inputs are counted for
    // the floor below: with 200000 iterations, more than 4000.
    if (outcome.accepted) ++accepted;
  }
  // The mutations still reach the accepting paths often enough to matter.
  EXPECT_GT(accepted, static_cast<std::size_t>(iterations / 50));
}

}  // namespace
}  // namespace corvane_zozi_lib::json
