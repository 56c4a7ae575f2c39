// asset_packer DIST OUT.cpp [--namespace NAME] [--quality 0-11]
// Packs every file under DIST into OUT.cpp (written through a temp file and
// a rename, so a failed run leaves no half-written source).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "asset_packer/pack.h"

namespace {

namespace packer = corvane_zozi_tools::asset_packer;

// Turns the command line into packer options, has generate build the whole source text in memory,
// and only then touches the disk. The text goes to a temporary file that is renamed over the
// output, so an earlier output stays in place when packing or writing fails. Every failure ends
// through one message on stderr and exit code 1.
int fail(const std::string& message) {
  std::fprintf(stderr, "asset_packer: %s\n", message.c_str());
  return 1;
}

// The name is pasted into the generated source as a namespace, so it must be a single plain
// identifier: "web_ui" passes, while "2ui" and "web::ui" do not.
bool is_identifier(std::string_view text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  packer::Options options;
  std::filesystem::path output;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--namespace" && i + 1 < argc) {
      options.ns = argv[++i];
      if (!is_identifier(options.ns)) return fail("bad namespace " + options.ns);
    } else if (arg == "--quality" && i + 1 < argc) {
      const std::string text = argv[++i];
      char* end = nullptr;
      const long quality = std::strtol(text.c_str(), &end, 10);
      // Refuses text without a number, and trailing characters as in "5x". A number too large for
      // long comes back as its largest or smallest value, which the range check catches.
      if (end == text.c_str() || *end != '\0' || quality < 0 || quality > 11) return fail("bad quality " + text);
      options.quality = static_cast<int>(quality);
    } else if (positional == 0) {
      options.dist = arg;
      ++positional;
    } else if (positional == 1) {
      output = arg;
      ++positional;
    } else {
      return fail("unexpected argument " + std::string(arg));
    }
  }
  if (positional != 2) return fail("usage: asset_packer DIST OUT.cpp [--namespace NAME] [--quality 0-11]");

  auto source = packer::generate(options);
  if (!source) return fail(source.error());

  std::error_code ec;
  // The result is not checked: a folder that could not be made shows up when the temporary file
  // fails to open.
  std::filesystem::create_directories(output.parent_path(), ec);
  const std::filesystem::path temp = output.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << source.value();
    // Closing flushes the buffer, so a disk that fills up at the end is only noticed if the check
    // comes afterwards.
    out.close();
    if (!out) return fail("cannot write " + temp.string());
  }
  std::filesystem::rename(temp, output, ec);
  if (ec) return fail("cannot rename to " + output.string() + ": " + ec.message());
  return 0;
}
