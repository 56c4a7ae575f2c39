// fake-tdx: the strict fake TDX quote host as a program, for end-to-end
// runs of cz-invoke and the application against a known data set.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "fakes/fake_tdx_server.h"

namespace {

using corvane_zozi_lib::fakes::FakeTdxData;
using corvane_zozi_lib::fakes::FakeTdxOptions;
using corvane_zozi_lib::fakes::FakeTdxRequest;
using corvane_zozi_lib::fakes::FakeTdxServer;
using corvane_zozi_lib::fakes::TdxRule;

// The violation and request callbacks run on the server's connection threads, several of which can
// be live at once, so their lines take turns here.
std::mutex stderr_mutex;

void log_line(const std::string& line) {
  std::lock_guard lock(stderr_mutex);
  std::fprintf(stderr, "fake-tdx: %s\n", line.c_str());
  std::fflush(stderr);
}

// Builds a whole data set of the given number of days just to print its description. The behaviour
// names come from the server's own table, so a behaviour added there shows up in the help without
// a change here.
void usage(std::FILE* out, std::size_t days) {
  std::string behaviours;
  for (auto behaviour : corvane_zozi_lib::fakes::all_tdx_behaviours()) {
    if (!behaviours.empty()) behaviours += ", ";
    behaviours += corvane_zozi_lib::fakes::tdx_behaviour_name(behaviour);
  }
  std::fprintf(out,
               "Usage: fake-tdx [--port N] [--days N] [--list-page N] [--rule SPEC]... [--refused] [--verbose]\n"
               "\n"
               "A strict fake TDX quote host on 127.0.0.1. It prints its port as the first line of\n"
               "standard output, then serves until SIGINT or SIGTERM. Every request frame is checked\n"
               "(setup 0x01 then 0x02 with sequences 1 and 2, rising sequences, both length fields,\n"
               "known commands, exact body sizes and argument ranges); a request that breaks the\n"
               "protocol is reported on standard error as a violation and its connection is closed\n"
               "unanswered. The exit status is 2 when any violation was seen, else 0.\n"
               "\n"
               "Options:\n"
               "  --port N      listen on port N (default: any free port)\n"
               "  --days N      trading days in the data set, 1..%zu (default %zu)\n"
               "  --list-page N security list entries per reply, 1..1000 (default 1000)\n"
               "  --rule SPEC   misbehave: NAME[,command=0xHHHH][,after=N][,times=N][,delay-ms=N][,piece=N]\n"
               "                NAME is one of: %s.\n"
               "                Without command= a rule applies to every command but setup (0x000d).\n"
               "                after=N answers N matching requests normally first; times=N limits it to\n"
               "                N requests (default: all). delay-ms is the wait of delay and the gap\n"
               "                between trickle pieces; piece is trickle's bytes per write (default 1).\n"
               "  --refused     keep the port bound but refuse every connection\n"
               "  --verbose     log every request on standard error\n"
               "\n"
               "Data set (deterministic; the same on every run):\n%s",
               FakeTdxData::kMaxDays, FakeTdxData::kDefaultDays, behaviours.c_str(),
               FakeTdxData(days).describe().c_str());
}

// Accepts the text only if all of it is one unsigned number: from_chars stops at the first foreign
// character, so comparing the end pointer turns away "12x", and signs, blanks and overflow fail
// too. The 0x prefix is stripped by hand because from_chars does not take it; a bare "0x" leaves
// nothing and is refused.
bool parse_number(std::string_view text, std::size_t& out, int base = 10) {
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// Reads a behaviour name and then key=value items parted by commas. On failure the error is set
// and the rule may be half filled, so the caller must drop it. A key given twice keeps its last
// value.
bool parse_rule(std::string_view spec, TdxRule& rule, std::string& error) {
  std::size_t comma = spec.find(',');
  const std::string_view name = spec.substr(0, comma);
  auto behaviour = corvane_zozi_lib::fakes::tdx_behaviour_from_name(name);
  if (!behaviour) {
    error = "unknown behaviour " + std::string(name);
    return false;
  }
  rule.behaviour = *behaviour;
  while (comma != std::string_view::npos) {
    // The comma position is relative to the shortened text, so it has to be found again after each
    // cut. For "delay,after=2" the first comma is at 5, six characters go, and "after=2" is the
    // last item because no further comma is found. A trailing comma leaves an empty item, which
    // fails for lack of an equals sign.
    spec.remove_prefix(comma + 1);
    comma = spec.find(',');
    const std::string_view item = spec.substr(0, comma);
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      error = "rule item without '=': " + std::string(item);
      return false;
    }
    const std::string_view key = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    std::size_t number = 0;
    const bool ok = parse_number(value, number, key == "command" ? 16 : 10);
    if (!ok) {
      error = "bad number in rule item " + std::string(item);
      return false;
    }
    if (key == "command" && number <= 0xFFFF) {
      rule.command = static_cast<std::uint16_t>(number);
    } else if (key == "after") {
      rule.after = number;
    } else if (key == "times") {
      rule.times = number;
    } else if (key == "delay-ms") {
      rule.delay = std::chrono::milliseconds(number);
    } else if (key == "piece") {
      rule.piece = number;
    } else {
      error = "unknown rule item " + std::string(item);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  FakeTdxOptions options;
  std::vector<TdxRule> rules;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument and moves the loop index past it, so the loop does not read the
    // value as an option. It takes whatever comes next, even text that starts with dashes, and
    // ends the program when there is nothing left.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fake-tdx: %s needs a value\n", argv[i]);
        std::exit(64);
      }
      return argv[++i];
    };
    std::size_t number = 0;
    if (arg == "--help" || arg == "-h") {
      // Describes the days read so far, so "--days 10 --help" shows a 10-day data set while
      // "--help --days 10" shows the default one.
      usage(stdout, options.days);
      return 0;
    } else if (arg == "--port") {
      if (!parse_number(value(), number) || number > 65535) {
        std::fprintf(stderr, "fake-tdx: bad port\n");
        return 64;
      }
      options.port = static_cast<std::uint16_t>(number);
    } else if (arg == "--days") {
      if (!parse_number(value(), number) || number < 1 || number > FakeTdxData::kMaxDays) {
        std::fprintf(stderr, "fake-tdx: --days must be 1..%zu\n", FakeTdxData::kMaxDays);
        return 64;
      }
      options.days = number;
    } else if (arg == "--list-page") {
      if (!parse_number(value(), number) || number < 1 || number > 1000) {
        std::fprintf(stderr, "fake-tdx: --list-page must be 1..1000\n");
        return 64;
      }
      options.list_page = number;
    } else if (arg == "--rule") {
      TdxRule rule;
      std::string error;
      if (!parse_rule(value(), rule, error)) {
        std::fprintf(stderr, "fake-tdx: %s\n", error.c_str());
        return 64;
      }
      rules.push_back(rule);
    } else if (arg == "--refused") {
      options.refusing = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr, "fake-tdx: unknown argument %s (see --help)\n", argv[i]);
      return 64;
    }
  }

  // Every thread inherits the blocked signals; main waits for them below.
  sigset_t signals;
  // The mask must be set before the server starts its threads. A thread that left these signals
  // unblocked could be handed one, and its default action would end the process without the
  // summary or the exit status.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  options.on_violation = [](const std::string& text) { log_line("violation: " + text); };
  if (verbose) {
    options.on_request = [](const FakeTdxRequest& request) {
      char text[96];
      std::snprintf(text, sizeof text, "connection %zu sequence %u command 0x%04x body %zu bytes", request.connection,
                    request.sequence, request.command, request.body.size());
      log_line(text);
    };
  }
  // The callbacks are stored in the options above, before this call, because the server takes its
  // options once, at the start.
  auto server = FakeTdxServer::start(options);
  if (!server) {
    std::fprintf(stderr, "fake-tdx: cannot start: %s\n", server.error().c_str());
    return 1;
  }
  // Rules go in before the port is printed, so a caller that waits for the port line finds them in
  // force from its first request.
  for (const TdxRule& rule : rules) (*server)->add_rule(rule);
  std::printf("%u\n", static_cast<unsigned>((*server)->port()));
  // Standard output to a pipe is block buffered, so without the flush a parent waiting for the
  // port would hang.
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  // Counted before stop(), which shuts open connections down: a request body cut off by that is
  // recorded as a violation and must not change the exit status. The request total is read after
  // stop(), when every connection thread has been joined and it can no longer grow.
  const std::size_t violations = (*server)->violations().size();
  (*server)->stop();
  log_line("stopped after " + std::to_string((*server)->requests().size()) + " requests, " +
           std::to_string(violations) + " violations");
  return violations == 0 ? 0 : 2;
}
