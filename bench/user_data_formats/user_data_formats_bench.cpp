// Format reads side by side: our Parquet reader and our SQLite file system
// against the sqlite3 shell on the same files. Fixtures are written once per
// run into a temporary folder:
//  - a 1,000,000-row OHLCV Parquet file (int64 time + 5 doubles) in row
//    groups of 100,000, once with zstd and once with snappy;
//  - a 1,000,000-row SQLite table with an index on time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "json/writer.h"
#include "parquet_forge.h"
#include "test_sources.h"
#include "user_data/formats/frame/read_snapshot.h"

namespace corvane_zozi_lib::user_data::formats {
namespace {

// Each size must divide the one above it, since the loops below use integer division and would
// drop a remainder: 1,000,000 / 100,000 gives 10 row groups, and 100,000 / 20,000 gives 5 pages
// per column in each group.
constexpr std::int64_t kRows = 1000000;
constexpr std::int64_t kGroupRows = 100000;
constexpr std::int64_t kPageRows = 20000;

// Created on first use and kept until the program ends, so all benchmarks share the same fixtures.
const testing::TempFolder& folder() {
  static testing::TempFolder instance;
  return instance;
}

// Builds the file's bytes in memory: for each page's span of rows it fills six value lists,
// encodes each one plainly and appends it to its own column's chunk. The same codec is set on
// every chunk.
std::string ohlcv_parquet(int codec) {
  using namespace forge;
  // The order here fixes the chunk order below: chunk 0 takes the integer times, chunks 1 to 5 the
  // doubles from `prices[0]` to `prices[4]`.
  std::vector<Column> columns = {{"time", 2, 0}, {"open", 5, 0},  {"high", 5, 0},
                                 {"low", 5, 0},  {"close", 5, 0}, {"volume", 5, 0}};
  std::vector<RowGroup> groups;
  for (std::int64_t g = 0; g < kRows / kGroupRows; ++g) {
    RowGroup group{kGroupRows, std::vector<Chunk>(6)};
    for (auto& chunk : group.chunks) chunk.codec = codec;
    for (std::int64_t p = 0; p < kGroupRows / kPageRows; ++p) {
      std::vector<std::int64_t> time;
      std::vector<std::vector<double>> prices(5);
      for (std::int64_t i = 0; i < kPageRows; ++i) {
        // The row's number in the whole file. Group 2, page 3, i = 7 gives 200,000 + 60,000 + 7 =
        // 260,007, so time is 1515600420, open 100.07 and volume 1125.
        const std::int64_t row = g * kGroupRows + p * kPageRows + i;
        time.push_back(1500000000 + row * 60);
        const double base = 100.0 + static_cast<double>(row % 1000) * 0.01;
        prices[0].push_back(base);
        prices[1].push_back(base + 0.5);
        prices[2].push_back(base - 0.5);
        prices[3].push_back(base + 0.25);
        prices[4].push_back(static_cast<double>(1000 + row % 977));
      }
      // One Page serves all six columns: push_back copies it, then only the body is replaced, as
      // the value count is the same for each.
      Page page;
      page.num_values = kPageRows;
      page.body = plain(time);
      group.chunks[0].pages.push_back(page);
      for (int c = 0; c < 5; ++c) {
        page.body = plain(prices[static_cast<std::size_t>(c)]);
        group.chunks[static_cast<std::size_t>(c) + 1].pages.push_back(page);
      }
    }
    groups.push_back(std::move(group));
  }
  return write_file(columns, groups);
}

// Writes each codec's file at most once. A non-empty name marks the file as made, and any codec
// other than kZstd uses the snappy slot. Callers ask for it before their timed loop, which keeps
// the writing out of the figures.
const std::string& parquet_file(int codec) {
  static std::string zstd_name, snappy_name;
  std::string& name = codec == forge::kZstd ? zstd_name : snappy_name;
  if (name.empty()) {
    name = codec == forge::kZstd ? "ohlcv.zstd.parquet" : "ohlcv.snappy.parquet";
    testing::write_file(folder().path() / name, ohlcv_parquet(codec));
  }
  return name;
}

// Returns an empty name when the sqlite3 command fails; both query functions check for that and
// skip their benchmark.
const std::string& sqlite_file() {
  static std::string name;
  if (name.empty()) {
    name = "ohlcv.db";
    const auto path = (folder().path() / name).string();
    // The SQL stands in single quotes for the shell, so it can't contain any itself. The recursive
    // part counts i from 0 to 999,999, and the column formulas match those of the Parquet rows, so
    // both fixtures hold the same data.
    const std::string command =
        "sqlite3 '" + path +
        "' 'CREATE TABLE bars(time INTEGER, open REAL, high REAL, low REAL, close REAL, volume REAL);"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < 999999) "
        "INSERT INTO bars SELECT 1500000000 + i*60, 100 + (i % 1000) * 0.01, 100.5 + (i % 1000) * 0.01, "
        "99.5 + (i % 1000) * 0.01, 100.25 + (i % 1000) * 0.01, 1000 + i % 977 FROM n;"
        "CREATE INDEX bars_time ON bars(time);'";
    if (std::system(command.c_str()) != 0) name.clear();
  }
  return name;
}

void read_parquet(benchmark::State& state, int codec, std::uint64_t offset) {
  const std::string& name = parquet_file(codec);
  testing::FolderAccess access(folder().path());
  for (auto _ : state) {
    // The operation's type selects the format: this same read_snapshot call also serves the SQLite
    // queries below.
    contracts::FileOperation operation{contracts::FileOperationParquet{name, offset, 12000, {}, {}}};
    auto page = sqlite::read_snapshot(access, operation, {});
    if (!page) {
      state.SkipWithError(page.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * 12000);
}

// Offset 0 stays within the first 20,000-row page of each column. Offset 95,000 starts 15,000 rows
// into a group's last page and crosses into the next group: 5,000 rows come from the first and
// 7,000 from the second.
void BM_ParquetZstdOffset0(benchmark::State& state) { read_parquet(state, forge::kZstd, 0); }
void BM_ParquetZstdOffset95000(benchmark::State& state) { read_parquet(state, forge::kZstd, 95000); }
void BM_ParquetSnappyOffset0(benchmark::State& state) { read_parquet(state, forge::kSnappy, 0); }
void BM_ParquetSnappyOffset95000(benchmark::State& state) { read_parquet(state, forge::kSnappy, 95000); }
BENCHMARK(BM_ParquetZstdOffset0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParquetZstdOffset95000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParquetSnappyOffset0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParquetSnappyOffset95000)->Unit(benchmark::kMillisecond);

// parquet-wasm (from frontend/node_modules) reading the same page in node;
// the time is the script's own mean per read, node's start not included.
void read_parquet_wasm(benchmark::State& state, int codec, std::uint64_t offset) {
  const std::filesystem::path modules = CORVANE_FRONTEND_NODE_MODULES;
  if (!std::filesystem::exists(modules / "parquet-wasm")) {
    state.SkipWithError("parquet-wasm not installed in frontend/node_modules");
    return;
  }
  const auto path = folder().path() / parquet_file(codec);
  const auto output = folder().path() / "wasm.json";
  const std::string command = "node '" CORVANE_BENCH_DIR "/parquet_wasm_read.mjs' '" + modules.string() + "' '" +
                              path.string() + "' " + std::to_string(offset) + " 12000 5 > '" + output.string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("node failed");
      return;
    }
    const std::string text = testing::read_whole(output);
    const auto at = text.find("\"ms\":");
    // The script reports milliseconds and SetIterationTime takes seconds: 12.5 becomes 0.0125. The
    // 5 skips the characters of the key `"ms":`.
    state.SetIterationTime(std::stod(text.substr(at + 5)) / 1000.0);
  }
  state.SetItemsProcessed(state.iterations() * 12000);
}

void BM_ParquetWasmZstdOffset0(benchmark::State& state) { read_parquet_wasm(state, forge::kZstd, 0); }
void BM_ParquetWasmZstdOffset95000(benchmark::State& state) { read_parquet_wasm(state, forge::kZstd, 95000); }
void BM_ParquetWasmSnappyOffset0(benchmark::State& state) { read_parquet_wasm(state, forge::kSnappy, 0); }
void BM_ParquetWasmSnappyOffset95000(benchmark::State& state) { read_parquet_wasm(state, forge::kSnappy, 95000); }
// UseManualTime makes the benchmark report the script's figure; without it the time set per
// iteration would be ignored and node's start would count. The fixed count limits each case to
// three node runs.
BENCHMARK(BM_ParquetWasmZstdOffset0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParquetWasmZstdOffset95000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParquetWasmSnappyOffset0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParquetWasmSnappyOffset95000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Starts at the table's middle: (1530000000 - 1500000000) / 60 is row 500,000, so the answer is
// rows 500,000 to 511,999. The index on time can serve both the filter and the order. As
// query_shell puts the SQL in single quotes, it must have none.
constexpr char kRangeQuery[] =
    "SELECT time, open, high, low, close, volume FROM bars WHERE time >= 1530000000 ORDER BY time LIMIT 12000";
// Needs close and high from every row, and the index holds only time, so this measures a full
// table scan.
constexpr char kAggregate[] = "SELECT count(*), avg(close), max(high) FROM bars";

// With `reply_text`, also the reply text user_data_execute hands over (the
// value written with its keys in byte order).
void query_ours(benchmark::State& state, const char* sql, bool reply_text = false) {
  const std::string& name = sqlite_file();
  if (name.empty()) {
    state.SkipWithError("sqlite3 shell not available");
    return;
  }
  testing::FolderAccess access(folder().path());
  for (auto _ : state) {
    contracts::FileOperation operation{contracts::FileOperationSqlite{name, sql, {}, 12000, {}}};
    auto result = sqlite::read_snapshot(access, operation, {});
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    // Inside the timed loop on purpose: the gap between the Ours and OursReplyText figures is the
    // cost of writing the text.
    if (reply_text) {
      std::string text = json::write(*result, json::KeyOrder::sorted);
      benchmark::DoNotOptimize(text);
    }
    benchmark::DoNotOptimize(result);
  }
}

// The sqlite3 shell on the same file, output discarded (includes the
// process start, measured once alone in BM_SqliteShellStartOnly).
void query_shell(benchmark::State& state, const char* sql) {
  const std::string& name = sqlite_file();
  if (name.empty()) {
    state.SkipWithError("sqlite3 shell not available");
    return;
  }
  const std::string command = "sqlite3 -readonly '" + (folder().path() / name).string() + "' '" + sql + "' > /dev/null";
  for (auto _ : state) {
    // Each iteration starts a new process and waits for it. The child's CPU time isn't part of
    // this process's, so compare the shell cases by elapsed time.
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sqlite3 shell failed");
      return;
    }
  }
}

void BM_SqliteRangeQuery12000_Ours(benchmark::State& state) { query_ours(state, kRangeQuery); }
void BM_SqliteRangeQuery12000_OursReplyText(benchmark::State& state) { query_ours(state, kRangeQuery, true); }
void BM_SqliteRangeQuery12000_Shell(benchmark::State& state) { query_shell(state, kRangeQuery); }
void BM_SqliteFullScanAggregate_Ours(benchmark::State& state) { query_ours(state, kAggregate); }
void BM_SqliteFullScanAggregate_Shell(benchmark::State& state) { query_shell(state, kAggregate); }
// Uses the same command line with a trivial query, so its time can be taken off the other shell
// figures to estimate the query alone.
void BM_SqliteShellStartOnly(benchmark::State& state) { query_shell(state, "SELECT 1"); }
BENCHMARK(BM_SqliteRangeQuery12000_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteRangeQuery12000_OursReplyText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteRangeQuery12000_Shell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteFullScanAggregate_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteFullScanAggregate_Shell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteShellStartOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane_zozi_lib::user_data::formats
