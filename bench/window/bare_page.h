// The floor of the window figures: a bare WebKitGTK page on a plain custom
// scheme with one script-message reply handler and no dispatcher, fed the
// same events the application's window gets (batches of up to 256 KB, two in
// flight, each batch one JSON array parsed once by the page), and the same
// large reply texts the window sends (Parquet pages, a history).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane_zozi_bench {

struct BareFlood {
  double events_per_second = -1;
  double events = 0;
};

// Runs one bare window, floods `count` events of about 4 KB from a native
// thread, and answers the page's events per second (-1 when it failed).
BareFlood run_bare_flood(std::uint64_t count);

struct BareLarge {
  double whole_ms = -1;    // every page in turn, each reply parsed by the page
  double history_ms = -1;  // one history reply, median of ten
};

// Runs one bare window whose page asks for each of `pages` in turn, then for
// `history` ten times; the native side answers each with the text as it is.
BareLarge run_bare_large(const std::vector<std::string>& pages, const std::string& history);

}  // namespace corvane_zozi_bench
