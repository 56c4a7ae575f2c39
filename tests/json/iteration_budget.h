// Loop counts for the randomised tests: the full count in optimised builds,
// a quarter in unoptimised (sanitizer) builds so the suite stays quick there.
#pragma once

namespace corvane_zozi_lib::json {

constexpr int iteration_budget(int full) {
#ifdef NDEBUG
  return full;
#else
  return full / 4;
#endif
}

}  // namespace corvane_zozi_lib::json
