// A small packaged set made in the test: each file Brotli-compressed here.
#pragma once

#include <brotli/encode.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "host/assets/assets.h"

namespace corvane_zozi_lib::assets::testing {

inline std::string compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  // Passed in as the buffer's capacity and overwritten with the number of bytes produced, which
  // resize() then trims to.
  std::size_t size = out.size();
  // Quality 5 with a 22-bit window, the largest window the packaged-set test accepts.
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                        &size, reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

struct TestFile {
  std::string path;
  std::string content_type;
  std::string body;
};

// Owns the strings the entries point into.
class TestSet {
 public:
  TestSet(const std::vector<TestFile>& files, std::vector<HashSource> script_hashes,
          std::vector<std::pair<std::string, std::vector<HashSource>>> pages = {})
      : scripts_(std::move(script_hashes)) {
    for (const auto& file : files) {
      // A deque keeps references to its elements valid while more are appended. In a vector,
      // growth would move the strings and leave earlier entries pointing at freed memory.
      const auto& path = strings_.emplace_back(file.path);
      const auto& type = strings_.emplace_back(file.content_type);
      const auto& data = strings_.emplace_back(compress(file.body));
      // The size is that of the unpacked body, which decompression checks against, not that of the
      // stream.
      entries_.push_back({path, type, data, file.body.size()});
    }
    for (auto& [page, sources] : pages) {
      // The list is moved into its final place first, and the page entry is then made from that
      // stored copy, not from the parameter that dies with the constructor.
      page_sources_.push_back(std::move(sources));
      const auto& name = strings_.emplace_back(page);
      pages_.push_back({name, page_sources_.back()});
    }
  }

  // The strings stay in this object, so it must outlive the returned assets.
  PackagedAssets set() const { return PackagedAssets(entries_, scripts_, pages_); }
  // Mutable so that a test can falsify an entry before calling set().
  std::vector<AssetEntry>& entries() { return entries_; }

 private:
  std::deque<std::string> strings_;
  std::vector<AssetEntry> entries_;
  std::vector<HashSource> scripts_;
  std::deque<std::vector<HashSource>> page_sources_;
  std::vector<PageHashes> pages_;
};

}  // namespace corvane_zozi_lib::assets::testing
