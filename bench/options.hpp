// The benchmarks' command lines: "--debug-log" stands alone, every other
// switch is followed by a number.
#pragma once

#include <cstdlib>
#include <functional>
#include <string_view>

namespace tuvra::bench {

// Hands each numbered switch to on_number; answers whether "--debug-log" was
// given. A switch without its number at the end is ignored.
inline bool read_options(int argc, char** argv,
                         const std::function<void(std::string_view, long)>& on_number) {
  bool debug_log = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view key = argv[i];
    if (key == "--debug-log") {
      debug_log = true;
      continue;
    }
    if (i + 1 >= argc) break;
    on_number(key, std::atol(argv[++i]));
  }
  return debug_log;
}

}  // namespace tuvra::bench
