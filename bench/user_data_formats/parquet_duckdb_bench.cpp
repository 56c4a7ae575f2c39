// Parquet pages through user_data_execute beside DuckDB on the same files.
//
//   (cd bench/user_data_formats && npm ci)   # once: DuckDB for node
//   build/bin/parquet_duckdb_bench [rounds]  # 5 by default
//
// DuckDB (parquet_duckdb_peer.mjs, threads=1) writes a 1,000,000-row table of
// eight column types into a temporary folder as zstd, snappy and gzip
// Parquet files in its default row groups. Ours: the folder is picked as a
// source, and each page is a user_data_begin + user_data_execute of a
// "parquet" request on the task runtime, timed to the reply's text. DuckDB:
// the same page as LIMIT/OFFSET written by its JSON writer and read into a
// string, timed inside its own node process. The whole file is read in
// 12,000-row pages by ours and in one scan to JSON by DuckDB. Each round runs
// every case on both sides, alternating which goes first; the figures are
// medians over the rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "test_sources.h"
#include "user_data/commands/commands.h"
#include "user_data/formats/frame/root_files.h"

namespace {

using namespace corvane_zozi_lib;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPageRows = 12000;
const std::filesystem::path kBenchDir = CORVANE_BENCH_DIR;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) out.clear();
  }
  return out;
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// One DuckDB measurement in its own node process: its milliseconds, or < 0.
double duckdb_ms(const std::string& arguments) {
  const std::string line = run("cd " + quoted(kBenchDir) + " && node parquet_duckdb_peer.mjs " + arguments);
  auto value = json::read(line);
  if (!value || value->find("ms") == nullptr) return -1;
  return value->find("ms")->as_f64();
}

class Ours {
 public:
  explicit Ours(const std::filesystem::path& folder) : state_(std::make_shared<user_data::state::UserDataState>()) {
    state_->set_format_reader([](const user_data::access::SharedRoot& root, const contracts::FileOperation& operation,
                                 const user_data::state::LivenessCallback& alive) {
      return user_data::formats::sqlite::read_snapshot(root, operation, alive);
    });
    auto picker = std::make_shared<platform::ScriptedFolderPicker>();
    picker->add_answer(folder);
    auto summary = json::read(wait([&](auto done) {
                                user_data::commands::pick_folder(runtime_, state_, picker, std::nullopt, done);
                              }).value_or("null"));
    if (summary && summary->find("id") != nullptr) {
      source_id_ = summary->find("id")->as_string();
      revision_ = summary->find("revision")->as_string();
    }
  }

  bool ready() const { return !source_id_.empty(); }

  // The reply text of one page, or nothing.
  std::optional<std::string> page(const std::string& file, std::uint64_t offset) {
    contracts::DataRequest request{
        source_id_, revision_,
        contracts::FileOperation{contracts::FileOperationParquet{file, offset, kPageRows, {}, {}}}};
    auto id = user_data::commands::begin_request(*state_, request);
    if (!id) return std::nullopt;
    return wait([&](auto done) { user_data::commands::execute_request(runtime_, state_, id.value(), done); });
  }

 private:
  template <typename Start>
  std::optional<std::string> wait(Start start) {
    std::promise<user_data::commands::Answer> answered;
    auto answer = answered.get_future();
    start([&answered](user_data::commands::Answer result) { answered.set_value(std::move(result)); });
    auto result = answer.get();
    if (!result) {
      std::cerr << "ours failed: " << result.error() << "\n";
      return std::nullopt;
    }
    return std::move(result).value();
  }

  runtime::TaskRuntime runtime_;
  std::shared_ptr<user_data::state::UserDataState> state_;
  std::string source_id_;
  std::string revision_;
};

struct Case {
  std::string name;
  std::string file;
  std::uint64_t offset = 0;
  bool whole = false;
  double goal = 1.5;
  std::vector<double> ours, duckdb;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  user_data::formats::testing::TempFolder tree;
  const auto data = tree.path() / "data";
  std::filesystem::create_directories(data);
  ::setenv("CORVANE_WORKSPACE_ROOT", (tree.path() / "root").c_str(), 1);
  ::setenv("APPDATA", (tree.path() / "appdata").c_str(), 1);
  if (run("cd " + quoted(kBenchDir) + " && node parquet_duckdb_peer.mjs write " + quoted(data)).empty()) {
    std::cerr << "DuckDB could not write the files: run npm ci in " << kBenchDir << "\n";
    return 1;
  }
  Ours ours(data);
  if (!ours.ready()) {
    std::cerr << "the data folder could not be picked\n";
    return 1;
  }

  std::vector<Case> cases = {
      {"12,000-row page, zstd, offset 0", "zstd.parquet", 0, false, 1.5, {}, {}},
      {"12,000-row page, zstd, offset 500,000", "zstd.parquet", 500000, false, 1.5, {}, {}},
      {"12,000-row page, snappy, offset 0", "snappy.parquet", 0, false, 1.5, {}, {}},
      {"12,000-row page, gzip, offset 0", "gzip.parquet", 0, false, 1.5, {}, {}},
      {"whole 1,000,000-row file, zstd, 12,000-row pages", "zstd.parquet", 0, true, 2.0, {}, {}},
  };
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
  auto time_duckdb = [&](const Case& c) {
    const std::string file = quoted(data / c.file);
    return duckdb_ms(c.whole ? "whole " + file
                             : "page " + file + " " + std::to_string(c.offset) + " " + std::to_string(kPageRows));
  };
  for (int round = 0; round < rounds; ++round) {
    for (Case& c : cases) {
      for (int side = 0; side < 2; ++side) {
        const bool ours_now = (side == 0) == (round % 2 == 0);
        const double ms = ours_now ? time_ours(c) : time_duckdb(c);
        if (ms < 0) {
          std::cerr << c.name << ": " << (ours_now ? "ours" : "DuckDB") << " failed\n";
          return 1;
        }
        (ours_now ? c.ours : c.duckdb).push_back(ms);
      }
    }
  }

  std::printf("Parquet through user_data_execute beside DuckDB (threads=1), median of %d alternating rounds\n", rounds);
  std::printf("%-52s %10s %10s %8s  %s\n", "case", "ours ms", "DuckDB ms", "ratio", "goal");
  for (const Case& c : cases) {
    const double ours_ms = median(c.ours), duckdb = median(c.duckdb);
    const double ratio = ours_ms / duckdb;
    std::printf("%-52s %10.1f %10.1f %7.2fx  <= %.1fx %s\n", c.name.c_str(), ours_ms, duckdb, ratio, c.goal,
                ratio <= c.goal ? "met" : "NOT met");
  }
  std::printf("(the whole file took %d requests)\n", requests);
  return 0;
}
