// Fuzz target for SseDecoder::push: the input is split into chunks by its
// first byte and pushed; decoding must never crash, every event must be
// valid UTF-8, and a one-piece decode must agree with the chunked one.
// Built for libFuzzer when the compiler supports it; the test suite replays
// a generated corpus through the same entry point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ai_api/sse_decoder.h"
#include "json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvane_zozi_lib::ai_api::SseDecoder;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  auto run = [](std::string_view bytes, std::size_t piece, std::string& error) {
    SseDecoder decoder;
    std::vector<std::string> events;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      auto out = decoder.push(bytes.substr(at, piece));
      if (!out) {
        error = out.error();
        return events;
      }
      for (auto& e : *out) {
        if (!corvane_zozi_lib::json::is_valid_utf8(e)) std::abort();
        events.push_back(std::move(e));
      }
    }
    return events;
  };
  std::string chunked_error, whole_error;
  const auto chunked = run(input, step, chunked_error);
  const auto whole = run(input, input.size() + 1, whole_error);
  if (chunked_error != whole_error) std::abort();
  if (chunked_error.empty() && chunked != whole) std::abort();
  return 0;
}
