// Shared fixtures for the workspace state tests: a fresh root per test named
// through CORVANE_WORKSPACE_ROOT, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "workspace_state/workspace_state.h"

namespace corvane_zozi_lib::workspace_state::testing {

namespace fs = std::filesystem;

// Restores the named environment variables when it goes.
class EnvGuard {
 public:
  EnvGuard(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = ::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  static void unset(const char* name) { ::unsetenv(name); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "cz-ws-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::path(tmpl);
}

inline void put_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::optional<std::string> file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A state document written by hand: `entries_json` is the entries object.
inline std::string doc(std::uint64_t generation, const std::string& entries_json = "{}") {
  return R"({"schemaVersion":1,"generation":)" + std::to_string(generation) + R"(,"entries":)" + entries_json + "}";
}

// Each test gets a fresh, not yet existing root under its own temp folder,
// so whether the store loaded shows in whether the root exists.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_dir();
    root_ = base_ / "root";
    EnvGuard::set("CORVANE_WORKSPACE_ROOT", root_.string());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  fs::path file_a() const { return root_ / std::string(kFileA); }
  fs::path file_b() const { return root_ / std::string(kFileB); }
  void make_root() const { fs::create_directories(root_); }

  static std::uint64_t generation_of(WorkspaceState& state) {
    auto g = state.with_loaded([](LoadedState& s) -> Result<std::uint64_t, std::string> { return s.generation; });
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error());
    return g.ok() ? *g : 0;
  }

  // Names in the root, sorted.
  std::vector<std::string> root_listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  EnvGuard env_{"CORVANE_WORKSPACE_ROOT", "APPDATA", "XDG_CONFIG_HOME", "HOME"};
  fs::path base_;
  fs::path root_;
};

}  // namespace corvane_zozi_lib::workspace_state::testing
