// Test doubles for the format readers: byte sources over memory and over
// plain files, and a folder-backed DataFileAccess (the file access of the
// real source roots has its own tests).
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "user_data/formats/budgeted_reader.h"
#include "user_data/formats/frame/read_snapshot.h"

namespace corvane_zozi_lib::user_data::formats::testing {

// Bytes in memory; `bytes` may be changed by a test to act as a rewritten file.
class MemorySource : public ByteSource {
 public:
  // length_ is taken from the stored bytes, which are initialised before it because they are
  // declared before it. It keeps that value when the bytes change later.
  explicit MemorySource(std::string bytes, std::string revision = "rev-1")
      : bytes_(std::move(bytes)), length_(bytes_.size()), revision_(std::move(revision)) {}

  const std::string& path() const override { return path_; }
  const std::string& revision() const override { return revision_; }
  std::uint64_t length() const override { return length_; }
  // A read at the exact end gives 0 bytes and one beyond it fails. After ten bytes are truncated
  // to four, length() still says 10, a read of 8 at offset 2 returns 2, and a read at offset 5
  // fails with data_read_failed.
  Result<std::size_t, Code> read_verified(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::lock_guard lock(lock_);
    // Counted before the checks, so refused reads show up in reads() too.
    ++reads_;
    if (changed_) return make_err(Code("data_file_changed"));
    if (offset > bytes_.size()) return make_err(Code("data_read_failed"));
    const std::size_t n = std::min<std::size_t>(out.size(), bytes_.size() - offset);
    std::copy_n(bytes_.data() + offset, n, out.data());
    return n;
  }
  void truncate(std::size_t size) {
    std::lock_guard lock(lock_);
    bytes_.resize(size);
  }
  void mark_changed() {
    std::lock_guard lock(lock_);
    changed_ = true;
  }
  int reads() const { return reads_; }

 private:
  std::mutex lock_;
  std::string path_ = "memory.bin";
  std::string bytes_;
  std::uint64_t length_;
  std::string revision_;
  bool changed_ = false;
  std::atomic<int> reads_{0};
};

// A page's rows as values, read back from the text the reader wrote them as.
inline json::Array rows_of_page(const json::Value& page) {
  // The page must have a "rows" member, since the result of find is dereferenced directly. Text
  // that does not parse, or is not an array, becomes an empty array.
  auto rows = json::read(json::write(*page.find("rows")));
  return rows && rows->is_array() ? std::move(rows->as_array()) : json::Array{};
}

inline std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The error_code overloads keep a missing file from throwing. It yields a text built from their
// error values instead, so a deleted file compares as changed.
inline std::string file_revision(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  const auto time = std::filesystem::last_write_time(path, error).time_since_epoch().count();
  return std::to_string(size) + "-" + std::to_string(time);
}

// A file read with positional reads; the revision (size and modification
// time) is checked on every read.
class FileSource : public ByteSource {
 public:
  // full_ is declared first, so it is already filled when the revision, length and stream are
  // taken from it. This file_size throws on failure, so the file must exist.
  FileSource(std::filesystem::path full, std::string relative)
      : full_(std::move(full)),
        relative_(std::move(relative)),
        revision_(file_revision(full_)),
        length_(std::filesystem::file_size(full_)),
        in_(full_, std::ios::binary) {}

  const std::string& path() const override { return relative_; }
  const std::string& revision() const override { return revision_; }
  std::uint64_t length() const override { return length_; }
  Result<std::size_t, Code> read_verified(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::lock_guard lock(lock_);
    if (file_revision(full_) != revision_) return make_err(Code("data_file_changed"));
    if (offset > length_) return make_err(Code("data_read_failed"));
    // A read that ran into the end leaves the fail bit set, and seekg would then not move.
    // Clearing it lets the same stream serve the next read.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return static_cast<std::size_t>(in_.gcount());
  }

 private:
  std::filesystem::path full_;
  std::string relative_;
  std::string revision_;
  std::uint64_t length_;
  // Seek and read share the single position of in_, so they must not interleave between threads.
  std::mutex lock_;
  std::ifstream in_;
};

class FolderAccess : public DataFileAccess {
 public:
  explicit FolderAccess(std::filesystem::path root) : root_(std::move(root)) {}

  Result<std::shared_ptr<ByteSource>, Code> open_data_file(const std::string& path,
                                                           const std::optional<std::string>& revision) override {
    const auto full = root_ / path;
    if (!std::filesystem::is_regular_file(full)) return make_err(Code("data_path_denied"));
    auto source = std::make_shared<FileSource>(full, path);
    // Without a revision the file is accepted as it is now; with one, it must match the revision
    // just taken by the new source.
    if (revision && *revision != source->revision()) return make_err(Code("data_file_changed"));
    return std::shared_ptr<ByteSource>(std::move(source));
  }
  Result<Unit, Code> recheck(const std::string& path, const std::string& revision) override {
    if (file_revision(root_ / path) != revision) return make_err(Code("data_file_changed"));
    return Unit{};
  }
  Result<Unit, Code> check_snapshot(const std::string& path) override {
    // SQLite keeps pending changes in files named after the database. For sales.db this looks for
    // sales.db-journal and sales.db-wal, and either one is enough to refuse.
    for (const char* suffix : {"-journal", "-wal"}) {
      if (std::filesystem::exists(root_ / (path + suffix))) return make_err(Code("data_sqlite_snapshot_required"));
    }
    return Unit{};
  }

 private:
  std::filesystem::path root_;
};

// A fresh folder under the test temp folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0;; ++i) {
      path_ = base / ("cz-formats-" + std::to_string(std::random_device{}()) + "-" + std::to_string(counter()++) + "-" +
                      std::to_string(i));
      // create_directory returns false when the name is already taken, and the loop then tries the
      // next i. Other failures throw, so they do not keep it looping.
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempFolder() {
    // The error is dropped because a destructor must not throw.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  // One count serves the whole process, so folders made at the same moment by different threads
  // still get different names.
  static std::atomic<int>& counter() {
    static std::atomic<int> value{0};
    return value;
  }
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace corvane_zozi_lib::user_data::formats::testing
