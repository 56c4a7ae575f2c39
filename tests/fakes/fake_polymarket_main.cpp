// fake-polymarket: the fake Polymarket gateway as a program, for trying
// cz-invoke and the application against its data set:
//   build/bin/fake-polymarket &   # prints its gateway URL on the first line
//   CORVANE_POLYMARKET_GATEWAY_URL=<url> build/bin/cz-invoke
//   build/bin/fake-polymarket --markets FILE   # its catalog: one market's JSON per line
// Serves until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/fake_polymarket_gateway.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "usage: fake-polymarket [--markets FILE]\n\n"
        "A fake Polymarket gateway on 127.0.0.1; its first line is the URL for\n"
        "CORVANE_POLYMARKET_GATEWAY_URL. FILE holds one market a line. Serves until SIGINT or SIGTERM.\n");
    return 0;
  }
  // Every thread inherits the blocked signals; main waits for them below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto gateway = corvane_zozi_lib::fakes::FakePolymarketGateway::start();
  if (!gateway) {
    std::fprintf(stderr, "fake-polymarket: %s\n", gateway.error().c_str());
    return 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--markets") == 0) {
    std::ifstream file(argv[2]);
    std::vector<std::string> markets;
    for (std::string line; std::getline(file, line);) {
      if (!line.empty()) markets.push_back(line);
    }
    if (!file.eof() || markets.empty()) {
      std::fprintf(stderr, "fake-polymarket: cannot read markets from %s\n", argv[2]);
      return 1;
    }
    (*gateway)->set_markets(std::move(markets));
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: fake-polymarket [--markets FILE]\n");
    return 2;
  }
  std::printf("%s\n", (*gateway)->url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
