#include "asset_packer/pack.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "host/content_types.h"

namespace corvane_zozi_tools::asset_packer {

using corvane_zozi_lib::make_err;
using corvane_zozi_lib::Result;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Position of `needle` in `haystack` from `from`, ASCII case-insensitive.
std::size_t find_ci(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (needle.empty() || haystack.size() < needle.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < needle.size() && same; ++k) {
      same = std::tolower(static_cast<unsigned char>(haystack[i + k])) == needle[k];
    }
    if (same) return i;
  }
  return std::string_view::npos;
}

// Reads the attribute names of a start tag from just after its name to the
// closing '>'; returns the position after '>' (npos when unterminated).
std::size_t scan_attributes(std::string_view html, std::size_t pos, std::vector<std::string>& names) {
  while (pos < html.size()) {
    const char c = html[pos];
    if (c == '>') return pos + 1;
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/') {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < html.size() && !std::isspace(static_cast<unsigned char>(html[pos])) && html[pos] != '=' &&
           html[pos] != '>' && html[pos] != '/') {
      ++pos;
    }
    names.push_back(lower(html.substr(start, pos - start)));
    while (pos < html.size() && std::isspace(static_cast<unsigned char>(html[pos]))) ++pos;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && std::isspace(static_cast<unsigned char>(html[pos]))) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        const char quote = html[pos];
        const std::size_t end = html.find(quote, pos + 1);
        if (end == std::string_view::npos) return std::string_view::npos;
        pos = end + 1;
      } else {
        while (pos < html.size() && !std::isspace(static_cast<unsigned char>(html[pos])) && html[pos] != '>') ++pos;
      }
    }
  }
  return std::string_view::npos;
}

bool is_tag_end(std::string_view html, std::size_t pos) {
  return pos >= html.size() || std::isspace(static_cast<unsigned char>(html[pos])) || html[pos] == '>' ||
         html[pos] == '/';
}

Result<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_err("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return make_err("cannot read " + path.string());
  return bytes;
}

std::string escape_comment(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) + "'";
}

std::vector<InlineBlock> inline_blocks(std::string_view html) {
  std::vector<InlineBlock> blocks;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const std::size_t open = html.find('<', pos);
    if (open == std::string_view::npos) break;
    if (html.substr(open, 4) == "<!--") {
      const std::size_t close = html.find("-->", open + 4);
      if (close == std::string_view::npos) break;
      pos = close + 3;
      continue;
    }
    InlineKind kind;
    std::size_t after_name;
    if (find_ci(html, "<script", open) == open && is_tag_end(html, open + 7)) {
      kind = InlineKind::script;
      after_name = open + 7;
    } else if (find_ci(html, "<style", open) == open && is_tag_end(html, open + 6)) {
      kind = InlineKind::style;
      after_name = open + 6;
    } else {
      pos = open + 1;
      continue;
    }
    std::vector<std::string> attributes;
    const std::size_t body = scan_attributes(html, after_name, attributes);
    if (body == std::string_view::npos) break;
    const std::string_view end_tag = kind == InlineKind::script ? "</script" : "</style";
    const std::size_t close = find_ci(html, end_tag, body);
    const std::size_t body_end = close == std::string_view::npos ? html.size() : close;
    const bool external =
        kind == InlineKind::script && std::find(attributes.begin(), attributes.end(), "src") != attributes.end();
    if (!external) blocks.push_back({kind, std::string(html.substr(body, body_end - body))});
    pos = body_end;
  }
  return blocks;
}

Result<std::string, std::string> brotli_compress(std::string_view bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024, '\0');
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(quality, kWindowBits, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return make_err(std::string("brotli compression failed"));
  }
  out.resize(out_size);
  // Check the stream before it goes into the program.
  std::string back(bytes.size(), '\0');
  std::size_t back_size = back.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const std::uint8_t*>(out.data()), &back_size,
                              reinterpret_cast<std::uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      back_size != bytes.size() || back != bytes) {
    return make_err(std::string("brotli stream does not round-trip"));
  }
  return out;
}

void append_string_literal(std::string& out, std::string_view bytes) {
  static constexpr std::size_t kBytesPerLine = 64;
  if (bytes.empty()) {
    out += "\"\"";
    return;
  }
  for (std::size_t start = 0; start < bytes.size(); start += kBytesPerLine) {
    if (start > 0) out += "\n    ";
    out += '"';
    const std::size_t end = std::min(bytes.size(), start + kBytesPerLine);
    for (std::size_t i = start; i < end; ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      // Octal escapes are always three digits, so a following digit is safe;
      // '?' is escaped so no trigraph can form.
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
        out += static_cast<char>(c);
      } else {
        out += '\\';
        out += static_cast<char>('0' + ((c >> 6) & 7));
        out += static_cast<char>('0' + ((c >> 3) & 7));
        out += static_cast<char>('0' + (c & 7));
      }
    }
    out += '"';
  }
}

Result<std::string, std::string> generate(const Options& options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(options.dist, ec)) return make_err("not a folder: " + options.dist.string());

  struct File {
    std::string path;
    std::string bytes;
  };
  std::vector<File> files;
  for (fs::recursive_directory_iterator it(options.dist, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) continue;
    if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) {
      return make_err("not a regular file: " + entry.path().string());
    }
    auto bytes = read_file(entry.path());
    if (!bytes) return make_err(bytes.error());
    files.push_back({"/" + fs::relative(entry.path(), options.dist).generic_string(), std::move(bytes).value()});
  }
  if (ec) return make_err("cannot list " + options.dist.string() + ": " + ec.message());
  if (files.empty()) return make_err("no files in " + options.dist.string());
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

  std::ostringstream out;
  out << "// Generated by asset_packer from the web UI build folder. Do not edit.\n"
         "#include <span>\n\n#include \"host/assets/assets.h\"\n\n"
         "namespace corvane_zozi_lib::assets::"
      << options.ns << " {\nnamespace {\n\n";

  std::string entries = "constexpr AssetEntry kEntries[] = {\n";
  std::string scripts;
  std::string pages;
  std::size_t page_count = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& file = files[i];
    auto packed = brotli_compress(file.bytes, options.quality);
    if (!packed) return make_err(file.path + ": " + packed.error());
    std::string literal;
    append_string_literal(literal, packed.value());
    out << "// " << escape_comment(file.path) << ": " << file.bytes.size() << " bytes, " << packed.value().size()
        << " stored\nconstexpr char kData" << i << "[] =\n    " << literal << ";\n\n";

    std::string path_literal;
    append_string_literal(path_literal, file.path);
    entries += "    {" + path_literal + ", \"" + std::string(corvane_zozi_lib::host::content_type_for_path(file.path)) +
               "\", std::string_view(kData" + std::to_string(i) + ", sizeof(kData" + std::to_string(i) + ") - 1), " +
               std::to_string(file.bytes.size()) + "},\n";

    const std::string name = lower(file.path);
    if (ends_with(name, ".js")) {
      scripts += "    {HashKind::script, \"" + sha256_source(file.bytes) + "\"},\n";
    }
    if (ends_with(name, ".html")) {
      std::string sources;
      for (const auto& block : inline_blocks(file.bytes)) {
        sources += std::string("    {HashKind::") + (block.kind == InlineKind::script ? "script" : "style") + ", \"" +
                   sha256_source(block.text) + "\"},\n";
      }
      const std::string array = "kPage" + std::to_string(page_count);
      if (!sources.empty()) out << "constexpr HashSource " << array << "[] = {\n" << sources << "};\n\n";
      pages += "    {" + path_literal + ", " +
               (sources.empty() ? std::string("std::span<const HashSource>()") : array) + "},\n";
      ++page_count;
    }
  }
  entries += "};\n\n";
  out << entries;
  const bool has_scripts = !scripts.empty();
  const bool has_pages = page_count > 0;
  if (has_scripts) out << "constexpr HashSource kScriptHashes[] = {\n" << scripts << "};\n\n";
  if (has_pages) out << "constexpr PageHashes kPageHashes[] = {\n" << pages << "};\n\n";
  out << "}  // namespace\n\n"
         "const PackagedAssets& packaged_assets() {\n"
         "  static const PackagedAssets set(kEntries, "
      << (has_scripts ? "kScriptHashes" : "std::span<const HashSource>()") << ", "
      << (has_pages ? "kPageHashes" : "std::span<const PageHashes>()")
      << ");\n  return set;\n}\n\n}  // namespace corvane_zozi_lib::assets::" << options.ns << "\n";
  return out.str();
}

}  // namespace corvane_zozi_tools::asset_packer
