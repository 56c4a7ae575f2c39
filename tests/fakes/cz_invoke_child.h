// fakes: cz-invoke as a child process for end-to-end tests, with its
// standard input and output held open, so a test can send a call, wait for
// lines and send the next one. The child gets `arguments` after its name and
// `environment` on top of the test's own, and is killed when the object goes
// unless it has been waited for.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/value.h"

namespace corvane_zozi_lib::fakes {

class CzInvoke {
 public:
  CzInvoke(const char* path, const std::vector<std::string>& environment,
           const std::vector<std::string>& arguments = {}) {
    std::vector<char*> argv{const_cast<char*>(path)};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      for (const auto& assignment : environment) ::putenv(const_cast<char*>(assignment.c_str()));
      ::execv(path, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }

  ~CzInvoke() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Ends the tool's standard input, which lets it finish its work and exit.
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The exit status once the tool has ended by itself; -1 when a signal ended it.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The next output line, or nothing when none comes within `limit`.
  std::optional<json::Value> next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        auto value = json::read(line);
        EXPECT_TRUE(value.ok()) << line;
        if (value) return std::move(value).value();
        continue;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Lines until the answer with `id` (events included), the answer last.
  std::vector<json::Value> until_answer(std::uint64_t id) {
    std::vector<json::Value> lines;
    while (auto line = next()) {
      lines.push_back(*line);
      const json::Value* got = line->find("id");
      if (got && got->type() == json::Type::unsigned_integer && got->as_u64() == id) return lines;
    }
    ADD_FAILURE() << "no answer with id " << id;
    return lines;
  }

  // Sends one line and reads the next one: for calls without an id, answered in order.
  json::Value ask(const std::string& line) {
    send(line);
    auto answer = next();
    EXPECT_TRUE(answer) << "no answer to " << line;
    return answer ? std::move(*answer) : json::Value();
  }

  json::Value ask(const std::string& cmd, const std::string& args) {
    return ask(R"({"cmd":")" + cmd + R"(","args":)" + args + "}");
  }

  json::Value call(std::uint64_t id, const std::string& cmd, const std::string& args) {
    send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
    auto lines = until_answer(id);
    return lines.empty() ? json::Value() : lines.back();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace corvane_zozi_lib::fakes
