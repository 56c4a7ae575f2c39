// AI API stream decoding and delivery.
// - SseDecoder::push over 64 MiB of ~200-byte events in 16 KiB chunks, and
//   over one 16 MiB data line in 1 KiB chunks (bytes per second), each beside
//   the floor on the same chunks: a memchr line splitter that keeps the
//   partial line across chunks, checks each line as UTF-8 and builds the
//   same event texts from the data lines.
// - 20,000 streamed events from the fake provider through ai_api_start and
//   ai_api_next (one reader, one event per call), against `curl -N` reading
//   the same stream from the same provider.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "ai_api/api_state.h"
#include "ai_api/profile_commands.h"
#include "ai_api/request_commands.h"
#include "ai_api/sse_decoder.h"
#include "fakes/fake_ai_provider.h"
#include "json/reader.h"

namespace corvane_zozi_lib::ai_api {
namespace {

std::string event_stream(std::size_t total_bytes) {
  std::string event = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
  event += std::string(200 - event.size() - 8, 'x');
  event += "\"}}]}\n\n";
  std::string out;
  while (out.size() + event.size() <= total_bytes) out += event;
  return out;
}

void push_in_chunks(benchmark::State& state, const std::string& stream, std::size_t chunk) {
  for (auto _ : state) {
    SseDecoder decoder;
    std::size_t events = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      auto out = decoder.push(std::string_view(stream).substr(at, chunk));
      if (!out) state.SkipWithError("decoder refused the stream");
      events += out->size();
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

// The floor's UTF-8 check: ASCII eight bytes at a time, the rest by the
// program's own checker.
bool line_is_utf8(std::string_view line) {
  std::size_t at = 0;
  for (; at + 8 <= line.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, line.data() + at, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) return json::is_valid_utf8(line.substr(at));
  }
  return json::is_valid_utf8(line.substr(at));
}

// The floor: lines split on LF with memchr, a line cut by a chunk end kept
// until its end arrives, every line checked; the value of each "data:" line
// (one space after the colon dropped) gathered into the event an empty line
// hands out, each chunk's events returned as texts, as the decoder does.
// Nothing else of SSE (CR line ends, byte-order marks, limits).
void split_in_chunks(benchmark::State& state, const std::string& stream, std::size_t chunk) {
  constexpr std::string_view kData = "data:";
  for (auto _ : state) {
    std::string partial;
    std::string data;
    bool pending = false;
    std::size_t events = 0;
    const auto line_ended = [&](std::string_view line, std::vector<std::string>& out) {
      if (!line_is_utf8(line)) state.SkipWithError("splitter refused the stream");
      if (line.empty()) {
        if (pending) out.push_back(std::move(data));
        data.clear();
        pending = false;
      } else if (line.starts_with(kData)) {
        line.remove_prefix(kData.size());
        if (line.starts_with(' ')) line.remove_prefix(1);
        if (pending) data += '\n';
        data.append(line);
        pending = true;
      }
    };
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      std::vector<std::string> out;
      std::string_view rest = std::string_view(stream).substr(at, chunk);
      while (const void* found = std::memchr(rest.data(), '\n', rest.size())) {
        const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - rest.data());
        if (partial.empty()) {
          line_ended(rest.substr(0, length), out);
        } else {
          partial.append(rest.data(), length);
          line_ended(partial, out);
          partial.clear();
        }
        rest.remove_prefix(length + 1);
      }
      partial.append(rest);
      events += out.size();
      benchmark::DoNotOptimize(out);
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

const std::string& events_64mib() {
  static const std::string stream = event_stream(64 * 1024 * 1024 - 4096);
  return stream;
}

const std::string& line_16mib() {
  static const std::string stream = "data:" + std::string(16 * 1024 * 1024 - 6, 'y') + "\n\n";
  return stream;
}

void BM_SsePush64MiBEventsIn16KiBChunks(benchmark::State& state) { push_in_chunks(state, events_64mib(), 16 * 1024); }
BENCHMARK(BM_SsePush64MiBEventsIn16KiBChunks)->Unit(benchmark::kMillisecond);

void BM_MemchrSplit64MiBEventsIn16KiBChunks(benchmark::State& state) {
  split_in_chunks(state, events_64mib(), 16 * 1024);
}
BENCHMARK(BM_MemchrSplit64MiBEventsIn16KiBChunks)->Unit(benchmark::kMillisecond);

void BM_SsePushOne16MiBLineIn1KiBChunks(benchmark::State& state) { push_in_chunks(state, line_16mib(), 1024); }
BENCHMARK(BM_SsePushOne16MiBLineIn1KiBChunks)->Unit(benchmark::kMillisecond);

void BM_MemchrSplitOne16MiBLineIn1KiBChunks(benchmark::State& state) { split_in_chunks(state, line_16mib(), 1024); }
BENCHMARK(BM_MemchrSplitOne16MiBLineIn1KiBChunks)->Unit(benchmark::kMillisecond);

constexpr int kStreamEvents = 20'000;

struct ProviderFixture {
  ProviderFixture() {
    provider = std::move(fakes::FakeAiProvider::start()).value();
    std::string body;
    for (int i = 0; i < kStreamEvents; ++i) {
      body += "data: {\"i\":" + std::to_string(i) + ",\"delta\":\"" + std::string(160, 'z') + "\"}\n\n";
    }
    provider->set_reply({200, "text/event-stream", {}, {}, {body}});
  }
  std::unique_ptr<fakes::FakeAiProvider> provider;
};

ProviderFixture& fixture() {
  static ProviderFixture f;
  return f;
}

void BM_TwentyThousandEventsThroughAiApiNext(benchmark::State& state) {
  auto& f = fixture();
  runtime::TaskRuntime rt;
  auto api = std::make_shared<ApiState>(ApiServices(std::make_shared<platform::MemoryCredentialStore>(), "bench"));
  contracts::Settings s;
  s.endpoint = f.provider->base_url() + "/v1";
  s.model = "m";
  s.stream = true;
  s.chat_token_field = "max_tokens";
  s.max_tokens = 1000;
  s.timeout_seconds = 60;
  s.allow_local_http = true;
  std::promise<std::string> configured;
  configure_profile(rt, api, {s, "k", false, std::nullopt}, [&](auto r) { configured.set_value(r->revision); });
  const std::string revision = configured.get_future().get();
  const json::Value payload = *json::read(R"({"model":"m","stream":true})");
  int round = 0;
  for (auto _ : state) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-0000-0000-%012d", round++);
    std::promise<bool> started;
    start_request(rt, api, id, revision, payload, [&](auto r) { started.set_value(r.ok()); });
    if (!started.get_future().get()) state.SkipWithError("start refused");
    int events = 0;
    for (;;) {
      std::promise<Result<contracts::ApiEvent, std::string_view>> next;
      next_event(rt, api, id, [&](auto r) { next.set_value(std::move(r)); });
      auto event = next.get_future().get();
      if (!event || event->kind != contracts::ApiEventKind::event) break;
      ++events;
    }
    if (events != kStreamEvents) state.SkipWithError("events missing");
  }
  state.SetItemsProcessed(state.iterations() * kStreamEvents);
}
BENCHMARK(BM_TwentyThousandEventsThroughAiApiNext)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwentyThousandEventsThroughCurlN(benchmark::State& state) {
  auto& f = fixture();
  const std::string command =
      "curl -sN -X POST -H 'Content-Type: application/json' -d '{}' -o /dev/null " + f.provider->base_url() + "/v1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed (is it installed?)");
  }
  state.SetItemsProcessed(state.iterations() * kStreamEvents);
}
BENCHMARK(BM_TwentyThousandEventsThroughCurlN)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane_zozi_lib::ai_api
