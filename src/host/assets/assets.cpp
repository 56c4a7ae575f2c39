/*
 * Answers web view requests from a table of Brotli-compressed files. `serve` normalises the
 * request path with request_key, tries that key and its fallbacks in turn, decompresses the first
 * entry found and attaches a policy text built with the hashes for that entry. The set holds only
 * views of tables owned elsewhere, and each response gets a freshly unpacked body. Lookups compare
 * whole paths byte for byte, so the normalising has to come first.
 */
#include "host/assets/assets.h"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <memory>

#include "host/assets/csp.h"

namespace corvane_zozi_lib::assets {

namespace generated {
// Defined in the source the packer generates from the web UI build.
const PackagedAssets& packaged_assets();
}  // namespace generated

const PackagedAssets& PackagedAssets::builtin() { return generated::packaged_assets(); }

std::string_view describe(AssetError error) {
  switch (error) {
    case AssetError::not_found:
      return "asset not found";
    case AssetError::corrupt:
      return "packaged asset is corrupt";
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // when a new enumerator has no case.
  return "asset error";
}

PackagedAssets::PackagedAssets(std::span<const AssetEntry> entries, std::span<const HashSource> script_hashes,
                               std::span<const PageHashes> page_hashes)
    : entries_(entries), script_hashes_(script_hashes), page_hashes_(page_hashes) {}

const AssetEntry* PackagedAssets::find(std::string_view path) const {
  // The first match wins if a path occurs twice. The pointer returned refers to the table itself,
  // not to a copy.
  for (const auto& entry : entries_) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

Result<std::string, AssetError> PackagedAssets::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  // No fallbacks apply here, unlike in `serve`: "/about" does not find "/about.html".
  if (entry == nullptr) return make_err(AssetError::not_found);
  return decompress(entry->data, entry->size);
}

std::vector<HashSource> PackagedAssets::csp_hashes(std::string_view page_path) const {
  std::vector<HashSource> out(script_hashes_.begin(), script_hashes_.end());
  for (const auto& page : page_hashes_) {
    // A page without an entry adds nothing and still gets the script hashes shared by the set.
    if (page.page == page_path) out.insert(out.end(), page.sources.begin(), page.sources.end());
  }
  return out;
}

Result<std::string, AssetError> decompress(std::string_view brotli, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  // A decoder that could not be created is reported as corrupt too, as there is no separate error
  // for it.
  if (!state) return make_err(AssetError::corrupt);
  // The size is known, so the output buffer is exact; one spare byte shows
  // a stream that would unpack to more than recorded.
  std::string out(size + 1, '\0');
  auto* next_in = reinterpret_cast<const std::uint8_t*>(brotli.data());
  std::size_t avail_in = brotli.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  std::size_t avail_out = out.size();
  // One call is enough because the whole input and all the output space are supplied at once. A
  // stream cut short ends by asking for more input, and one that is too long fills the spare byte
  // or asks for more output; neither passes the test below.
  const BrotliDecoderResult result =
      BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
  const std::size_t produced = out.size() - avail_out;
  // Whole stream, nothing after it, exactly the recorded size.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || produced != size) {
    return make_err(AssetError::corrupt);
  }
  // Drops the spare byte.
  out.resize(size);
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0. Follows the
// Unicode table of well-formed byte sequences (no overlongs, no surrogates,
// nothing above U+10FFFF); `partial` gets how many bytes form a maximal
// ill-formed prefix when the sequence is cut short.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& partial) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  partial = 1;
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // Only the second byte has a narrower range: after E0 it starts at A0 to exclude overlongs,
    // after ED it ends at 9F to exclude surrogates. F0 and F4 are limited in the same way below.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Covers stray continuation bytes, C0, C1 and F5 to FF; `partial` stays 1, so just this byte
    // is replaced.
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    // In E2 82 41 the second byte fits and the third does not, so `partial` is 2: one replacement
    // character stands for E2 82, and reading resumes at 41, the letter A.
    partial = k + 1;
  }
  return length;
}

// One U+FFFD per maximal ill-formed subpart.
std::string replace_invalid_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t partial = 1;
    const std::size_t length = utf8_sequence(bytes, i, partial);
    if (length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += kReplacement;
      // `partial` is at least 1, so the loop moves forward on bad input too.
      i += partial;
    }
  }
  return out;
}

}  // namespace

std::string request_key(std::string_view request_path) {
  // Cut before decoding, so that an encoded %3F or %23 stays part of the path.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // An escape needs two hex digits after the percent sign; otherwise the sign is kept as it is,
    // as in "/a%2" or "/a%zz".
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        // Skips the digits just used, so decoding happens once: "%2541" becomes "%41" and not "A".
        i += 2;
        continue;
      }
    }
    decoded += path[i];
  }
  // Checked only after all escapes are decoded, because one character may span several of them, as
  // %C3%A9 does.
  std::string key = replace_invalid_utf8(decoded);
  // A request for "/" ends here, its only character having been removed as the trailing slash.
  if (key.empty()) return "/index.html";
  if (key.front() != '/') key.insert(key.begin(), '/');
  return key;
}

Result<ServedAsset, AssetError> serve(const PackagedAssets& assets, std::string_view request_path) {
  const std::string key = request_key(request_path);
  const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    const AssetEntry* entry = assets.find(candidate);
    if (entry == nullptr) continue;
    auto body = decompress(entry->data, entry->size);
    // An entry that does not unpack ends the request with its error; later candidates are not
    // tried in its place.
    if (!body) return make_err(body.error());
    // Looked up by the entry that answered, not by the key asked for: "/about" served from
    // "/about.html" needs the inline hashes recorded for "/about.html".
    const std::vector<HashSource> hashes = assets.csp_hashes(entry->path);
    return ServedAsset{std::string(entry->path), entry->content_type, std::move(body).value(),
                       policy_text(production_policy(), hashes)};
  }
  // Reached only when the set has no "/index.html" either, since that is the last candidate for
  // each request.
  return make_err(AssetError::not_found);
}

}  // namespace corvane_zozi_lib::assets
