// Replays generated inputs through the decoder's fuzz entry point, so the
// properties it asserts are checked in every test run.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(SseDecoderFuzz, GeneratedStreamsRunClean) {
  using namespace std::string_view_literals;
  static constexpr std::string_view kPieces[] = {
      "data:"sv, "data: "sv,       ":"sv, "event: x"sv, "\r"sv, "\n"sv,    "\r\n"sv,    "\xEF\xBB\xBF"sv, "\xC3\xA9"sv,
      "\xFF"sv,  "\xED\xA0\x80"sv, "a"sv, " "sv,        "\0"sv, "id: 7"sv, "\xE4\xBD"sv};
  std::mt19937 rng(20261217);
  for (int round = 0; round < 20000; ++round) {
    std::string input(1, static_cast<char>(rng()));
    const int parts = static_cast<int>(rng() % 24);
    for (int i = 0; i < parts; ++i) input += kPieces[rng() % std::size(kPieces)];
    ASSERT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 0);
  }
}

}  // namespace
