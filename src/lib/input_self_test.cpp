#include "lib/input_self_test.hpp"

#include <cstdio>

namespace tuvra {

// The input controller is not part of this build yet: say so rather than
// pretend the test ran. The remote-input module replaces this body.
void run_input_self_test() {
  std::fputs("tuvra_sharer: the input self-test is not available in this build\n", stderr);
}

}  // namespace tuvra
