// Cold start to the first painted candles: the application's window beside
// a bare WebKitGTK window with a bare chart, both showing 300 daily bars of
// SH:600000 from the TDX host at the first built-in quote address (run where
// that host answers, e.g. the fake host, under a display of at least
// 1280x800x24):
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session build/bin/cold_chart [rounds]
// Each round launches both with fresh storage, in alternating order, and
// watches the screen for the candles' up and down colours: the time is from
// launch to the first screen showing at least kCandlePixels of them. The
// bare window asks the host for the bars at once, beside loading its page.
// For the application, the times of its start-up lines on standard error
// (page ready, host pool ready, history answered) show where the time goes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_tdx/client/tdx_client.h"
#include "market_data/hosts/host_pool.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The chart's candle colours (frontend/src/chart/chart_view.ts), given to the bare chart too.
constexpr unsigned long kUp = 0x089981;
constexpr unsigned long kDown = 0xf23645;
constexpr int kCandlePixels = 200;
// The band of the screen watched: the middle of both windows, where the
// candles are. A smaller grab keeps the display server free for the windows.
constexpr int kBandTop = 200;
constexpr int kBandHeight = 240;
constexpr auto kPoll = std::chrono::milliseconds(20);
// The application's start-up lines whose times are shown.
constexpr std::string_view kStages[] = {"app.window.page_ready", "market.hosts.ready", "market.history.ok"};
constexpr auto kLimit = std::chrono::seconds(40);
constexpr std::uint16_t kBars = 300;

// The bare page: the chart library's standalone build and a chart of candles
// and volume that `draw` fills.
constexpr std::string_view kBarePage = R"(
<style>html,body{margin:0;height:100%;background:#131722}#chart{width:100%;height:100%}</style>
<div id="chart"></div>
<script>
const chart = LightweightCharts.createChart(document.getElementById('chart'), {
  autoSize: true, localization: { locale: 'zh-CN' },
  layout: { background: { color: '#131722' }, textColor: '#d1d4dc' },
});
const candles = chart.addSeries(LightweightCharts.CandlestickSeries, {
  upColor: '#089981', downColor: '#f23645', borderUpColor: '#089981', borderDownColor: '#f23645',
  wickUpColor: '#089981', wickDownColor: '#f23645',
});
const volume = chart.addSeries(LightweightCharts.HistogramSeries, { priceScaleId: 'volume', lastValueVisible: false, priceLineVisible: false });
chart.priceScale('volume').applyOptions({ scaleMargins: { top: 0.82, bottom: 0 } });
window.draw = (bars) => {
  candles.setData(bars.map(([time, open, high, low, close]) => ({ time, open, high, low, close })));
  volume.setData(bars.map(([time, open, , , close, value]) => ({ time, value, color: close >= open ? '#08998180' : '#f2364580' })));
};
</script>
)";

std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

/** The bars as a JSON array of [time, open, high, low, close, volume], or nothing when the host fails. */
std::optional<std::string> fetch_bars() {
  auto client = corvane_tdx::Client::connect(corvane_zozi_lib::market_data::hosts::DEFAULT_HOSTS[0]);
  if (!client.ok()) return std::nullopt;
  auto code = corvane_tdx::SecurityCode::parse("600000");
  if (!code.ok()) return std::nullopt;
  corvane_tdx::wire::BarsRequest request;
  request.code = code.value();
  request.count = kBars;
  request.period = corvane_tdx::TdxPeriod::Day;
  request.market = 1;
  auto bars = client->get_bars(request);
  if (!bars.ok() || bars->empty()) return std::nullopt;
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < bars->size(); ++i) {
    const auto& bar = (*bars)[i];
    const auto& date = bar.datetime.date;
    out << (i == 0 ? "" : ",") << '[' << days_from_civil(date.year, date.month, date.day) * 86400 << ',' << bar.open << ','
        << bar.high << ',' << bar.low << ',' << bar.close << ',' << bar.volume << ']';
  }
  out << ']';
  return out.str();
}

struct Bare {
  WebKitWebView* view = nullptr;
  bool loaded = false;
  std::optional<std::string> bars;
  bool drawn = false;
};

void draw_when_ready(Bare& bare) {
  if (!bare.loaded || !bare.bars.has_value() || bare.drawn) return;
  bare.drawn = true;
  const std::string script = "draw(" + *bare.bars + ")";
  webkit_web_view_evaluate_javascript(bare.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

int bare_child(const char* library_path) {
  gtk_init(nullptr, nullptr);
  Bare bare;
  std::thread fetch([&bare] {
    auto bars = fetch_bars();
    if (!bars.has_value()) {
      std::fprintf(stderr, "cold_chart: the TDX host gave no bars\n");
      std::exit(1);
    }
    auto* text = new std::string(std::move(*bars));
    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
      auto* pair = static_cast<std::pair<Bare*, std::string*>*>(data);
      pair->first->bars = std::move(*pair->second);
      delete pair->second;
      draw_when_ready(*pair->first);
      delete pair;
      return G_SOURCE_REMOVE;
    }, new std::pair<Bare*, std::string*>(&bare, text), nullptr);
  });
  fetch.detach();
  std::ifstream file(library_path);
  std::stringstream library;
  library << file.rdbuf();
  const std::string html = "<!doctype html><meta charset=utf-8><script>" + library.str() + "</script>" + std::string(kBarePage);
  bare.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare.view));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  g_signal_connect(bare.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* state = static_cast<Bare*>(data);
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     state->loaded = true;
                     draw_when_ready(*state);
                   }),
                   &bare);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(bare.view, html.c_str(), "about:blank");
  gtk_main();
  return 0;
}

/** Candle-coloured pixels in the watched band of the screen (every second pixel of every second row). */
int candle_pixels(Display* display) {
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, kBandTop, attributes.width, kBandHeight, AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  int count = 0;
  for (int y = 0; y < image->height; y += 2) {
    for (int x = 0; x < image->width; x += 2) {
      const unsigned long pixel = XGetPixel(image, x, y) & 0xffffff;
      count += pixel == kUp || pixel == kDown;
    }
  }
  XDestroyImage(image);
  return count;
}

struct Launch {
  /** Milliseconds to candles on the screen; nothing past the limit. */
  std::optional<double> candles;
  /** Milliseconds to each of kStages seen on standard error (negative: not seen). */
  std::vector<double> stages = std::vector<double>(std::size(kStages), -1);
};

/** Launches `argv` with fresh storage and watches the screen and its standard error. */
Launch time_to_candles(Display* display, std::vector<std::string> argv) {
  const fs::path home = fs::temp_directory_path() / ("cold-chart-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
  fs::create_directories(home);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("XDG_DATA_HOME=") ||
        entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("CORVANE_WORKSPACE_ROOT="))
      continue;
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
  env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  Launch result;
  std::string pending;
  const auto since = [&start] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  const auto read_lines = [&] {
    char chunk[4096];
    for (ssize_t n; (n = read(pipe_ends[0], chunk, sizeof chunk)) > 0;) pending.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string_view line(pending.data(), end);
      for (std::size_t i = 0; i < std::size(kStages); ++i) {
        if (line.starts_with(kStages[i]) && result.stages[i] < 0) result.stages[i] = since();
      }
    }
  };
  if (spawned == 0) {
    while (Clock::now() - start < kLimit) {
      read_lines();
      if (candle_pixels(display) >= kCandlePixels) {
        result.candles = since();
        break;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        break;
      }
      std::this_thread::sleep_for(kPoll);
    }
    if (pid != 0) {
      kill(-pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }
  close(pipe_ends[0]);
  // The next launch starts from a screen without candles.
  while (candle_pixels(display) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return result;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

/** The one-minute load average, the machine's share of what the figures mean. */
double load_average() {
  double load[1] = {-1};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  if (argc == 2 && std::string_view(argv[1]) == "--bare-child") return bare_child(CORVANE_CHART_LIBRARY);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cold_chart: needs a display\n");
    return 2;
  }
  const std::string app = (self.parent_path() / "corvane-zozi").string();
  std::vector<double> ours, bare;
  const double load_before = load_average();
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool ours_now = (round + turn) % 2 == 0;
      const Launch launch = ours_now ? time_to_candles(display, {app}) : time_to_candles(display, {self.string(), "--bare-child"});
      if (!launch.candles.has_value()) {
        std::printf("round %d %s: no candles within %lld s\n", round + 1, ours_now ? "ours" : "bare", static_cast<long long>(kLimit.count()));
        std::fflush(stdout);
        continue;
      }
      std::printf("round %d %s: candles at %.0f ms", round + 1, ours_now ? "ours" : "bare", *launch.candles);
      if (ours_now) {
        for (std::size_t i = 0; i < std::size(kStages); ++i) {
          if (launch.stages[i] >= 0) std::printf(", %.*s at %.0f ms", static_cast<int>(kStages[i].size()), kStages[i].data(), launch.stages[i]);
        }
      }
      std::printf("\n");
      std::fflush(stdout);
      (ours_now ? ours : bare).push_back(*launch.candles);
    }
  }
  XCloseDisplay(display);
  if (ours.empty() || bare.empty()) return 1;
  const double a = median(ours), b = median(bare);
  const auto [ours_min, ours_max] = std::minmax_element(ours.begin(), ours.end());
  const auto [bare_min, bare_max] = std::minmax_element(bare.begin(), bare.end());
  std::printf("load average %.1f before, %.1f after, on %ld processors\n", load_before, load_average(), sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("cold start to the first painted candles, median of %zu / %zu: ours %.0f ms (%.0f-%.0f), bare window %.0f ms (%.0f-%.0f), "
              "difference %+.0f ms (goal <= +150 ms: %s)\n",
              ours.size(), bare.size(), a, *ours_min, *ours_max, b, *bare_min, *bare_max, a - b, a - b <= 150 ? "met" : "NOT met");
  return 0;
}
