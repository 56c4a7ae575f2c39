// What every tool answers on its own command line: "--help" (or "-h")
// prints its usage on standard output, "--version" its name and the
// application's version; an option it does not know, like any other failed
// start, gets one line on standard error and exit status 1.
#pragma once

#include <cstdio>
#include <string_view>

#include "lib/app_config.h"

namespace corvane_zozi_tools::cz_invoke {

inline constexpr int kFailedStartStatus = 1;

// True when `arg` asked for the usage or the version, which is then printed.
inline bool answered_help_or_version(std::string_view tool, std::string_view arg, std::string_view usage) {
  namespace lib = corvane_zozi_lib::lib;
  if (arg == "--help" || arg == "-h") {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
  } else if (arg == "--version") {
    std::printf("%.*s (%.*s) %.*s\n", int(tool.size()), tool.data(), int(lib::kProductName.size()),
                lib::kProductName.data(), int(lib::kVersion.size()), lib::kVersion.data());
  } else {
    return false;
  }
  return true;
}

// Reports an option `tool` does not take; returns the status to exit with.
inline int refused_option(std::string_view tool, std::string_view arg) {
  std::fprintf(stderr, "%.*s: unknown option %.*s (%.*s --help lists the options)\n", int(tool.size()), tool.data(),
               int(arg.size()), arg.data(), int(tool.size()), tool.data());
  return kFailedStartStatus;
}

}  // namespace corvane_zozi_tools::cz_invoke
