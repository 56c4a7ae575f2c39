// asset_packer: turns the web UI's build folder into a C++ source holding
// every file as a Brotli stream (window 2^22) with its content type, the
// SHA-256 hash sources of the scripts (by path) and of each HTML page's
// inline scripts and styles. Runs at build time; single-threaded.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane_zozi_tools::asset_packer {

inline constexpr int kWindowBits = 22;

enum class InlineKind { script, style };

struct InlineBlock {
  InlineKind kind;
  std::string text;
};

// "'sha256-" + Base64 (padded) of the SHA-256 digest + "'".
std::string sha256_source(std::string_view bytes);

// The inline scripts (a <script> without src) and <style> elements of a
// page, in document order; comments are skipped.
std::vector<InlineBlock> inline_blocks(std::string_view html);

corvane_zozi_lib::Result<std::string, std::string> brotli_compress(std::string_view bytes, int quality);

// Appends bytes as adjacent C++ string literals that spell them exactly.
void append_string_literal(std::string& out, std::string_view bytes);

struct Options {
  std::filesystem::path dist;
  // The generated function is <ns>::packaged_assets() inside
  // corvane_zozi_lib::assets.
  std::string ns = "generated";
  int quality = 11;
};

// The whole generated source, or why it could not be made.
corvane_zozi_lib::Result<std::string, std::string> generate(const Options& options);

}  // namespace corvane_zozi_tools::asset_packer
