// Parquet pages through user_data_execute beside a warm DuckDB on the same
// files.
//
//   build/bin/parquet_duckdb_bench [rounds]  # 5 by default
//
// The first run installs DuckDB for node (npm ci in bench/user_data_formats).
//
// DuckDB (parquet_duckdb_peer.mjs, threads=1) writes a 1,000,000-row table of
// eight column types into a temporary folder as zstd, snappy and gzip
// Parquet files in its default row groups. Ours: the folder is picked as a
// source, and each page is a user_data_begin + user_data_execute of a
// "parquet" request, timed to the reply's text: in process on the task
// runtime, and for the whole file also through build/bin/cz-invoke (requests
// on its standard input, reply lines read back as text). DuckDB: one warm
// instance per round (its first page answered before the figures) answering
// the same pages as LIMIT/OFFSET, written by its JSON writer and read back
// into a string. The whole file is read in 12,000-row pages by both. Each
// round runs every case on both sides, alternating which side goes first;
// the figures are medians over the rounds. Then the writer per reply: alone
// on one page's value, and inside user_data_execute in this process and in
// cz-invoke, as their "user_data.reply_written" diagnostic lines say.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "json/reader.h"
#include "json/writer.h"
#include "parquet_pages.h"
#include "test_sources.h"

namespace {

using namespace corvane_zozi_lib;
using namespace corvane_zozi_bench;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kBenchDir = CORVANE_BENCH_DIR;

// cz-invoke as a child with its standard input and output held open; reply
// lines are read back as text, as a peer that only forwards them would.
class CzInvokeChild {
 public:
  // Its diagnostic lines go to the file `diagnostics`.
  CzInvokeChild(const std::vector<std::string>& environment, const std::filesystem::path& diagnostics) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      const int err = ::open(diagnostics.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      for (const auto& assignment : environment) ::putenv(const_cast<char*>(assignment.c_str()));
      ::execl(CZ_INVOKE_PATH, CZ_INVOKE_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~CzInvokeChild() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Sends a call and answers its reply line, or nothing.
  std::optional<std::string> ask(const std::string& cmd, const std::string& args) {
    const std::string line = R"({"cmd":")" + cmd + R"(","args":)" + args + "}\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    while (true) {
      if (auto newline = buffer_.find('\n', scanned_); newline != std::string::npos) {
        std::string answer = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        return answer;
      }
      scanned_ = buffer_.size();
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
      const std::size_t old = buffer_.size();
      buffer_.resize(old + (1 << 20));
      const ssize_t n = ::read(out_, buffer_.data() + old, 1 << 20);
      buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) return std::nullopt;
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

// The text after `"key":"` up to the next quote, or the number after `"key":`.
std::string field(const std::string& line, const std::string& key) {
  const auto at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return {};
  std::size_t from = at + key.size() + 3;
  if (from < line.size() && line[from] == '"') {
    ++from;
    return line.substr(from, line.find('"', from) - from);
  }
  std::size_t to = from;
  while (to < line.size() && line[to] >= '0' && line[to] <= '9') ++to;
  return line.substr(from, to - from);
}

struct Case {
  std::string name;
  std::string file;
  std::uint64_t offset = 0;
  bool whole = false;
  double goal = 1.5;
  std::vector<double> ours, duckdb;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  user_data::formats::testing::TempFolder tree;
  const auto data = tree.path() / "data";
  std::filesystem::create_directories(data);
  ::setenv("CORVANE_WORKSPACE_ROOT", (tree.path() / "root").c_str(), 1);
  ::setenv("APPDATA", (tree.path() / "appdata").c_str(), 1);
  if (!write_duckdb_files(kBenchDir, data)) {
    std::cerr << "DuckDB could not write the files (its npm packages are in " << kBenchDir << ")\n";
    return 1;
  }
  ParquetSource ours(data);
  if (!ours.ready()) {
    std::cerr << "the data folder could not be picked\n";
    return 1;
  }

  std::vector<Case> cases = {
      {"12,000-row page, zstd, offset 0", "zstd.parquet", 0, false, 1.5, {}, {}},
      {"12,000-row page, zstd, offset 500,000", "zstd.parquet", 500000, false, 1.5, {}, {}},
      {"12,000-row page, snappy, offset 0", "snappy.parquet", 0, false, 1.5, {}, {}},
      {"12,000-row page, gzip, offset 0", "gzip.parquet", 0, false, 1.5, {}, {}},
      {"whole 1,000,000-row file, zstd, 12,000-row pages", "zstd.parquet", 0, true, 0.6, {}, {}},
  };
  // The whole file through cz-invoke, held to the same warm DuckDB.
  Case through_cz_invoke{"whole file through cz-invoke, 12,000-row pages", "zstd.parquet", 0, true, 0.6, {}, {}};
  const auto cz_diagnostics = tree.path() / "cz-invoke.stderr";
  CzInvokeChild cz({"CORVANE_WORKSPACE_ROOT=" + (tree.path() / "cz-root").string(),
                    "CORVANE_TEST_PICK_DIR=" + data.string(), "APPDATA=" + (tree.path() / "cz-appdata").string()},
                   cz_diagnostics);
  const std::string picked = cz.ask("user_data_pick", "{}").value_or("");
  const std::string source = R"({"input":{"sourceId":")" + field(picked, "id") + R"(","revision":")" +
                             field(picked, "revision") + R"(","request":)";
  if (field(picked, "id").empty()) {
    std::cerr << "cz-invoke could not pick the data folder: " << picked << "\n";
    return 1;
  }

  // This process's own reply lines are counted, not printed.
  std::mutex written_mutex;
  std::vector<double> written_here;
  diagnostics::set_sink([&](std::string_view line) {
    if (auto ms = reply_write_ms(line)) {
      std::lock_guard lock(written_mutex);
      written_here.push_back(*ms);
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  });

  int requests = 0;
  auto time_ours = [&](const Case& c) -> double {
    const auto start = Clock::now();
    std::uint64_t offset = c.offset;
    requests = 0;
    while (true) {
      auto reply = ours.page(c.file, offset);
      ++requests;
      if (!reply) return -1;
      const auto at = reply->find("\"nextOffset\":");
      if (!c.whole || at == std::string::npos) break;
      offset = std::stoull(reply->substr(at + 13, 20));
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  int cz_requests = 0;
  auto time_cz_invoke = [&]() -> double {
    const auto start = Clock::now();
    std::string offset = "0";
    cz_requests = 0;
    while (!offset.empty()) {
      const auto begun = cz.ask("user_data_begin", source + R"({"operation":"parquet","path":"zstd.parquet","offset":)" +
                                                       offset + ",\"limit\":" + std::to_string(kPageRows) + "}}}");
      const std::string id = begun ? field(*begun, "value") : "";
      if (id.empty()) return -1;
      const auto reply = cz.ask("user_data_execute", R"({"requestId":")" + id + "\"}");
      if (!reply || reply->find("\"ok\":true") == std::string::npos) return -1;
      ++cz_requests;
      offset = field(*reply, "nextOffset");
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  std::vector<std::string> duckdb_requests;
  for (const Case& c : cases) {
    const std::string file = (data / c.file).string();
    duckdb_requests.push_back(c.whole ? "whole " + file + " " + std::to_string(kPageRows)
                                      : "page " + file + " " + std::to_string(c.offset) + " " +
                                            std::to_string(kPageRows));
  }
  for (int round = 0; round < rounds; ++round) {
    auto ours_side = [&]() -> bool {
      for (Case& c : cases) {
        const double ms = time_ours(c);
        if (ms < 0) return false;
        c.ours.push_back(ms);
      }
      const double ms = time_cz_invoke();
      if (ms < 0) return false;
      through_cz_invoke.ours.push_back(ms);
      return true;
    };
    auto duckdb_side = [&]() -> bool {
      auto ms = duckdb_round(kBenchDir, tree.path(), data / "zstd.parquet", duckdb_requests);
      if (!ms) return false;
      for (std::size_t i = 0; i < cases.size(); ++i) cases[i].duckdb.push_back((*ms)[i]);
      through_cz_invoke.duckdb.push_back(ms->back());
      return true;
    };
    const bool ours_first = round % 2 == 0;
    if (!(ours_first ? ours_side() : duckdb_side()) || !(ours_first ? duckdb_side() : ours_side())) {
      std::cerr << "round " << round << " failed (see above)\n";
      return 1;
    }
  }
  cases.push_back(through_cz_invoke);

  std::printf("Parquet through user_data_execute beside a warm DuckDB (threads=1), median of %d alternating rounds\n",
              rounds);
  std::printf("%-52s %10s %10s %8s  %s\n", "case", "ours ms", "DuckDB ms", "ratio", "goal");
  for (const Case& c : cases) {
    const double ours_ms = median(c.ours), duckdb = median(c.duckdb);
    const double ratio = ours_ms / duckdb;
    std::printf("%-52s %10.1f %10.1f %7.2fx  <= %.1fx %s\n", c.name.c_str(), ours_ms, duckdb, ratio, c.goal,
                ratio <= c.goal ? "met" : "NOT met");
  }
  std::printf("(the whole file took %d requests in process, %d through cz-invoke)\n", requests, cz_requests);

  // The writer per reply: alone on one page's reply value, inside this
  // process's user_data_execute, and inside cz-invoke (their diagnostic lines).
  std::vector<double> inside_cz;
  {
    std::ifstream lines(cz_diagnostics);
    for (std::string line; std::getline(lines, line);) {
      if (auto ms = reply_write_ms(line)) inside_cz.push_back(*ms);
    }
  }
  if (auto reply = ours.page("zstd.parquet", 0)) {
    const double alone = write_reply_alone_ms(*reply);
    std::lock_guard lock(written_mutex);
    const double here = median(written_here), there = median(inside_cz);
    std::printf("json::write_reply per 12,000-row page reply (%zu bytes): alone in process median %.2f ms; inside "
                "user_data_execute in process %.2f ms (%zu replies, %.2fx); inside cz-invoke %.2f ms (%zu replies, "
                "%.2fx; goal <= 1.2x %s)\n",
                reply->size(), alone, here, written_here.size(), here / alone, there, inside_cz.size(), there / alone,
                there / alone <= 1.2 ? "met" : "NOT met");
  }
  return 0;
}
