#include "ai_mcp/broker/line_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <variant>

namespace corvane_zozi_lib::ai_mcp {
namespace {

using namespace std::chrono_literals;

// A source that plays a script: chunks of bytes, silent waits (which take
// the time asked for), the end of the stream or a failure.
struct Silence {};
struct End {};
struct Failure {};
using Step = std::variant<std::string, Silence, End, Failure>;

class ScriptedSource final : public platform::ByteSource {
 public:
  explicit ScriptedSource(std::deque<Step> steps) : steps_(std::move(steps)) {}
  platform::IoResult read_some(std::span<char> out, std::chrono::milliseconds timeout) override {
    if (steps_.empty()) {
      std::this_thread::sleep_for(timeout);
      return {platform::IoStatus::timed_out, 0, {}};
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (auto* chunk = std::get_if<std::string>(&step)) {
      const std::size_t n = std::min(chunk->size(), out.size());
      std::copy_n(chunk->data(), n, out.data());
      if (n < chunk->size()) steps_.push_front(chunk->substr(n));
      return {platform::IoStatus::ok, n, {}};
    }
    if (std::holds_alternative<Silence>(step)) {
      std::this_thread::sleep_for(timeout);
      return {platform::IoStatus::timed_out, 0, {}};
    }
    if (std::holds_alternative<End>(step)) return {platform::IoStatus::end, 0, {}};
    return {platform::IoStatus::failed, 0, std::make_error_code(std::errc::connection_reset)};
  }

 private:
  std::deque<Step> steps_;
};

using Outcome = Result<std::optional<std::string>, LineError>;

std::string describe(const Outcome& outcome) {
  if (!outcome) return "error " + std::to_string(static_cast<int>(outcome.error()));
  return *outcome ? "line \"" + **outcome + "\"" : "end";
}

TEST(ReadLineLimited, SplitsFramesAndLimits) {
  struct Case {
    std::string name;
    std::deque<Step> steps;
    std::size_t limit;
    std::vector<std::string> lines;  // then the end of the stream
    std::optional<LineError> error;  // instead of the end, after the lines
    LineText text = LineText::utf8;
  };
  const std::string ten(10, 'a');
  const std::vector<Case> cases = {
      {"lf and crlf", {std::string("a\r\nb\n\n"), End{}}, 10, {"a", "b", ""}, {}},
      {"split across reads",
       {std::string("ab"), std::string("c\r"), std::string("\nd\n"), End{}},
       10,
       {"abc", "d"},
       {}},
      {"only one cr dropped", {std::string("a\r\r\n"), End{}}, 10, {"a\r"}, {}},
      {"limit exactly", {ten + "\n", End{}}, 10, {ten}, {}},
      {"limit plus cr", {ten + "\r\n", End{}}, 10, {ten}, {}},
      {"limit plus cr split", {ten + "\r", std::string("\n"), End{}}, 10, {ten}, {}},
      {"limit plus one", {ten + "a\n"}, 10, {}, LineError::invalid_data},
      {"limit plus cr then more", {ten + "\r", std::string("x\n")}, 10, {}, LineError::invalid_data},
      {"invalid utf-8", {std::string("ok\n\xC3\x28\n")}, 10, {"ok"}, LineError::invalid_data},
      {"any bytes", {std::string("ok\n\xC3\x28\n"), End{}}, 10, {"ok", "\xC3\x28"}, {}, LineText::any_bytes},
      {"any bytes still limited", {ten + "\xff\n"}, 10, {}, LineError::invalid_data, LineText::any_bytes},
      {"end inside a line", {std::string("a\nb"), End{}}, 10, {"a"}, LineError::unexpected_end},
      {"failure", {std::string("a\n"), Failure{}}, 10, {"a"}, LineError::read_failed},
      {"silence is waited out", {Silence{}, std::string("a\n"), End{}}, 10, {"a"}, {}},
  };
  for (const Case& c : cases) {
    ScriptedSource source(c.steps);
    BufferedReader reader(source, 10ms);
    for (const std::string& line : c.lines) {
      auto got = read_line_limited(reader, c.limit, nullptr, std::nullopt, c.text);
      ASSERT_TRUE(got && *got) << c.name << ": " << describe(got);
      EXPECT_EQ(**got, line) << c.name;
    }
    auto last = read_line_limited(reader, c.limit, nullptr, std::nullopt, c.text);
    if (c.error) {
      ASSERT_FALSE(last.ok()) << c.name << ": " << describe(last);
      EXPECT_EQ(last.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(last.ok() && !*last) << c.name << ": " << describe(last);
    }
  }
}

TEST(ReadLineLimited, KeepsTimeForTheCallAndForEachLine) {
  {
    // A silent source runs into the deadline.
    ScriptedSource source({});
    BufferedReader reader(source, 20ms);
    auto got = read_line_limited(reader, 10, nullptr, 100ms);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), LineError::timed_out);
  }
  {
    // A started line that goes silent for longer than the line time.
    std::deque<Step> steps = {std::string("a"), Silence{}, std::string("b"),  Silence{},
                              Silence{},        Silence{}, std::string("c\n")};
    ScriptedSource source(steps);
    BufferedReader reader(source, 100ms, 250ms);
    auto got = read_line_limited(reader, 10, nullptr, std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), LineError::timed_out);
  }
  {
    // A line whose bytes keep coming is read whole, however long it takes in
    // all: each pause is shorter than the line time, the whole far longer.
    std::deque<Step> steps;
    for (char c : std::string("abcdef")) {
      steps.push_back(std::string(1, c));
      steps.push_back(Silence{});
    }
    steps.push_back(std::string("\n"));
    ScriptedSource source(steps);
    BufferedReader reader(source, 200ms, 1s);
    auto got = read_line_limited(reader, 10, nullptr, std::nullopt);
    ASSERT_TRUE(got && *got) << describe(got);
    EXPECT_EQ(**got, "abcdef");
  }
  {
    // Without a line time a started line may pause for as long as its sender likes.
    ScriptedSource source({std::string("a"), Silence{}, Silence{}, Silence{}, Silence{}, std::string("b\n")});
    BufferedReader reader(source, 100ms, std::nullopt);
    auto got = read_line_limited(reader, 10, nullptr, std::nullopt);
    ASSERT_TRUE(got && *got) << describe(got);
    EXPECT_EQ(**got, "ab");
  }
  {
    // Silence before a line's first byte does not count towards the line time.
    ScriptedSource source({Silence{}, Silence{}, Silence{}, Silence{}, std::string("a\n")});
    BufferedReader reader(source, 100ms, 250ms);
    auto got = read_line_limited(reader, 10, nullptr, std::nullopt);
    ASSERT_TRUE(got && *got) << describe(got);
  }
  {
    std::atomic<bool> stop{true};
    ScriptedSource source({std::string("a\n")});
    BufferedReader reader(source);
    auto got = read_line_limited(reader, 10, &stop, std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), LineError::aborted);
  }
}

// With a sink for overlong lines, a line over the limit is read to its end
// without being kept: every byte of it reaches the sink once, the call
// reports too_long, and the next call reads the next line. The time limits
// and the end of the stream still apply to the skipped line.
TEST(ReadLineLimited, SkipsAnOverlongLineToItsEndWhenGivenASink) {
  const std::string ten(10, 'a');
  const std::string long_line = "{\"id\":1," + std::string(100000, 'x') + "}";
  struct Case {
    std::string name;
    std::deque<Step> steps;
    std::vector<std::optional<std::string>> lines;  // none: too_long
    std::string skipped;                            // what the sink saw, in order
    std::optional<LineError> error;                 // after the lines; else the end of the stream
  };
  const std::vector<Case> cases = {
      {"long line then a short one", {long_line + "\nok\n", End{}}, {std::nullopt, "ok"}, long_line, {}},
      {"split across reads",
       {long_line.substr(0, 7), long_line.substr(7, 5000), long_line.substr(5007) + "\r\n", std::string("ok\n"), End{}},
       {std::nullopt, "ok"},
       long_line + "\r",
       {}},
      {"limit plus cr is no overlong line", {ten + "\r\n", End{}}, {ten}, "", {}},
      {"limit plus one", {ten + "b\n", ten + "\n", End{}}, {std::nullopt, ten}, ten + "b", {}},
      {"two overlong lines", {ten + "b\n" + ten + "c\n", End{}}, {std::nullopt, std::nullopt}, ten + "b" + ten + "c", {}},
      {"end inside the skipped line", {ten + "bc", End{}}, {}, ten + "bc", LineError::unexpected_end},
      {"failure inside the skipped line", {ten + "bc", Failure{}}, {}, ten + "bc", LineError::read_failed},
  };
  for (const Case& c : cases) {
    ScriptedSource source(c.steps);
    BufferedReader reader(source, 10ms);
    std::string skipped;
    const OverlongSink sink = [&skipped](std::string_view bytes) { skipped.append(bytes); };
    for (const auto& want : c.lines) {
      auto got = read_line_limited(reader, 10, nullptr, std::nullopt, LineText::utf8, sink);
      if (want) {
        ASSERT_TRUE(got && *got) << c.name << ": " << describe(got);
        EXPECT_EQ(**got, *want) << c.name;
      } else {
        ASSERT_FALSE(got.ok()) << c.name << ": " << describe(got);
        EXPECT_EQ(got.error(), LineError::too_long) << c.name;
      }
    }
    auto last = read_line_limited(reader, 10, nullptr, std::nullopt, LineText::utf8, sink);
    if (c.error) {
      ASSERT_FALSE(last.ok()) << c.name << ": " << describe(last);
      EXPECT_EQ(last.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(last.ok() && !*last) << c.name << ": " << describe(last);
    }
    EXPECT_EQ(skipped, c.skipped) << c.name;
  }
  {
    // The bytes held when the line passed its limit go to the sink piece by
    // piece, and a stop between two pieces ends the call there.
    const std::size_t limit = 4 * kReadBufferBytes;
    ScriptedSource source({std::string(limit + 1, 'x') + "\n"});
    BufferedReader reader(source, 10ms);
    std::atomic<bool> stop{false};
    std::size_t pieces = 0;
    std::size_t bytes = 0;
    const OverlongSink sink = [&](std::string_view piece) {
      ++pieces;
      bytes += piece.size();
      stop = true;
    };
    auto got = read_line_limited(reader, limit, &stop, std::nullopt, LineText::utf8, sink);
    ASSERT_FALSE(got.ok()) << describe(got);
    EXPECT_EQ(got.error(), LineError::aborted);
    EXPECT_EQ(pieces, 1u);
    EXPECT_EQ(bytes, kReadBufferBytes);
  }
  {
    // A skipped line that goes silent for longer than the line time.
    ScriptedSource source({ten + "bc", Silence{}, Silence{}, Silence{}, std::string("d\n")});
    BufferedReader reader(source, 100ms, 250ms);
    auto got = read_line_limited(reader, 10, nullptr, std::nullopt, LineText::utf8, [](std::string_view) {});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), LineError::timed_out);
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::ai_mcp
