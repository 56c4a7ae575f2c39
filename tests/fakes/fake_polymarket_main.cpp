// fake-polymarket: the fake Polymarket gateway as a program, for trying
// cz-invoke and the application against its data set:
//   build/bin/fake-polymarket &   # prints its gateway URL on the first line
//   CORVANE_POLYMARKET_GATEWAY_URL=<url> build/bin/cz-invoke
// Serves until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "fakes/fake_polymarket_gateway.h"

int main() {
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
  std::printf("%s\n", (*gateway)->url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
