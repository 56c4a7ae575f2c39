// Window bridge figures in the real web view (run under a display, e.g.
//   xvfb-run -a dbus-run-session build/bin/window_bench):
//   - bridge round trip of a small synchronous command, 10,000 sequential
//     calls: p50 / p99 / max;
//   - 20,000 events of about 4 KB emitted from a native thread as fast as it
//     can: events per second at the page and the largest emit-to-handler
//     delay, with the waits of synchronous calls the page makes meanwhile;
//   - the same events in a bare WebKitGTK page (plain scheme, one reply
//     handler, no dispatcher) measured in the same run, and the window's
//     events per second as a share of that floor;
//   - large replies (alone with --replies [ROUNDS]): a 1,000,000-row Parquet file (written by DuckDB) read
//     whole in 12,000-row pages through user_data_execute's reader and the
//     real bridge, each reply parsed by the page, beside a warm DuckDB paging
//     the same file and parsing each page's JSON text (parquet_duckdb_peer.mjs;
//     goal <= 0.6x) and beside the
//     same reply texts through the bare page; a 12,000-bar history reply the
//     same way (median of ten); window, bare page and DuckDB in alternating
//     rounds (three by default), each in a fresh window;
//   - cold start: process launch to the page's load event (fresh process
//     and fresh web storage each time), several runs.
// The page is served by the same host layer the application uses, under the
// production content security policy's script rules.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bare_page.h"
#include "contracts/market_replies.h"
#include "diagnostics/diagnostics.h"
#include "host/gtk/gtk_app.h"
#include "json/reader.h"
#include "json/writer.h"
#include "parquet_pages.h"

// Passed to posix_spawn in cold_start_once, so the fresh process inherits this one's display and
// session bus settings.
extern char** environ;

namespace {

using namespace corvane_zozi_lib;
namespace gtk = host::gtk;

// Sent with each served asset. Its script-src has no 'unsafe-inline', so an inline script in the
// page would be refused; the benchmark code is therefore served as /bench.js.
constexpr std::string_view kPolicy =
    "base-uri 'none'; default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; object-src 'none'; frame-src 'none'";

// A module script runs after parsing but before the load event, so bench.js can still register its
// load listener in time for the cold-start mode.
constexpr std::string_view kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bench</title><script type="module" src="/bench.js"></script></head>
<body></body></html>
)";

// The page posts 'ready', then picks its work from ?mode=: cold reports the load time, replies
// runs large(), anything else runs roundTrip() and then flood(). A failure at any step ends in
// bench_report with an error field, which closes the window too. Event stamps come from the native
// clock, so flood() first estimates the offset from the fastest of 50 bench_clock calls: sent at
// 1000, answered 6200, back at 1400 gives 6200 - 1200 = 5000, and payload.t - 5000 is then page
// time.
constexpr std::string_view kBenchJs = R"(
const handler = window.webkit.messageHandlers.corvane;
const page = window.__CORVANE_PAGE__;
const frameKey = window.__CORVANE_FRAME_KEY__;
const listeners = new Map();
const loadAt = new Promise((resolve) => window.addEventListener('load', () => resolve(performance.timeOrigin + performance.now())));
Object.defineProperty(window, '__CORVANE__', { value: Object.freeze({ page, dispatch(p, kind, name, payload) {
  if (p !== page || kind !== 'event') return;
  const f = listeners.get(name);
  if (f) f(payload);
} }) });
async function invoke(cmd, args = {}) {
  const e = JSON.parse(await handler.postMessage(JSON.stringify({ page, frameKey, kind: 'invoke', cmd, args })));
  if (!e.ok) throw e.error;
  return e.value;
}
const wall = () => (performance.timeOrigin + performance.now()) * 1000;  // microseconds
function pct(sorted, p) { return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))]; }

async function roundTrip() {
  for (let i = 0; i < 500; i += 1) await invoke('bench_echo', { n: i });
  // The page's clock is coarse (1 ms); native times the gaps between the
  // arrivals of consecutive calls, each one full round trip.
  const t0 = performance.now();
  for (let i = 0; i < 10000; i += 1) await invoke('bench_echo', { n: i, timed: true });
  return { calls: 10000, totalMs: performance.now() - t0 };
}

async function clockOffset() {
  let best = null;
  for (let i = 0; i < 50; i += 1) {
    const t0 = wall();
    const native = await invoke('bench_clock');
    const t1 = wall();
    if (best === null || t1 - t0 < best.rtt) best = { rtt: t1 - t0, offset: native - (t0 + t1) / 2 };
  }
  return best.offset;  // native clock minus page clock
}

async function flood() {
  const offset = await clockOffset();
  const total = 20000;
  let received = 0, maxDelay = 0, firstAt = 0, lastAt = 0, firstEmit = 0, outOfOrder = 0, next = 0;
  let done;
  const finished = new Promise((r) => { done = r; });
  listeners.set('bench-event', (payload) => {
    const now = wall();
    if (received === 0) { firstAt = now; firstEmit = payload.t - offset; }
    if (payload.seq !== next) outOfOrder += 1;
    next = payload.seq + 1;
    maxDelay = Math.max(maxDelay, now - (payload.t - offset));
    received += 1;
    lastAt = now;
    if (received === total) done();
  });
  await invoke('plugin:event|listen', { event: 'bench-event' });
  const waits = [];
  let flooding = true;
  const caller = (async () => {
    while (flooding) {
      const t0 = performance.now();
      await invoke('bench_echo', { n: 0 });
      waits.push(performance.now() - t0);
      await new Promise((r) => setTimeout(r, 1));
    }
  })();
  await invoke('bench_flood', { count: total });
  await finished;
  flooding = false;
  await caller;
  waits.sort((a, b) => a - b);
  return {
    events: received, outOfOrder,
    eventsPerSecond: received / ((lastAt - firstEmit) / 1e6),
    maxDelayMs: maxDelay / 1000,
    firstDelayMs: (firstAt - firstEmit) / 1000,
    syncCalls: waits.length, syncP50: pct(waits, 0.5), syncMax: waits[waits.length - 1],
  };
}

async function large() {
  const t0 = performance.now();
  let offset = 0, pages = 0;
  while (typeof offset === 'number') {
    offset = (await invoke('bench_parquet_page', { offset })).nextOffset;
    pages += 1;
  }
  const wholeMs = performance.now() - t0;
  const histories = [];
  for (let i = 0; i < 10; i += 1) {
    const t = performance.now();
    await invoke('bench_history');
    histories.push(performance.now() - t);
  }
  histories.sort((a, b) => a - b);
  return { pages, wholeMs, historyMs: histories[5] };
}

const mode = new URLSearchParams(location.search).get('mode');
(async () => {
  await handler.postMessage(JSON.stringify({ page, frameKey, kind: 'ready' }));
  if (mode === 'cold') {
    await invoke('bench_report', { loadAtUs: (await loadAt) * 1000 });
    return;
  }
  if (mode === 'replies') {
    await invoke('bench_report', { replies: await large() });
    return;
  }
  const roundtrip = await roundTrip();
  const events = await flood();
  await invoke('bench_report', { roundtrip, events });
})().catch((e) => invoke('bench_report', { error: String(e && (e.message || JSON.stringify(e))) }));
)";

// Paths are compared whole, so the ?mode= query must already be cut off when the path arrives
// here. A path that matches neither asset leaves the body empty and yields nullopt.
std::optional<gtk::ServedAsset> serve(std::string_view path) {
  std::string_view body;
  if (path == "/index.html") body = kIndexHtml;
  if (path == "/bench.js") body = kBenchJs;
  if (body.empty()) return std::nullopt;
  gtk::ServedAsset asset;
  asset.body = std::string(body);
  asset.headers.emplace_back("Content-Security-Policy", std::string(kPolicy));
  return asset;
}

// Microseconds since the Unix epoch. A steady clock would not do: these values are compared with
// the page's performance.timeOrigin + performance.now() and, for cold starts, carried from one
// process to another.
std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs the window once; returns the page's report.
// What the large-reply commands answer from: the Parquet source and a history.
// The milliseconds the window's native side spent reading and writing pages.
struct NativeTimes {
  // Guards pages_ms, since each page request runs on its own thread.
  std::mutex lock;
  // Sum over the pages of one window run. Read it without the lock only after run_window has
  // returned, because by then the reader threads are joined.
  double pages_ms = 0;
};

// Borrowed pointers that must outlive run_window. With a null parquet or history the matching
// command is not handled; with a null native the pages are still served but not timed.
struct LargeReplies {
  corvane_zozi_bench::ParquetSource* parquet = nullptr;
  const contracts::HistoryResponse* history = nullptr;
  NativeTimes* native = nullptr;
};

// Blocks until the window closes and returns the arguments of the page's bench_report call. If the
// page never reported, the value stays as constructed. arrivals gets one time stamp per echo call
// marked timed; mode ends up in the page's query string.
json::Value run_window(const std::string& mode, const std::filesystem::path& data,
                       std::vector<std::chrono::steady_clock::time_point>& arrivals, LargeReplies large = {}) {
  gtk::GtkApp app;
  json::Value report;
  std::vector<std::thread> threads;
  // The handler captures this function's locals by reference. That holds because app.run returns,
  // and the worker threads are joined, before any of them goes out of scope.
  app.set_handler([&](host::CommandCall call) {
    if (call.name == "bench_echo") {
      // The 500 warm-up calls and the echo calls made during the flood carry no timed flag, so a
      // full run records just the 10,000 measured ones.
      if (call.args.find("timed")) arrivals.push_back(std::chrono::steady_clock::now());
      const json::Value* n = call.args.find("n");
      call.responder.reply(n ? json::write(*n) : "null");
    } else if (call.name == "bench_clock") {
      // A bare decimal number is already valid JSON, so it needs no writer.
      call.responder.reply(std::to_string(wall_us()));
    } else if (call.name == "bench_flood") {
      std::uint64_t count = call.args.find("count")->as_u64();
      // Emitting on a separate thread lets the command answer at once, so the page can go on
      // making synchronous calls while the events arrive. count is copied because the local is
      // gone once the handler returns.
      threads.emplace_back([&app, count] {
        // Sets the event size: with a one-digit seq and a 16-digit time the payload is 7 + 1 + 5 +
        // 16 + 8 + 4000 + 2 = 4039 bytes.
        std::string pad(4000, 'x');
        for (std::uint64_t i = 0; i < count; ++i) {
          // The clock is read just before the emit, so the delay the page computes includes any
          // time the event spends queued on the native side.
          std::string payload =
              "{\"seq\":" + std::to_string(i) + ",\"t\":" + std::to_string(wall_us()) + ",\"pad\":\"" + pad + "\"}";
          app.events().emit("bench-event", std::move(payload));
        }
      });
      call.responder.reply("null");
    } else if (call.name == "bench_parquet_page" && large.parquet != nullptr) {
      // Read on a thread of its own and answered from there, as task commands are.
      const std::uint64_t offset = call.args.find("offset")->as_u64();
      // Pointers, offset and responder are captured by value, since call does not outlive the
      // handler while this thread may still be reading.
      threads.emplace_back([parquet = large.parquet, native = large.native, offset, responder = call.responder] {
        const auto start = std::chrono::steady_clock::now();
        auto page = parquet->page("zstd.parquet", offset);
        if (native) {
          // Taken after the page has been read, so readers running at the same time do not wait
          // for one another's reads.
          std::lock_guard guard(native->lock);
          native->pages_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
        // A page that could not be read is answered with null. Reading nextOffset of null throws
        // in the page, so the run ends with an error report instead of looking like a short file.
        responder.reply(page ? std::move(*page) : "null");
      });
    } else if (call.name == "bench_history" && large.history != nullptr) {
      // Serialized anew for each call, so the window's history time includes that work, whereas
      // the bare page is handed a text made beforehand.
      call.responder.reply(large.history->serialize());
    } else if (call.name == "bench_report") {
      report = call.args;
      call.responder.reply("null");
      // Queued after the reply has been handed over, instead of closing the window from within the
      // command itself.
      app.post([&app] { app.close_window(); });
    } else {
      // Also reached by the two large-reply commands when their source pointer is null.
      return false;
    }
    return true;
  });
  gtk::GtkAppOptions options;
  options.identity = {"Corvane Zozi", "0.1.0", "com.corvane.zozi"};
  // The query appended to the start address is what the page script reads to choose its mode.
  options.window = {"main", "bench", 1200, 760, 900, 600, true, "/index.html?mode=" + mode};
  options.assets = serve;
  // Grants just the listen command that flood() needs to subscribe to bench-event; any other name
  // that is asked about gets an error text.
  options.authorize = [](std::string_view command, std::string_view) -> Result<gtk::CallScopes, std::string> {
    if (command == "plugin:event|listen") return gtk::CallScopes{};
    return make_err("Command " + std::string(command) + " not allowed by ACL");
  };
  // Both folders lie under the caller's directory, so a new directory means empty web storage and
  // cache.
  options.data_dir = data / "data";
  options.cache_dir = data / "cache";
  auto ran = app.run(std::move(options));
  // Must come before the return: the flood thread uses app by reference, callers read the native
  // times unlocked, and destroying a joinable std::thread would terminate the process.
  for (auto& t : threads) t.join();
  if (!ran) {
    std::fprintf(stderr, "window_bench: %s\n", ran.error().c_str());
    // In a cold-start child this exit code is what makes the parent discard the run.
    std::exit(1);
  }
  return report;
}

// Reads object[a], or object[a][b] when b is given, as in number(report, "events", "maxDelayMs").
// A missing key or a value that is not a number gives -1, which callers treat as no result or
// print as it is.
double number(const json::Value& object, std::string_view a, std::string_view b = {}) {
  const json::Value* v = object.find(a);
  if (v && !b.empty()) v = v->find(b);
  return v && v->is_number() ? v->as_f64() : -1;
}

// mkdtemp overwrites the X characters in place, hence a writable array and not a pointer to a
// literal. The returned path holds its own copy, and the caller removes the directory.
std::filesystem::path fresh_dir() {
  char pattern[] = "/tmp/cz-window-bench-XXXXXX";
  return mkdtemp(pattern);
}

// Body of the process started by cold_start_once. Its standard output must begin with the one
// number the parent parses: a launch at 1,000,000 and a load at 1,450,000 microseconds print
// 450.000. A page error leaves loadAtUs out, number() gives -1 and the exit code is 1.
int cold_child(const char* launch_us) {
  auto data = fresh_dir();
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  json::Value report = run_window("cold", data, arrivals);
  std::filesystem::remove_all(data);
  double load_at = number(report, "loadAtUs");
  if (load_at < 0) return 1;
  std::printf("%.3f\n", (load_at - std::strtod(launch_us, nullptr)) / 1000.0);
  return 0;
}

// Starts this program again as a cold child and returns its milliseconds from launch to load
// event, or -1 if the pipe, the spawn or the child fails.
double cold_start_once(const std::string& exe) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, and the child gives up the read
  // end, which only the parent uses.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // Read before the spawn, so creating and loading the process count towards the cold start.
  std::string launch = std::to_string(wall_us());
  std::string flag = "--cold-child";
  char* argv[] = {const_cast<char*>(exe.c_str()), flag.data(), launch.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its own write end, or the read loop below would never see end of file
  // after the child exits.
  close(fds[1]);
  if (rc != 0) return -1;
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe has been drained, so a child cannot block on a full pipe while
  // the parent waits for it.
  waitpid(pid, &status, 0);
  // strtod stops at the trailing newline. Output of a child that was killed or exited nonzero is
  // ignored.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::strtod(out.c_str(), nullptr) : -1;
}


// The large replies in alternating rounds: the whole Parquet file and the
// history through a fresh window (replies only), the same texts through the
// bare page, and a warm DuckDB paging the file; medians, and each round.
void large_replies(int rounds, corvane_zozi_bench::ParquetSource& parquet, const contracts::HistoryResponse& history,
                   const std::filesystem::path& bench_dir, const std::filesystem::path& parquet_dir) {
  const auto file = parquet_dir / "files" / "zstd.parquet";
  std::vector<std::string> texts;
  // Reads the whole file once up front, so the bare page can replay the same texts. A million rows
  // at 12,000 a page make 84 pages: 83 full ones and a last one of 4,000 rows at offset 996,000.
  for (std::uint64_t offset = 0;; offset += corvane_zozi_bench::kPageRows) {
    auto page = parquet.page("zstd.parquet", offset);
    if (!page) break;
    // The last page is recognized by having no nextOffset key, the same sign that ends the page's
    // own loop. This must be tested before the text is moved away.
    const bool last = page->find("\"nextOffset\":") == std::string::npos;
    texts.push_back(std::move(*page));
    if (last) break;
  }
  const std::string history_text = history.serialize();
  // DuckDB parses each page's text too, as the page does with each reply.
  const std::string whole = "whole " + file.string() + " " + std::to_string(corvane_zozi_bench::kPageRows) + " parse";
  // One entry per round in each list, so the medians are taken over rounds.
  std::vector<double> window_whole, window_history, window_native, bare_whole, bare_history, duckdb;
  // The writer's time per page inside the window's process, from its diagnostic lines.
  std::mutex written_mutex;
  // Unlike the lists above this one has an entry per page reply, gathered over all rounds.
  std::vector<double> written;
  double pages = 0;
  for (int round = 0; round < rounds; ++round) {
    auto data = fresh_dir();
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    NativeTimes native;
    // Lines that carry a reply's write time are collected and the rest still reach stderr. fwrite
    // takes the length because a string_view need not end in a null character.
    diagnostics::set_sink([&](std::string_view line) {
      if (auto ms = corvane_zozi_bench::reply_write_ms(line)) {
        std::lock_guard lock(written_mutex);
        written.push_back(*ms);
      } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
    });
    // Window, bare page and DuckDB follow one another within each round, so a slow spell of the
    // machine does not fall on just one of them.
    json::Value report = run_window("replies", data, arrivals, {&parquet, &history, &native});
    // The sink refers to locals of this function, so it must not stay installed after they are
    // gone.
    diagnostics::set_sink(nullptr);
    std::filesystem::remove_all(data);
    if (const json::Value* error = report.find("error")) {
      std::fprintf(stderr, "window_bench: page failed: %s\n", json::write(*error).c_str());
      std::exit(1);
    }
    pages = number(report, "replies", "pages");
    window_whole.push_back(number(report, "replies", "wholeMs"));
    window_history.push_back(number(report, "replies", "historyMs"));
    window_native.push_back(native.pages_ms);
    corvane_zozi_bench::BareLarge bare = corvane_zozi_bench::run_bare_large(texts, history_text);
    bare_whole.push_back(bare.whole_ms);
    bare_history.push_back(bare.history_ms);
    // One command goes in, so the first time in the answer is the one wanted; a failed round is
    // recorded as -1.
    auto ms = corvane_zozi_bench::duckdb_round(bench_dir, parquet_dir, file, {whole});
    duckdb.push_back(ms ? ms->front() : -1);
    std::printf("round %d: window %.0f ms (native reading and writing %.0f ms), bare %.0f ms, warm DuckDB %.0f ms; "
                "history window %.1f ms, bare %.1f ms\n",
                round + 1, window_whole.back(), window_native.back(), bare_whole.back(), duckdb.back(),
                window_history.back(), bare_history.back());
  }
  using corvane_zozi_bench::median;
  // The ratios printed below divide these medians and are not medians of per-round ratios: 300 ms
  // against 600 ms gives 0.50x, which meets the 0.6x goal.
  const double ours = median(window_whole), floor = median(duckdb), bare = median(bare_whole);
  std::printf("whole 1,000,000-row Parquet file in %g pages of 12,000 rows through the bridge, parsed by the page "
              "(median of %d alternating rounds): %.0f ms; warm DuckDB paging it, each page's text parsed, %.0f ms (%.2fx, goal <= 0.6x %s); the "
              "same %zu texts through the bare page %.0f ms (window / bare = %.2f; native reading and writing in the "
              "window %.0f ms)\n",
              pages, rounds, ours, floor, ours / floor, ours / floor <= 0.6 ? "met" : "NOT met", texts.size(), bare,
              ours / bare, median(window_native));
  // Needs at least one page text. The first page is a full one, so it stands for the typical reply
  // written in the window's process.
  const double alone = corvane_zozi_bench::write_reply_alone_ms(texts.front());
  std::printf("json::write_reply per page reply (%zu bytes): alone in process median %.2f ms; inside user_data_execute "
              "in the window's process %.2f ms (%zu replies, %.2fx, goal <= 1.2x %s)\n",
              texts.front().size(), alone, median(written), written.size(), median(written) / alone,
              median(written) / alone <= 1.2 ? "met" : "NOT met");
  std::printf("12,000-bar history reply (%zu bytes) through the bridge, parsed by the page: median %.1f ms; bare page "
              "%.1f ms (window / bare = %.2f)\n",
              history_text.size(), median(window_history), median(bare_history),
              median(window_history) / median(bare_history));
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything else, because the child's start time is being measured and must not
  // include writing the Parquet files.
  if (argc == 3 && std::string_view(argv[1]) == "--cold-child") return cold_child(argv[2]);
  // --replies [ROUNDS]: the large replies alone.
  const bool replies_only = argc >= 2 && std::string_view(argv[1]) == "--replies";
  // atoi gives 0 for text that is not a number, and the lower bound turns that, like a negative
  // count, into one round.
  const int rounds = replies_only && argc >= 3 ? std::max(1, std::atoi(argv[2])) : 3;

  // The large replies: DuckDB's Parquet file picked as a source, and a
  // 12,000-bar history.
  const auto parquet_dir = fresh_dir();
  const std::filesystem::path bench_dir = CORVANE_PARQUET_BENCH_DIR;
  ::setenv("CORVANE_WORKSPACE_ROOT", (parquet_dir / "root").c_str(), 1);
  ::setenv("APPDATA", (parquet_dir / "appdata").c_str(), 1);
  // large_replies builds the same path again from parquet_dir, so the folder name has to match
  // there.
  const auto files = parquet_dir / "files";
  std::filesystem::create_directories(files);
  if (!corvane_zozi_bench::write_duckdb_files(bench_dir, files)) {
    std::fprintf(stderr, "window_bench: DuckDB could not write the Parquet files (its npm packages are in %s)\n", bench_dir.c_str());
    return 1;
  }
  corvane_zozi_bench::ParquetSource parquet(files);
  contracts::HistoryResponse history;
  history.symbol = "SH:600000";
  history.diagnostics = {"bench", "127.0.0.1:7709", 1.5};
  for (int i = 0; i < 12000; ++i) {
    // The price climbs by 0.01 a bar from 10 to 14.99 and starts over every 500 bars, so bar 501
    // closes at 10.01. Bars are 60 seconds apart.
    const double close = 10 + (i % 500) * 0.01;
    history.bars.push_back({1'700'000'000 + i * 60LL, close - 0.02, close + 0.05, close - 0.06, close, 1000.0 + i, close * 1000});
  }

  if (replies_only) {
    large_replies(rounds, parquet, history, bench_dir, parquet_dir);
    std::filesystem::remove_all(parquet_dir);
    return 0;
  }

  auto data = fresh_dir();
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  // Any mode but cold and replies runs the round trips and the flood. That script requests no
  // large replies, so no native times are passed.
  json::Value report = run_window("full", data, arrivals, {&parquet, &history});
  std::filesystem::remove_all(data);
  std::vector<double> gaps;
  // 10,000 arrivals give 9,999 gaps; the first arrival has no predecessor and only starts the
  // clock.
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    gaps.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  }
  std::sort(gaps.begin(), gaps.end());
  // Expects gaps to be sorted. The index is the size times p, rounded down and kept within the
  // list: for 9,999 gaps p50 is element 4999 and p99 element 9899.
  auto pct = [&gaps](double p) {
    return gaps.empty() ? -1.0 : gaps[std::min(gaps.size() - 1, static_cast<std::size_t>(gaps.size() * p))];
  };
  if (const json::Value* error = report.find("error")) {
    std::fprintf(stderr, "window_bench: page failed: %s\n", json::write(*error).c_str());
    return 1;
  }
  std::printf("bridge round trip (%g sequential calls, %.0f ms in all): p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              number(report, "roundtrip", "calls"), number(report, "roundtrip", "totalMs"), pct(0.5), pct(0.99),
              gaps.empty() ? -1.0 : gaps.back());
  std::printf("events (%g x ~4 KB from a native thread): %.0f events/s, largest delay %.1f ms, out of order %g\n",
              number(report, "events", "events"), number(report, "events", "eventsPerSecond"),
              number(report, "events", "maxDelayMs"), number(report, "events", "outOfOrder"));
  std::printf("sync calls during the flood (%g): wait p50 %.3f ms, max %.3f ms\n",
              number(report, "events", "syncCalls"), number(report, "events", "syncP50"),
              number(report, "events", "syncMax"));
  // The count matches the total in the page's flood(), so the two rates describe the same load.
  corvane_zozi_bench::BareFlood bare = corvane_zozi_bench::run_bare_flood(20000);
  double window_rate = number(report, "events", "eventsPerSecond");
  // A rate of zero or less marks a failed run and could not be divided by.
  if (bare.events_per_second > 0) {
    std::printf("events in a bare WebKitGTK page (%g, same events and batches): %.0f events/s; window / bare = %.2f\n",
                bare.events, bare.events_per_second, window_rate / bare.events_per_second);
  } else {
    std::printf("events in a bare WebKitGTK page: failed\n");
  }

  large_replies(rounds, parquet, history, bench_dir, parquet_dir);
  std::filesystem::remove_all(parquet_dir);

  // The link gives the running binary's full path, whatever argv[0] or the working directory is.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<double> starts;
  for (int i = 0; i < 5; ++i) {
    double ms = cold_start_once(exe);
    // Failed launches return -1 and are left out, so the printed run count may be below five.
    if (ms > 0) starts.push_back(ms);
  }
  std::sort(starts.begin(), starts.end());
  if (starts.empty()) {
    std::printf("cold start: failed\n");
    return 1;
  }
  // With five runs the median is the third. With an even count this index picks the upper of the
  // two middle values.
  std::printf("cold start to the page's load event (%zu runs): median %.0f ms, min %.0f ms, max %.0f ms\n",
              starts.size(), starts[starts.size() / 2], starts.front(), starts.back());
  return 0;
}
