// Replays generated inputs through the decoder's fuzz entry point, so the
// properties it asserts are checked in every test run.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(SseDecoderFuzz, GeneratedStreamsRunClean) {
  static const char* const kPieces[] = {
      "data:",        "data: ",   ":",    "event: x",     "\r", "\n", "\r\n",
      "\xEF\xBB\xBF", "\xC3\xA9", "\xFF", "\xED\xA0\x80", "a",  " ",  std::string("\0", 1).c_str(),
      "id: 7",        "\xE4\xBD"};
  std::mt19937 rng(20261217);
  for (int round = 0; round < 20000; ++round) {
    std::string input(1, static_cast<char>(rng()));
    const int parts = static_cast<int>(rng() % 24);
    for (int i = 0; i < parts; ++i) {
      const char* piece = kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
      input += piece[0] == '\0' ? std::string(1, '\0') : std::string(piece);
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 0);
  }
}

}  // namespace
