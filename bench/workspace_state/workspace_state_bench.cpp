// Cost of the workspace store: a `set` of a 4 KB value into stores of
// 1, 32 and 120 MB. Every set scans the whole map for its exact size,
// streams the whole document into a temporary file, fsyncs it, renames it
// and fsyncs the folder, so its time grows with the store, not the value;
// on a real disk the fsync of the whole document is the largest part. The
// codec is also measured alone (encoding into one string, decoding).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "workspace_state/commands.h"
#include "workspace_state/envelope.h"
#include "workspace_state/workspace_state.h"

namespace {

using namespace corvane_zozi_lib::workspace_state;
namespace fs = std::filesystem;

constexpr std::size_t kChunk = 256 * 1024;

// Entries of 256 KiB text values adding up to about `bytes`, with a few
// characters that need escaping so the writer's slow path is exercised.
Entries make_entries(std::size_t bytes) {
  Entries entries;
  std::string value(kChunk, 'x');
  for (std::size_t i = 0; i < value.size(); i += 97) value[i] = (i % 2 == 0) ? '"' : '\n';
  for (std::size_t i = 0; i * kChunk < bytes; ++i) entries["corvane-zozi.chunk." + std::to_string(i)] = value;
  return entries;
}

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "cz-ws-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    const char* old = ::getenv("CORVANE_WORKSPACE_ROOT");
    if (old != nullptr) saved_ = old;
    had_ = old != nullptr;
    ::setenv("CORVANE_WORKSPACE_ROOT", root_.c_str(), 1);
  }
  ~TempRoot() {
    if (had_) {
      ::setenv("CORVANE_WORKSPACE_ROOT", saved_.c_str(), 1);
    } else {
      ::unsetenv("CORVANE_WORKSPACE_ROOT");
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  fs::path root_;
  std::string saved_;
  bool had_ = false;
};

void BM_Set4KiB(benchmark::State& bench) {
  const std::size_t store_bytes = static_cast<std::size_t>(bench.range(0)) << 20;
  TempRoot root;
  WorkspaceState store;
  auto seeded =
      store.with_loaded([&](LoadedState& loaded) { return write_envelope(loaded, make_entries(store_bytes)); });
  if (!seeded.ok()) {
    bench.SkipWithError(seeded.error().c_str());
    return;
  }
  const std::string value(4096, 'v');
  for (auto _ : bench) {
    auto written = set(store, "corvane-zozi.bench", value);
    if (!written.ok()) {
      bench.SkipWithError(written.error().c_str());
      break;
    }
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * store_bytes));
}
BENCHMARK(BM_Set4KiB)->Arg(1)->Arg(32)->Arg(120)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeEnvelope(benchmark::State& bench) {
  const Entries entries = make_entries(static_cast<std::size_t>(bench.range(0)) << 20);
  std::size_t size = 0;
  for (auto _ : bench) {
    auto text = encode_envelope(2, entries);
    size = text->size();
    benchmark::DoNotOptimize(text);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * size));
}
BENCHMARK(BM_EncodeEnvelope)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_DecodeEnvelope(benchmark::State& bench) {
  const std::string text = *encode_envelope(2, make_entries(static_cast<std::size_t>(bench.range(0)) << 20));
  for (auto _ : bench) {
    auto decoded = decode_envelope(text);
    benchmark::DoNotOptimize(decoded);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * text.size()));
}
BENCHMARK(BM_DecodeEnvelope)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace
