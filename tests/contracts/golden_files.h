// Reads the hand-written golden files under tests/contracts/golden/<group>/.
// Some groups keep a final line feed in their files for editors' sake and
// compare without it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace corvane_zozi_lib::contracts::testing {

// This folder in the source tree.
inline std::filesystem::path contracts_test_dir() { return CORVANE_CONTRACTS_TEST_DIR; }

enum class FinalNewline { kept, dropped };

inline std::string read_golden(std::string_view group, std::string_view name,
                               FinalNewline final_newline = FinalNewline::kept) {
  const auto path = contracts_test_dir() / "golden" / group / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << "missing golden file " << path;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (final_newline == FinalNewline::dropped && !content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

}  // namespace corvane_zozi_lib::contracts::testing
