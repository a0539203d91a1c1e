/*
 * Reads the switches and installs the logger. "--debug" opens the gate first, so the start-up line
 * is already written.
 */
#include "lib/run.hpp"

#include <string_view>

#include "log/debug_log.hpp"

namespace tuvra {

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--debug") {
      debug_gate.store(1);
      debug_log("[startup] --debug flag present — diagnostic logging enabled");
    }
  }
  install_debug_logger();
  return 0;
}

}  // namespace tuvra
