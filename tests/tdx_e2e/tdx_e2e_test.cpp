// The TDX commands end to end: the built fake-tdx program as the only quote
// host, and the built cz-invoke pointed at it with CORVANE_TEST_TDX_HOSTS.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/value.h"

namespace corvane_zozi_lib {
namespace {

// fake-tdx as a child process; its first line of output is its port.
class FakeTdxProcess {
 public:
  // Starts the host and blocks until it has printed its port. If the pipe, the fork or the exec
  // fails, port() stays empty, and the test checks for that before it goes on.
  FakeTdxProcess() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(FAKE_TDX_PATH, FAKE_TDX_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end by now. Otherwise a child that died without printing
    // would never cause an end of file, and the read loop would hang.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = line;
  }

  ~FakeTdxProcess() { stop(); }

  const std::string& port() const { return port_; }

  // Stops the host; its exit status is 0 unless it saw a protocol violation.
  int stop() {
    // A second call returns the stored status, so the test can stop the host itself and the
    // destructor then does nothing. The check also matters because kill with a pid of -1 would
    // signal every process this user may signal.
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A host killed by the signal counts as -1. To give 0, it must catch SIGTERM and exit by
    // itself.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string port_;
};

// Feeds the request lines to cz-invoke through a temporary file and collects its answers by id, so
// the order in which they come back does not matter.
std::map<std::uint64_t, json::Value> run_cz_invoke(const std::string& hosts, const std::vector<std::string>& lines) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char in_path[] = "/tmp/cz-tdx-in-XXXXXX";
  const int fd = ::mkstemp(in_path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  {
    // The inner scope closes the stream and so flushes it before the command opens the file.
    std::ofstream in(in_path);
    for (const auto& line : lines) in << line << '\n';
  }
  // A shell runs this line, so hosts and the program path must not contain spaces or characters
  // with a meaning to the shell.
  const std::string command =
      "CORVANE_TEST_TDX_HOSTS=" + hosts + " " + std::string(CZ_INVOKE_PATH) + " < " + in_path + " 2>/dev/null";
  std::map<std::uint64_t, json::Value> answers;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  // The output is read to its end before pclose waits for the program; the other way round, a full
  // pipe could block both sides.
  std::string text;
  char buffer[4096];
  std::size_t n;
  while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  if (pipe) {
    EXPECT_EQ(::pclose(pipe), 0);
  }
  ::unlink(in_path);
  std::istringstream out(text);
  for (std::string line; std::getline(out, line);) {
    auto value = json::read(line);
    EXPECT_TRUE(value.ok()) << line;
    // A line without an id is skipped, and if an id occurs twice the later answer replaces the
    // earlier one.
    if (value && value->find("id")) answers[value->find("id")->as_u64()] = *value;
  }
  return answers;
}

// Checks that the answer reports ok and returns its value. The map is not const because operator[]
// adds an empty entry for a missing id; kNull is static because a reference to it may be returned.
const json::Value& value_of(std::map<std::uint64_t, json::Value>& answers, std::uint64_t id) {
  static const json::Value kNull;
  const json::Value& answer = answers[id];
  EXPECT_EQ(answer.find("ok") ? *answer.find("ok") : kNull, json::Value(true)) << id;
  const json::Value* value = answer.find("value");
  return value ? *value : kNull;
}

TEST(TdxEndToEnd, HistoryQuoteTradesAndBenchmarkFromTheFakeHost) {
  FakeTdxProcess fake;
  ASSERT_FALSE(fake.port().empty());
  const std::string host = "127.0.0.1:" + fake.port();
  auto answers = run_cz_invoke(
      host,
      {
          R"({"id":1,"cmd":"get_history_bars","args":{"providerId":"tdx","symbol":"SH:600000","kind":"stock",)"
          R"("resolution":"1D","adjustment":"none","count":300,"includeQuote":false,"requestIncarnation":1}})",
          R"({"id":2,"cmd":"get_quote_snapshot","args":{"providerId":"tdx","symbol":"SH:600000","kind":"stock"}})",
          R"({"id":3,"cmd":"get_tdx_recent_trades","args":{"providerId":"tdx","symbol":"SH:600000","kind":"stock",)"
          R"("count":20}})",
          R"({"id":4,"cmd":"benchmark_hosts","args":{}})",
          R"({"id":5,"cmd":"get_history_bars","args":{"providerId":"tdx","symbol":"SZ:000001","kind":"stock",)"
          R"("resolution":"240","adjustment":"qfq","count":100,"includeQuote":true,"requestIncarnation":1}})",
      });
  // Each of the five requests has its own id, so five entries mean that none went unanswered.
  ASSERT_EQ(answers.size(), 5u);

  const json::Value& history = value_of(answers, 1);
  EXPECT_EQ(*history.find("symbol"), json::Value("SH:600000"));
  EXPECT_EQ(*history.find("seriesKind"), json::Value("ohlcv"));
  const auto& bars = history.find("bars")->as_array();
  ASSERT_EQ(bars.size(), 300u);
  // The comparison is strict, so two bars with the same time fail as well as bars out of order.
  for (std::size_t i = 1; i < bars.size(); ++i) {
    ASSERT_LT(bars[i - 1].find("time")->as_u64(), bars[i].find("time")->as_u64()) << i;
  }
  EXPECT_EQ(bars.back().find("time")->as_u64(), 1735628400u);  // 2024-12-31 15:00 in China
  // Request 1 asked for no quote, so the field is absent altogether. Request 5 asks for one, and
  // the check at the end expects it.
  EXPECT_EQ(history.find("quote"), nullptr);
  EXPECT_EQ(*history.find("diagnostics")->find("source"), json::Value("corvane-tdx"));
  EXPECT_EQ(*history.find("diagnostics")->find("host"), json::Value(host));

  const json::Value& quote = value_of(answers, 2);
  EXPECT_EQ(*quote.find("providerId"), json::Value("tdx"));
  EXPECT_EQ(*quote.find("symbol"), json::Value("SH:600000"));
  EXPECT_EQ(*quote.find("source"), json::Value("corvane-tdx"));
  EXPECT_GT(quote.find("quote")->find("last")->as_f64(), 0.0);
  // The day's volume in the unit of the day's bar (shares), whatever the wire counts.
  EXPECT_GT(quote.find("quote")->find("volume")->as_f64(), 0.0);
  EXPECT_DOUBLE_EQ(quote.find("quote")->find("volume")->as_f64(), bars.back().find("volume")->as_f64());
  EXPECT_EQ(quote.find("quote")->find("bids")->as_array().size(), 5u);
  EXPECT_EQ(quote.find("quote")->find("asks")->as_array().size(), 5u);

  const json::Value& trades = value_of(answers, 3);
  EXPECT_EQ(*trades.find("providerId"), json::Value("tdx"));
  EXPECT_EQ(*trades.find("source"), json::Value("corvane-tdx-transactions"));
  EXPECT_EQ(trades.find("trades")->as_array().size(), 20u);
  EXPECT_EQ(*trades.find("diagnostics")->find("host"), json::Value(host));

  const json::Value& benchmark = value_of(answers, 4);
  const auto& probes = benchmark.find("probes")->as_array();
  // The environment variable named a single host, so a second probe would mean that the program
  // had used hosts from elsewhere.
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(*probes[0].find("host"), json::Value(host));
  EXPECT_EQ(*probes[0].find("ok"), json::Value(true));
  EXPECT_EQ(probes[0].find("error"), nullptr);

  const json::Value& adjusted = value_of(answers, 5);
  const auto& four_hour = adjusted.find("bars")->as_array();
  ASSERT_EQ(four_hour.size(), 100u);
  // The last 240-minute bar carries the same closing time as the last daily bar in request 1.
  EXPECT_EQ(four_hour.back().find("time")->as_u64(), 1735628400u);
  EXPECT_NE(adjusted.find("quote"), nullptr);

  // The strict host saw nothing against the protocol.
  EXPECT_EQ(fake.stop(), 0);
}

}  // namespace
}  // namespace corvane_zozi_lib
