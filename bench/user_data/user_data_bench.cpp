// Reading a user's folder: paging through a folder of 100,000 entries at the
// largest page (512 names), and reading a 64 MiB file in 1 MiB chunks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "user_data/access/access.h"

namespace {

using namespace corvane_zozi_lib::user_data;

// A folder that lives as long as the program (built once per benchmark).
std::filesystem::path make_folder(const char* name) {
  auto folder = std::filesystem::temp_directory_path() / (std::string("cz-ud-bench-") + name);
  // Clears what an earlier run left under the same name: a stray entry in the list folder would
  // break the check for exactly 100,000 names.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

void BM_ListFolderOf100kAtLimit512(benchmark::State& state) {
  // Built once, on the first call and before the timed loop, so repeated calls of this function
  // reuse the folder and creating 100,000 files never counts as listing time.
  static const std::filesystem::path folder = [] {
    auto made = make_folder("list");
    for (int i = 0; i < 100'000; ++i) {
      std::FILE* file = std::fopen((made / ("entry-" + std::to_string(i) + ".csv")).c_str(), "w");
      // A file that can't be created is passed over here; it shows up later as a name count below
      // 100,000.
      if (file) std::fclose(file);
    }
    return made;
  }();
  auto root = access::open_root(folder).value();
  access::CancelFlag cancel{false};
  std::size_t pages = 0;
  for (auto _ : state) {
    std::optional<std::string> after;
    std::size_t names = 0;
    // Starts with no cursor, then hands each page's `next` back as `after`, until a page comes
    // without one. At 512 names a page, 195 full pages give 99,840 names and a 196th the last 160.
    do {
      auto page = access::list_directory(*root, "", after, access::kMaxListLimit, cancel);
      if (!page) {
        state.SkipWithError("listing failed");
        return;
      }
      names += page->entries.size();
      after = page->next;
      ++pages;
    } while (after);
    if (names != 100'000) state.SkipWithError("names missing");
  }
  // `pages` adds up over all passes, hence the division; the rate below uses the undivided total
  // over the measured time.
  state.counters["pages_per_pass"] = benchmark::Counter(static_cast<double>(pages) / state.iterations());
  state.counters["pages_per_s"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListFolderOf100kAtLimit512)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Read64MiBIn1MiBChunks(benchmark::State& state) {
  constexpr std::uint64_t kFileBytes = 64ull << 20;
  static const std::filesystem::path folder = [] {
    auto made = make_folder("read");
    std::ofstream out(made / "big.bin", std::ios::binary);
    std::vector<char> block(1 << 20, 'x');
    // Writes 64 blocks of 1 MiB. `out` is closed as the lambda returns, so the file is complete
    // before the root is opened.
    for (std::uint64_t written = 0; written < kFileBytes; written += block.size())
      out.write(block.data(), block.size());
    return made;
  }();
  auto root = access::open_root(folder).value();
  access::CancelFlag cancel{false};
  for (auto _ : state) {
    // Reset for each pass: the first chunk is requested without a revision, and later ones pass
    // back the revision reported by the chunk before.
    std::optional<std::string> revision;
    for (std::uint64_t offset = 0; offset < kFileBytes; offset += access::kMaxChunkBytes) {
      auto chunk = access::read_chunk(*root, "big.bin", offset, access::kMaxChunkBytes, revision, cancel);
      if (!chunk) {
        state.SkipWithError("read failed");
        return;
      }
      revision = chunk->revision;
      benchmark::DoNotOptimize(chunk->data.data());
    }
  }
  // Gives the throughput figure: each iteration counts as the full 64 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Read64MiBIn1MiBChunks)->Unit(benchmark::kMillisecond);

}  // namespace
