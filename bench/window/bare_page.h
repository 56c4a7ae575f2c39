// The floor of the window figures: a bare WebKitGTK page on a plain custom
// scheme with one script-message reply handler and no dispatcher, fed the
// same events the application's window gets (batches of up to 256 KB, two in
// flight, each batch one JSON array parsed once by the page).
#pragma once

#include <cstdint>

namespace corvane_zozi_bench {

struct BareFlood {
  double events_per_second = -1;
  double events = 0;
};

// Runs one bare window, floods `count` events of about 4 KB from a native
// thread, and answers the page's events per second (-1 when it failed).
BareFlood run_bare_flood(std::uint64_t count);

}  // namespace corvane_zozi_bench
