// The OS random source: interrupted calls are repeated, short reads are
// continued, and failures come back as the source's errno.
#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace corvane_zozi_lib::platform {
namespace {

// A scripted getrandom: each step answers a number of bytes (filled with a
// running counter), or fails with an errno.
struct Step {
  ssize_t answer;  // bytes, or -1
  int error = 0;
};

std::vector<Step> g_steps;
std::size_t g_next = 0;
std::vector<std::size_t> g_asked;
std::uint8_t g_counter = 0;

ssize_t scripted(void* buffer, std::size_t length, unsigned int flags) {
  EXPECT_EQ(flags, 0u);
  g_asked.push_back(length);
  if (g_next >= g_steps.size()) {
    ADD_FAILURE() << "called more often than scripted";
    errno = EIO;
    return -1;
  }
  const Step step = g_steps[g_next++];
  if (step.answer < 0) {
    errno = step.error;
    return -1;
  }
  // Never writes past the buffer, whatever it claims to have written.
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  for (std::size_t i = 0; i < std::min(static_cast<std::size_t>(step.answer), length); ++i) bytes[i] = ++g_counter;
  return step.answer;
}

void script(std::vector<Step> steps) {
  g_steps = std::move(steps);
  g_next = 0;
  g_asked.clear();
  g_counter = 0;
}

TEST(FillRandom, ContinuesShortReadsAndRepeatsInterruptedCalls) {
  script({{5}, {-1, EINTR}, {1}, {-1, EINTR}, {-1, EINTR}, {10}});
  std::vector<std::uint8_t> out(16, 0);
  ASSERT_TRUE(fill_random_with(scripted, out).ok());
  EXPECT_EQ(g_asked, (std::vector<std::size_t>{16, 11, 11, 10, 10, 10}));
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i + 1) << "byte " << i;
}

TEST(FillRandom, ReportsTheSourcesFailure) {
  script({{3}, {-1, ENOSYS}});
  std::vector<std::uint8_t> out(16);
  auto filled = fill_random_with(scripted, out);
  ASSERT_FALSE(filled.ok());
  EXPECT_EQ(filled.error(), std::error_code(ENOSYS, std::system_category()));
}

TEST(FillRandom, SourceAnsweringNothingOrTooMuchIsBroken) {
  for (ssize_t bad : {ssize_t{0}, ssize_t{17}}) {
    script({{bad}});
    std::vector<std::uint8_t> out(16);
    auto filled = fill_random_with(scripted, out);
    ASSERT_FALSE(filled.ok()) << bad;
    EXPECT_EQ(filled.error(), std::error_code(EIO, std::system_category()));
  }
}

TEST(FillRandom, EmptyBufferNeedsNoCall) {
  script({});
  EXPECT_TRUE(fill_random_with(scripted, {}).ok());
  EXPECT_TRUE(g_asked.empty());
}

TEST(FillRandom, SystemSourceFillsLargeBuffersAndDiffersBetweenDraws) {
  std::vector<std::uint8_t> a(1 << 16), b(1 << 16);
  ASSERT_TRUE(fill_random(a).ok());
  ASSERT_TRUE(fill_random(b).ok());
  EXPECT_NE(a, b);
  // 64 KiB of zeros at the end would mean a part of the buffer was never written.
  EXPECT_NE(std::vector<std::uint8_t>(a.end() - 64, a.end()), std::vector<std::uint8_t>(64, 0));
}

}  // namespace
}  // namespace corvane_zozi_lib::platform
