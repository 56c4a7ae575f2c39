// The Parquet page benchmarks' shared parts: DuckDB's peer (a warm instance
// per batch of requests, parquet_duckdb_peer.mjs with the npm packages of
// bench/user_data_formats) and our side, a picked folder read in 12,000-row
// pages through user_data_begin + user_data_execute on the task runtime.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/folder_picker.h"
#include "runtime/task_runtime.h"
#include "user_data/commands/commands.h"
#include "user_data/formats/frame/root_files.h"

namespace corvane_zozi_bench {

using namespace corvane_zozi_lib;

inline constexpr std::uint64_t kPageRows = 12000;
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) out.clear();
  }
  return out;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// One round of DuckDB figures from one warm instance: the milliseconds of
// each request line in turn, or nothing. A first page of `warm_file` warms
// the instance; the request list is written into `scratch`.
inline std::optional<std::vector<double>> duckdb_round(const std::filesystem::path& bench_dir,
                                                       const std::filesystem::path& scratch,
                                                       const std::filesystem::path& warm_file,
                                                       const std::vector<std::string>& requests) {
  const auto file = scratch / "duckdb-requests.txt";
  {
    std::ofstream out(file);
    out << "page " << warm_file.string() << " 0 " << kPageRows << "\n";
    for (const auto& request : requests) out << request << "\n";
  }
  const std::string lines = run("cd " + quoted(bench_dir) + " && node parquet_duckdb_peer.mjs serve < " + quoted(file));
  std::vector<double> ms;
  std::size_t start = 0;
  for (std::size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
    auto value = json::read(std::string_view(lines).substr(start, end - start));
    if (!value || value->find("ms") == nullptr) return std::nullopt;
    ms.push_back(value->find("ms")->as_f64());
  }
  if (ms.size() != requests.size() + 1) return std::nullopt;
  ms.erase(ms.begin());
  return ms;
}

// DuckDB writes the 1,000,000-row files (zstd, snappy and gzip Parquet) into `folder`.
// Writes the files with DuckDB, first installing the folder's npm packages
// (DuckDB for node) when they are missing.
inline bool write_duckdb_files(const std::filesystem::path& bench_dir, const std::filesystem::path& folder) {
  return !run("cd " + quoted(bench_dir) +
              " && { [ -d node_modules/@duckdb/node-api ] || npm ci --no-audit --no-fund --loglevel=error >&2; }" +
              " && node parquet_duckdb_peer.mjs write " + quoted(folder))
              .empty();
}

class ParquetSource {
 public:
  explicit ParquetSource(const std::filesystem::path& folder) : state_(std::make_shared<user_data::state::UserDataState>()) {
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

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The writer's milliseconds in a "user_data.reply_written" diagnostic line
// (a reply's text written inside the process that answered), or nothing.
inline std::optional<double> reply_write_ms(std::string_view line) {
  if (!line.starts_with("user_data.reply_written ")) return std::nullopt;
  const auto at = line.find(" write_ms=");
  if (at == std::string_view::npos) return std::nullopt;
  return std::strtod(std::string(line.substr(at + 10)).c_str(), nullptr);
}

// The writer alone on one page's reply value, in this process: median of 30.
inline double write_reply_alone_ms(const std::string& reply) {
  auto value = json::read(reply);
  std::vector<double> writes;
  for (int i = 0; value && i < 30; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string text = json::write_reply(*value, json::KeyOrder::sorted);
    writes.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (text.size() != reply.size()) return -1;
  }
  return writes.empty() ? -1 : median(writes);
}


}  // namespace corvane_zozi_bench
