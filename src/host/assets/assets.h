// assets: the web user interface packed into the program (Brotli streams made
// from frontend/dist at build time), request-path lookup with the page
// fallbacks, and the content security policy each response carries.
// Everything here is constant data or pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane_zozi_lib::assets {

enum class HashKind { script, style };

// A CSP hash source, e.g. 'sha256-…' (quotes included).
struct HashSource {
  HashKind kind;
  std::string_view text;
};

struct AssetEntry {
  std::string_view path;          // begins with "/"
  std::string_view content_type;  // for the Content-Type header
  std::string_view data;          // one Brotli stream (window 2^22)
  std::size_t size;               // bytes once decompressed
};

// Hash sources of one HTML page's inline scripts and styles.
struct PageHashes {
  std::string_view page;
  std::span<const HashSource> sources;
};

enum class AssetError {
  not_found,  // no entry and no fallback
  corrupt,    // the stored stream does not decompress to the recorded size
};

std::string_view describe(AssetError error);

class PackagedAssets {
 public:
  // The spans must outlive the set (the built-in set uses static data).
  PackagedAssets(std::span<const AssetEntry> entries, std::span<const HashSource> script_hashes,
                 std::span<const PageHashes> page_hashes);

  // The set compiled into this program.
  static const PackagedAssets& builtin();

  std::span<const AssetEntry> entries() const { return entries_; }
  std::span<const HashSource> script_hashes() const { return script_hashes_; }

  // The entry with exactly this path, or null.
  const AssetEntry* find(std::string_view path) const;

  // The decompressed bytes of the entry with exactly this path. Decompresses
  // in full on every call; nothing is cached.
  Result<std::string, AssetError> get(std::string_view path) const;

  // The script hashes, then the page's own inline hashes when it has an entry.
  std::vector<HashSource> csp_hashes(std::string_view page_path) const;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const HashSource> script_hashes_;
  std::span<const PageHashes> page_hashes_;
};

// Decompresses one stored stream that must unpack to exactly `size` bytes.
Result<std::string, AssetError> decompress(std::string_view brotli, std::size_t size);

// The table key a request path names before fallbacks: the query and
// fragment dropped, one trailing "/" removed, percent-decoded as UTF-8
// (invalid sequences become U+FFFD), "/index.html" for an empty path.
std::string request_key(std::string_view request_path);

struct ServedAsset {
  std::string path;  // the entry that answered (after fallbacks)
  std::string_view content_type;
  std::string body;  // decompressed bytes
  std::string content_security_policy;
};

// Answers one request of the web view to the app origin: the exact entry,
// else the key + ".html", key + "/index.html", then "/index.html". Every
// response carries the production policy with the set's hash sources for
// that path (for an HTML page its own inline hashes too).
Result<ServedAsset, AssetError> serve(const PackagedAssets& assets, std::string_view request_path);

}  // namespace corvane_zozi_lib::assets
