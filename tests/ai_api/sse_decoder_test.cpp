/*
 * Tests SseDecoder by pushing a stream in pieces and comparing the collected events, the error
 * code and the idle flag with what is expected. decode() carries one decoder through all pieces,
 * so a line, a CR LF pair or a character may be cut anywhere. Expected values come from recorded
 * golden streams, hand-written tables and plain_decode(), a simple whole-stream decoder that
 * serves as a second opinion on random input. The size limits are tested right at their edges.
 */
#include "ai_api/sse_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fakes/fake_ai_provider.h"
#include "json/reader.h"

namespace corvane_zozi_lib::ai_api {
namespace {

using Events = std::vector<std::string>;

// Decodes `pieces` in order; the error code or the events.
Result<Events, std::string> decode(const std::vector<std::string>& pieces, bool* idle = nullptr) {
  // The decoder lives across all pieces because the unfinished line and pending data are kept
  // inside it. On an error the events gathered so far are dropped and idle is left untouched.
  SseDecoder decoder;
  Events all;
  for (const auto& piece : pieces) {
    auto out = decoder.push(piece);
    if (!out) return make_err(std::string(out.error()));
    all.insert(all.end(), out->begin(), out->end());
  }
  if (idle) *idle = decoder.idle();
  return all;
}

TEST(SseDecoder, GoldenStreamsDecodeAlikeAtEverySplitPoint) {
  for (const char* protocol : {"chat", "responses", "anthropic"}) {
    auto golden = fakes::load_golden_stream(protocol);
    ASSERT_TRUE(golden) << golden.error();
    const std::string& bytes = golden->bytes;
    bool idle = false;
    auto whole = decode({bytes}, &idle);
    ASSERT_TRUE(whole) << protocol;
    EXPECT_EQ(*whole, golden->events) << protocol;
    EXPECT_TRUE(idle) << protocol;
    // The ends of the range are included, so an empty first or last piece is pushed too.
    for (std::size_t a = 0; a <= bytes.size(); ++a) {
      auto two = decode({bytes.substr(0, a), bytes.substr(a)});
      ASSERT_TRUE(two && *two == golden->events) << protocol << " split at " << a;
    }
    // Three pieces at every pair of points would be slow; random pairs and
    // byte-by-byte cover the rest.
    std::mt19937 rng(7);
    // The fixed seed repeats the same splits in each run. The + 1 lets a split fall at the very
    // end, and equal points give an empty middle piece.
    for (int round = 0; round < 200; ++round) {
      std::size_t a = rng() % (bytes.size() + 1), b = rng() % (bytes.size() + 1);
      if (a > b) std::swap(a, b);
      auto three = decode({bytes.substr(0, a), bytes.substr(a, b - a), bytes.substr(b)});
      ASSERT_TRUE(three && *three == golden->events) << protocol << " split at " << a << "," << b;
    }
    // Single bytes cut every CR LF pair and every multi-byte character in the stream.
    std::vector<std::string> bytewise;
    for (char c : bytes) bytewise.emplace_back(1, c);
    EXPECT_EQ(*decode(bytewise), golden->events) << protocol;
  }
}

TEST(SseDecoder, FieldsLineEndsAndDispatch) {
  // One space after the colon is dropped, so "data:  x" keeps its second. In the row with "a\r"
  // and "\ndata: b\r", the split CR LF counts as one line end; taken as two, it would dispatch "a"
  // too early. An empty data line yields an empty event, but blank lines alone yield none. The NUL
  // row gives its length, 11, because a C string would stop at the NUL.
  struct Case {
    std::vector<std::string> pieces;
    Events events;
    bool idle;
  } cases[] = {
      {{"data: a\r\ndata: b\r\n\r\n"}, {"a\nb"}, true},
      {{"data:x\n\ndata: x\n\ndata:  x\n\n"}, {"x", "x", " x"}, true},
      {{": comment\nevent: e\nid: 1\nretry: 5\nfoo: bar\ndata\nDATA: no\n\n"}, {}, true},
      {{"\xEF\xBB\xBF\xEF\xBB\xBF"
        "data: bom\n\n"},
       {"bom"},
       true},
      {{"data: a\n\n\xEF\xBB\xBF"
        "data: b\n\n"},
       {"a"},
       true},  // a later BOM makes an unknown field
      {{"data: a\r", "\ndata: b\r", "\r"}, {"a\nb"}, true},
      {{"data:\n\n"}, {""}, true},
      {{"\n\n\n"}, {}, true},
      {{"data: a\n"}, {}, false},
      {{"data: a\n\ndata: par"}, {"a"}, false},
      {{std::string("data: n\0l\n\n", 11)}, {std::string("n\0l", 3)}, true},
  };
  for (const auto& c : cases) {
    bool idle = false;
    auto out = decode(c.pieces, &idle);
    ASSERT_TRUE(out) << c.pieces[0];
    EXPECT_EQ(*out, c.events) << c.pieces[0];
    EXPECT_EQ(idle, c.idle) << c.pieces[0];
  }
}

TEST(SseDecoder, BadBytesAndLimits) {
  // The long line is 5 + (limit - 4) bytes, one over. In the last row the first line stores limit
  // - 5 bytes and a line feed, and four more bytes bring the data to exactly the limit, which is
  // already refused.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    const char* code;
  } cases[] = {
      {"invalid UTF-8 in a comment", {": \xFF\n"}, "invalid_utf8"},
      {"overlong encoding", {"data: \xC0\xAF\n"}, "invalid_utf8"},
      {"surrogate", {"data: \xED\xA0\x80\n"}, "invalid_utf8"},
      {"truncated sequence at line end", {"data: \xE4\xBD\n"}, "invalid_utf8"},
      {"line of 16 MiB + 1", {"data:" + std::string(kMaxSseLineBytes - 4, 'x')}, "event_too_large"},
      {"event data of 16 MiB",
       {"data:" + std::string(kMaxSseEventBytes - 5, 'x') + "\n", "data:" + std::string(4, 'y') + "\n"},
       "event_too_large"},
  };
  for (const auto& c : cases) {
    auto out = decode(c.pieces);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.code) << c.name;
  }
  // A line of exactly 16 MiB is allowed (here an ignored field).
  EXPECT_TRUE(decode({"x:" + std::string(kMaxSseLineBytes - 2, 'x') + "\n"}));
  // The data limit counts the line feeds between data lines too.
  const std::string half = "data:" + std::string(kMaxSseEventBytes / 2 - 3, 'x') + "\n";
  auto just_below = decode({half, half, "data:\n\n"});
  ASSERT_TRUE(just_below);
  EXPECT_EQ(just_below->front().size(), kMaxSseEventBytes - 4);
  auto at_limit = decode({half, half, "data:xyzw\n"});
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error(), "event_too_large");
}

// The stream rules read plainly off a whole stream: lines split at CR, LF or
// CR LF, each line checked as UTF-8, byte-order marks dropped from the first.
struct Plain {
  Events events;
  std::string error;
  bool idle = false;
};

Plain plain_decode(std::string_view bytes) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  Plain plain;
  std::string data;
  bool first = true;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = bytes.find_first_of("\r\n", at);
    if (end == std::string_view::npos) {
      // A tail without a line end is never decoded. The stream is idle if there is no such tail
      // and no data waits for a blank line.
      plain.idle = at == bytes.size() && data.empty();
      return plain;
    }
    std::string_view line = bytes.substr(at, end - at);
    at = end + 1;
    if (bytes[end] == '\r' && at < bytes.size() && bytes[at] == '\n') ++at;
    // The check runs on whole lines, before any field is looked at, so bad bytes in a comment fail
    // as well.
    if (!json::is_valid_utf8(line)) {
      plain.error = "invalid_utf8";
      return plain;
    }
    while (first && line.starts_with(kBom)) line.remove_prefix(kBom.size());
    // Cleared after the first line whether or not it had a mark, so a later one stays part of its
    // field name.
    first = false;
    // Data ends in a line feed after each data line, so even "data:" alone leaves it non-empty and
    // dispatches "". The last line feed is removed before the event is stored.
    if (line.empty() && !data.empty()) {
      data.pop_back();
      plain.events.push_back(std::move(data));
      data.clear();
    } else if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      data.append(line);
      data.push_back('\n');
    }
  }
}

TEST(SseDecoder, LongRunsDecodeAsThePlainRulesSayAtAnySplit) {
  static const std::string kPieces[] = {"data:",        "data: ", "\n", "\r",   "\r\n",     "\n\n",         ": c",
                                        "\xEF\xBB\xBF", "é",      "😀",  "\xFF", "\xE4\xBD", "\xED\xA0\x80", " "};
  std::mt19937 rng(99);
  for (int round = 0; round < 4000; ++round) {
    std::string stream;
    for (int part = static_cast<int>(rng() % 12); part > 0; --part) {
      if (rng() % 2 == 0) {
        // ASCII runs long enough for the block scans, a line end or a
        // sequence somewhere inside.
        std::string run(rng() % 90, 'a' + static_cast<char>(rng() % 26));
        // An empty run is skipped because the remainder by its size would divide by zero.
        if (!run.empty() && rng() % 2 == 0) run.insert(rng() % run.size(), kPieces[rng() % std::size(kPieces)]);
        stream += run;
      } else {
        stream += kPieces[rng() % std::size(kPieces)];
      }
    }
    const Plain expected = plain_decode(stream);
    std::vector<std::string> pieces;
    // Pieces are 1 to 40 bytes long. substr shortens the last one, so the position may step past
    // the end.
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t length = 1 + rng() % 40;
      pieces.push_back(stream.substr(at, length));
      at += length;
    }
    for (const auto& split : {std::vector<std::string>{stream}, pieces}) {
      bool idle = false;
      auto out = decode(split, &idle);
      if (!expected.error.empty()) {
        ASSERT_FALSE(out) << stream;
        EXPECT_EQ(out.error(), expected.error) << stream;
      } else {
        ASSERT_TRUE(out) << out.error() << ": " << stream;
        EXPECT_EQ(*out, expected.events) << stream;
        EXPECT_EQ(idle, expected.idle) << stream;
      }
    }
  }
}

TEST(SseDecoder, TotalIsCappedAt64MiBBeforeDecoding) {
  SseDecoder decoder;
  // Two bytes, the padding and a line feed make exactly 1 MiB. Comments add to the total without
  // producing events, so no other limit is met first.
  const std::string block = ": " + std::string(1024 * 1024 - 3, 'p') + "\n";
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(decoder.push(block)) << i;
  auto over = decoder.push("\n");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "response_too_large");

  // Exactly 64 MiB still decodes to the end.
  SseDecoder exact;
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(exact.push(block)) << i;
  // 2 + (1 MiB - 10) + 8 bytes is 1 MiB again, which fills the total exactly, and the event at its
  // end must still come out.
  auto last = exact.push(": " + std::string(1024 * 1024 - 10, 'p') + "\ndata:\n\n");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 1u);
}

}  // namespace
}  // namespace corvane_zozi_lib::ai_api
