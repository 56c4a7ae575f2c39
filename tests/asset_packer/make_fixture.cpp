// Writes the packer's test folder: every byte value, an empty file, a nested
// page with inline script and style, and a script.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

// Makes the parent folders first, because an ofstream creates a file but not its directory. Binary
// mode keeps the newline byte from being widened on Windows, so the file holds exactly the given
// bytes.
static bool write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fixture DIR\n");
    return 1;
  }
  const fs::path root = argv[1];
  std::error_code ec;
  // Files left from an earlier run would turn up as extra packed entries, so the folder starts
  // empty. A folder that is not there yet is no error.
  fs::remove_all(root, ec);
  std::string all;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  }
  // The trailing digits follow a newline directly, where an octal escape of fewer than three
  // digits would swallow them.
  all += "?\?=?\?/\"\\\n0123";
  const bool ok = write(root / "bytes.bin", all) && write(root / "empty.txt", "") &&
                  write(root / "index.html",
                        "<!doctype html><html><head><script type=\"module\" src=\"/app.js\"></script>"
                        "<!-- <script>ignored()</script> -->"
                        "<SCRIPT>boot()</SCRIPT><style>body{margin:0}</style></head><body></body></html>") &&
                  write(root / "docs" / "guide page.html", "<script data-x='a>b'>x()</script>") &&
                  write(root / "app.js", "export const answer = 42;\n") && write(root / "lib" / "b.js", "b();");
  return ok ? 0 : 1;
}
