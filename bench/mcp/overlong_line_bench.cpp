// A client line just over the 16 MiB limit: the broker skips it, looking
// only for its id with the top-level id scanner, in the pieces the line
// reader hands over (what was held when the limit passed, then each read).
// The floor is reading the same text as one JSON document, the work the line
// would have cost had it been within the limit (the bracket run is nested
// far deeper than the reader takes, so it has no floor). Inputs: a
// tools/call carrying a table of numbers, and the worst cases for a scanner
// that searches ahead - runs of brackets and of backslashes.
#include <benchmark/benchmark.h>

#include <string>

#include "ai_mcp/broker/id_scanner.h"
#include "ai_mcp/broker/protocol.h"
#include "json/reader.h"

namespace {

using corvane_zozi_lib::ai_mcp::kClientLineLimit;
using corvane_zozi_lib::ai_mcp::kReadBufferBytes;
using corvane_zozi_lib::ai_mcp::TopLevelIdScanner;

std::string numeric_table() {
  std::string line = R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"chart.import","arguments":{"rows":[)";
  while (line.size() < kClientLineLimit) line += "[1704067200,42000.5,42100.25,41950.75,42050,1234.5678],";
  line += R"([0]]}},"id":17})";
  return line;
}

std::string bracket_run() {
  const std::size_t half = kClientLineLimit / 2 + 64;
  return R"({"params":)" + std::string(half, '[') + std::string(half, ']') + R"(,"id":17})";
}

std::string backslash_run() {
  return R"({"params":")" + std::string(kClientLineLimit + 128, '\\') + R"(","id":17})";
}

void scan(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    TopLevelIdScanner scanner;
    for (std::size_t at = 0; at < line.size(); at += kReadBufferBytes) {
      scanner.feed(std::string_view(line).substr(at, kReadBufferBytes));
    }
    if (scanner.id_text() != "17") state.SkipWithError("the id was not found");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void read_as_document(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto value = corvane_zozi_lib::json::read(line);
    if (!value) state.SkipWithError(value.error().message.c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_ScanNumericTable(benchmark::State& state) { scan(state, numeric_table()); }
void BM_FloorReadNumericTable(benchmark::State& state) { read_as_document(state, numeric_table()); }
void BM_ScanBracketRun(benchmark::State& state) { scan(state, bracket_run()); }
void BM_ScanBackslashRun(benchmark::State& state) { scan(state, backslash_run()); }
void BM_FloorReadBackslashRun(benchmark::State& state) { read_as_document(state, backslash_run()); }

BENCHMARK(BM_ScanNumericTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorReadNumericTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanBracketRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanBackslashRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorReadBackslashRun)->Unit(benchmark::kMillisecond);

}  // namespace
