// A throw-away folder for file-access tests, removed with everything in it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace corvane_test {

// Makes a uniquely named folder on construction, resolves the helpers' paths against it and
// deletes it on destruction. Copying is disabled because two owners would both delete the same
// folder.
class TempTree {
 public:
  TempTree() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "cz-ud-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
  }
  ~TempTree() {
    // The error_code overload keeps the destructor from throwing on a failed removal. Symbolic
    // links are removed themselves, not what they point to.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(std::string_view relative) const { return root_ / relative; }

  // Creates missing parent folders and replaces old contents, whereas append needs the parent to
  // exist.
  void write(std::string_view relative, std::string_view contents) const {
    auto target = root_ / relative;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary | std::ios::trunc) << contents;
  }
  void append(std::string_view relative, std::string_view contents) const {
    std::ofstream(root_ / relative, std::ios::binary | std::ios::app) << contents;
  }
  void mkdir(std::string_view relative) const { std::filesystem::create_directories(root_ / relative); }
  // The target is stored as given, so a relative one is read from the link's own folder, not from
  // root_.
  void link(std::string_view target, std::string_view relative) const {
    std::filesystem::create_symlink(std::filesystem::path(target), root_ / relative);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace corvane_test
